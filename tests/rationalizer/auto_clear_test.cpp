/*
 * Checks the two steps behind clearing a conversation automatically: counting messages and
 * estimated tokens in the history, then turning those counts and the settings into a reason text,
 * where an empty one means no clearing.
 */
#include "rationalizer/context/auto_clear.h"

#include <gtest/gtest.h>

#include "rationalizer/context_test_util.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;

TEST(AutoClear, CountsNonSystemMessagesAndContentBytes) {
  std::vector<types::Message> h = {systemMsg(std::string(40, 's')), userMsg("abcdefg"), textMsg("éé")};
  // The system message is left out of the message count, but its 40 bytes still give 10 tokens.
  // "éé" is two characters but four bytes, hence 1 token.
  auto c = countForAutoClear(h);
  EXPECT_EQ(c.messages, 2);
  EXPECT_EQ(c.tokens, 10 + 1 + 1);  // 7 bytes and 4 bytes each round down on their own
}

// Both limits are inclusive: 70% of 128000 is 89600, so 89600 tokens clear and 89599 do not.
TEST(AutoClear, DecidesByMessageCountThenContextShare) {
  AutoClearSettings on{.enabled = true};
  struct Case {
    AutoClearSettings settings;
    AutoClearCounts counts;
    int64_t maxContext;
    std::string reason;
  } cases[] = {
      {{}, {1000, 10000000}, 128000, ""},  // disabled
      {on, {20, 0}, 128000, "auto-clear: 20 turns ≥ max_turns=20"},
      {on, {19, 0}, 128000, ""},
      {{.enabled = true, .max_turns = 5}, {5, 0}, 0, "auto-clear: 5 turns ≥ max_turns=5"},
      {on, {3, 89600}, 128000, "auto-clear: ~89600 tokens ≥ 70% of 128000 (89600)"},
      {on, {3, 89599}, 128000, ""},
      {{.enabled = true, .max_tokens_pct = 50}, {3, 64000}, 128000, "auto-clear: ~64000 tokens ≥ 50% of 128000 (64000)"},
      {on, {3, 999999999}, 0, ""},  // a model the table does not know skips the size test
  };
  for (auto& c : cases)
    EXPECT_EQ(autoClearReason(c.settings, c.counts, c.maxContext), c.reason) << c.counts.messages << "/" << c.counts.tokens;
}

}  // namespace
}  // namespace solvaren::rationalizer
