// probe doc preview|extract|sheet PATH [SHEET]: one document handler call through the registry
// the window uses, its result printed as one JSON document (every key written). An error value
// goes to standard error with exit status 1.
#include <cstdio>
#include <string>

#include "files/registry.h"
#include "files/xlsx.h"
#include "probe/probe.h"
#include "util/json.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage = "doc preview|extract|sheet PATH [SHEET]";

template <class R>
int print(const util::Result<R>& r) {
  if (!r) {
    fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  printf("%s\n", util::dumpJsonIndented(files::toJson(*r)).c_str());
  return 0;
}

}  // namespace

PROBE_COMMAND(doc, "doc preview|extract|sheet PATH [SHEET]") {
  if (args.size() < 2) return probe::usage(kUsage);
  const std::string& op = args[0];
  const std::string& path = args[1];
  auto registry = files::NewRegistry();
  if (op == "preview" && args.size() == 2) return print(registry->Preview(path));
  if (op == "extract" && args.size() == 2) return print(registry->ExtractText(path));
  if (op == "sheet" && args.size() <= 3) {
    std::string sheet = args.size() == 3 ? args[2] : "";
    if (auto* x = dynamic_cast<const files::XlsxHandler*>(&registry->Resolve(path))) {
      return print(x->PreviewSheet(path, sheet));
    }
    return print(registry->Preview(path));
  }
  return probe::usage(kUsage);
}
