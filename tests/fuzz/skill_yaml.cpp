// A skill's SKILL.yaml as a project folder can carry it: decoding, defaults, and the record's
// own queries. Input: the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "skills/skill.h"

using namespace solvaren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)skills::cutFrontMatter(std::string(text));
  auto skill = skills::parseSkillYaml(text, "fuzz/SKILL.yaml");
  if (!skill) return 0;
  const skills::Skill& s = **skill;
  (void)s.HasHook("pre");
  (void)s.GetArgument("x");
  for (const auto& a : s.Arguments)
    if (a.Default) (void)util::dumpJson(*a.Default);
  return 0;
}
