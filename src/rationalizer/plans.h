// Plan texts: the tests a delivered plan must pass, the change steps a plan lists, and the
// name of the file a plan is kept in. The engine's plan state lives on Rationalizer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/gofmt.h"

namespace solvaren::rationalizer {

// True when at least one element occurs in text (an empty element always does); false for an
// empty list.
bool containsAny(std::string_view text, const std::vector<std::string_view>& list);

// The change steps of a plan: the numbered lines ("1." or "1)", first digit 1-9) of its
// "## Mudança"/"## Changes" sections, up to the next other "## " heading. Steps under 10 bytes
// are skipped; longer ones are cut to at most 80 bytes, never inside a character.
std::vector<std::string> parsePlanSteps(std::string_view text);

// "plan-<YYYY-MM-DD-HHMMSS local>-verified.md" or "...-unverified.md".
std::string planFileName(util::WallTime when, bool verified);

// The folder plans are kept in, under a project folder (".solvaren").
inline constexpr std::string_view kPlansDirName = "plans";

}  // namespace solvaren::rationalizer
