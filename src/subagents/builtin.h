// The two fixed tables that give subagents their behaviour without any file on disk: the seven
// built-in definitions every loader starts from, and the agent types that give the native-tool
// loop its fallback prompt, the tools it bars and its iteration limit.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "subagents/subagent.h"

namespace solvaren::subagents {

// explorer, analyzer, implementer, tester, reviewer, refactorer, documenter: new records at each
// call, so a caller may change what it gets.
std::vector<SubagentPtr> GetBuiltInSubagents();

// One agent type. The loop reads SystemPrompt, DisallowedTools and MaxIterations; the other
// fields describe the type.
struct AgentTypeDef {
  std::string Type;
  std::string WhenToUse;
  std::string SystemPrompt;
  std::vector<std::string> DisallowedTools;
  std::string Model;
  bool OneShot = false;
  bool OmitProjectGuide = false;
  bool Background = false;
  int MaxIterations = 0;  // below 1: the loop's default
};

// Explore, general-purpose, Plan, analyzer and reviewer; built once, read-only afterwards.
const std::map<std::string, AgentTypeDef>& AgentTypes();

}  // namespace solvaren::subagents
