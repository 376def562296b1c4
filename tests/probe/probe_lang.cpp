// probe lang get | set CODE | text KEY [ARGS...]: the current language, switching it, and the
// current table's text for a key with its placeholders filled from ARGS.
#include <cstdio>
#include <string>

#include "i18n/i18n.h"
#include "probe/probe.h"

namespace {

// Fills %s, %d, %v and %q (verbs the tables use) from args in order, as formatted output does:
// a missing argument prints "%!v(MISSING)", extra ones "%!(EXTRA string=...)".
std::string fill(const std::string& format, const solvaren::probe::Args& args, size_t first) {
  std::string out;
  size_t next = first;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      out += verb == 'q' ? "\"" + args[next] + "\"" : args[next];
      ++next;
    } else {
      out += std::string("%!") + verb + "(MISSING)";
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += "string=" + args[k];
    }
    out += ")";
  }
  return out;
}

}  // namespace

PROBE_COMMAND(lang, "lang get | set CODE | text KEY [ARGS...]") {
  using namespace solvaren;
  const char* usageText = "lang get | set CODE | text KEY [ARGS...]";
  if (args.empty()) return probe::usage(usageText);
  if (args[0] == "get" && args.size() == 1) {
    printf("%s\n", i18n::GetLanguage().c_str());
    return 0;
  }
  if (args[0] == "set" && args.size() == 2) {
    util::Status saved = util::ok();
    i18n::SetLanguage(args[1], &saved);
    if (!saved) {
      fprintf(stderr, "%s\n", saved.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (args[0] == "text" && args.size() >= 2) {
    auto text = i18n::Text(*i18n::T(), args[1]);
    if (!text) {
      fprintf(stderr, "unknown key: %s\n", args[1].c_str());
      return 2;
    }
    printf("%s\n", fill(*text, args, 2).c_str());
    return 0;
  }
  return probe::usage(usageText);
}
