// probe templates DIR OP: the template cache in the folder DIR. put stores the bytes of FILE
// (the content hash may be "" to have it computed) and prints nothing; has prints true or false;
// path prints the cached file's path.
#include <cstdio>
#include <string>

#include "probe/probe.h"
#include "skills/template_cache.h"
#include "util/files.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage =
    "templates DIR put NAME VERSION HASH TEMPLATE_FILE FILE | has NAME [VERSION] | path NAME";

int failed(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

PROBE_COMMAND(templates, "templates DIR put NAME VERSION HASH TEMPLATE_FILE FILE|has NAME [VERSION]|path NAME") {
  if (args.size() < 3) return probe::usage(kUsage);
  skills::TemplateCache cache(util::dirName(util::absPath(args[0])), util::baseName(util::absPath(args[0])));
  const std::string& op = args[1];
  if (op == "put" && args.size() == 7) {
    auto data = util::readFile(args[6]);
    if (!data) return failed(data.error().message);
    if (auto st = cache.Put(args[2], args[3], args[4], args[5], *data); !st) return failed(st.error().message);
    return 0;
  }
  if (op == "has" && (args.size() == 3 || args.size() == 4)) {
    printf("%s\n", cache.Has(args[2], args.size() == 4 ? args[3] : "") ? "true" : "false");
    return 0;
  }
  if (op == "path" && args.size() == 3) {
    auto path = cache.GetPath(args[2]);
    if (!path) return failed(path.error().message);
    printf("%s\n", path->c_str());
    return 0;
  }
  return probe::usage(kUsage);
}
