// probe catalog [--base URL] DIR OP: the skill catalogue client for the project folder DIR. The
// base is URL (the catalogue's own base address) or, without it, the download site of the
// configuration followed by "/downloads/skills". fetch prints the index as indented JSON;
// install NAME installs the index's entry of that name; installed prints {name: version} as
// JSON; remove NAME removes it. install and remove print nothing.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "probe/probe.h"
#include "skills/repo_client.h"
#include "util/json.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage = "catalog [--base URL] DIR fetch | install NAME | installed | remove NAME";

int failed(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

PROBE_COMMAND(catalog, "catalog [--base URL] DIR fetch|install NAME|installed|remove NAME") {
  probe::Args rest = args;
  std::string base;
  if (rest.size() >= 2 && rest[0] == "--base") {
    base = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() < 2) return probe::usage(kUsage);
  if (base.empty()) {
    auto cfg = config::Load();
    if (!cfg) return failed(cfg.error().message);
    auto b = config::SkillCatalogBase(*cfg);
    if (!b) return failed(b.error().message);
    base = *b;
  }
  skills::RepoClient client = skills::NewRepoClient(rest[0], base);
  const std::string& op = rest[1];
  if (op == "fetch" && rest.size() == 2) {
    auto reg = client.FetchRegistry();
    if (!reg) return failed(reg.error().message);
    printf("%s\n", util::dumpJsonIndented(skills::toJson(*reg)).c_str());
    return 0;
  }
  if (op == "install" && rest.size() == 3) {
    auto reg = client.FetchRegistry();
    if (!reg) return failed(reg.error().message);
    for (const auto& entry : reg->Skills) {
      if (entry.Name != rest[2]) continue;
      if (auto st = client.Install(entry); !st) return failed(st.error().message);
      return 0;
    }
    return failed("skill '" + rest[2] + "' not in the catalogue");
  }
  if (op == "installed" && rest.size() == 2) {
    util::OrderedJson j = util::OrderedJson::object();
    for (const auto& [name, version] : client.ListInstalled()) j[name] = version;
    printf("%s\n", util::dumpJsonIndented(j).c_str());
    return 0;
  }
  if (op == "remove" && rest.size() == 3) {
    if (auto st = client.Remove(rest[2]); !st) return failed(st.error().message);
    return 0;
  }
  return probe::usage(kUsage);
}
