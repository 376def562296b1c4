// Plans: the test a delivered plan must pass, the change steps a plan lists, the file a plan is
// kept in, compressing an executed plan in the conversation and finding the last plan again.
// The plan texts themselves live in the Session.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "types/message.h"
#include "util/gofmt.h"

namespace solvaren::rationalizer {

class Services;
class Session;

// True when at least one element occurs in text (an empty element always does); false for an
// empty list.
bool containsAny(std::string_view text, const std::vector<std::string_view>& list);

// The change steps of a plan: the numbered lines ("1." or "1)", first digit 1-9) of its
// "## Mudança"/"## Changes" sections, up to the next other "## " heading. Steps under 10 bytes
// are skipped; longer ones are cut to at most 80 bytes, never inside a character.
std::vector<std::string> parsePlanSteps(std::string_view text);

// The local time in the form plan files (and debate transcripts) are named with:
// "YYYY-MM-DD-HHMMSS".
std::string planStamp(util::WallTime when);
// "plan-<YYYY-MM-DD-HHMMSS local>-verified.md" or "...-unverified.md".
std::string planFileName(util::WallTime when, bool verified);

// The folder plans are kept in, under a project folder (".solvaren").
inline constexpr std::string_view kPlansDirName = "plans";

// Whether a delivered plan is concrete enough: long enough, names files, uses change verbs and
// has at least two substantial numbered lines.
bool isValidPlan(const std::string& text);

// Keeps the plan in the session (plan text, snapshot, stop reason) and writes its file.
void savePlanText(Session& session, const Services& services, const std::string& text, bool verified);
// Writes "plans/plan-<stamp>-<verified|unverified>.md" in the project folder when there is one,
// then records the path in the session. A failure is logged and leaves the path as it was.
void persistPlan(Session& session, const Services& services, const std::string& text, bool verified);

// Replaces the first plain message's <plan> blocks by "[Plan executed — %d/%d tasks completed]"
// with the checklist's counts, and marks it aged.
void releasePlanContext(std::vector<types::Message>& messages,
                        const std::map<std::string, agent::ChecklistItem>& checklist);
// The last plan and the index of the message it belongs to: the kept snapshot with the last
// assistant message, else the last assistant message with a plan marker; (-1, "") when none.
std::pair<int64_t, std::string> findLastPlan(const std::vector<types::Message>& messages,
                                             const std::string& planSnapshot);

}  // namespace solvaren::rationalizer
