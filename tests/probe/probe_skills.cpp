// probe skills DIR OP: the skill table of the project folder DIR (personal skills from
// $HOME/.solvaren/skills, the compiled-in skills registered as at start-up). list and info print
// the console's texts; instructions prints the instruction text, then one "FILE <name>" line per
// supplementary document; create and delete print nothing.
#include <cstdio>
#include <string>

#include "probe/probe.h"
#include "skills/core/core_skills.h"
#include "skills/skill.h"

namespace {

using namespace solvaren;

constexpr const char* kUsage =
    "skills DIR list | info NAME | create NAME [DESCRIPTION [MODE [true|false]]] | delete NAME | instructions NAME";

int failed(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

PROBE_COMMAND(skills, "skills DIR list|info NAME|create NAME [DESCRIPTION [MODE [true|false]]]|delete NAME|instructions NAME") {
  if (args.size() < 2) return probe::usage(kUsage);
  skills::core::RegisterCoreSkills();
  skills::Manager m(args[0]);
  const std::string& op = args[1];
  if (op == "list" && args.size() == 2) {
    fputs(m.FormatList().c_str(), stdout);
    return 0;
  }
  if (op == "info" && args.size() == 3) {
    fputs(m.FormatInfo(args[2]).c_str(), stdout);
    return 0;
  }
  if (op == "create" && args.size() >= 3 && args.size() <= 6) {
    std::string description = args.size() > 3 ? args[3] : "";
    std::string mode = args.size() > 4 ? args[4] : "routine";
    bool confirm = false;
    if (args.size() > 5) {
      if (args[5] != "true" && args[5] != "false") return probe::usage(kUsage);
      confirm = args[5] == "true";
    }
    if (auto st = m.Create(args[2], description, mode, confirm); !st) return failed(st.error().message);
    return 0;
  }
  if (op == "delete" && args.size() == 3) {
    if (auto st = m.Delete(args[2]); !st) return failed(st.error().message);
    return 0;
  }
  if (op == "instructions" && args.size() == 3) {
    for (const auto& s : m.List()) {
      if (s->Name != args[2]) continue;
      fputs(s->GetInstructions().c_str(), stdout);
      if (!s->GetInstructions().empty() && s->GetInstructions().back() != '\n') fputc('\n', stdout);
      for (const auto& [name, text] : s->SupplementaryFiles) printf("FILE %s\n", name.c_str());
      if (auto err = s->GetInstructionsError()) return failed(err->message);
      return 0;
    }
    return failed("Skill '" + args[2] + "' não encontrada");
  }
  return probe::usage(kUsage);
}
