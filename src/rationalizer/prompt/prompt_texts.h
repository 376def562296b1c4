// The fixed texts of the system prompt, in the order they are assembled. Portuguese, except the
// level snippets. Kept apart from the assembly so the wording can be read in one place.
#pragma once

namespace solvaren::rationalizer::prompt {

extern const char* const kIdentity;          // ends with "Ambiente: "
extern const char* const kWorkspaceRule;     // after the workspace line
extern const char* const kShellRulesHeader;  // "\nShell: %s. Regras importantes:"
extern const char* const kShellRules;
extern const char* const kPrinciples;
extern const char* const kAskDirective;
extern const char* const kPlanDirective;
extern const char* const kExecDirective;
extern const char* const kProviderStyle;
extern const char* const kWorkingRules;
extern const char* const kGuidesHeader;
extern const char* const kCoreSkills;
extern const char* const kToolCallNote;
extern const char* const kDynamicBoundary;  // "\n<!-- system_prompt_dynamic_boundary -->\n"
extern const char* const kSkillsHintHeader;
extern const char* const kLevelRoutine;
extern const char* const kLevelArchitecture;
extern const char* const kLevelPlatform;

}  // namespace solvaren::rationalizer::prompt
