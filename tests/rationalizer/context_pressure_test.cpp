/*
 * Checks how a conversation's size is measured and how its older parts are shrunk. The estimate
 * tests compare token counts in characters with pressure in bytes. The ageing tests work on two
 * levels: string functions that turn a tool result into a one-line summary, and functions that
 * edit a message vector in place, whose effect is read back from that same vector. Expected
 * summaries are exact strings, so a change to wording, cut lengths or list limits in the ageing
 * code has to be made here too.
 */
#include "rationalizer/context/context_pressure.h"

#include <gtest/gtest.h>

#include "rationalizer/context_test_util.h"
#include "util/log.h"
#include "util/utf8.h"

namespace solvaren::rationalizer {
namespace {

using namespace testing;
using types::Message;

// Rounding happens per piece, before the sum. Three 3-character messages give 0 + 0 + 0, where
// their joined 9 characters would give 2. A message's text and its tool result are separate pieces
// as well: "ab" gives 0 and "abcdef" gives 1.
TEST(ContextEstimate, DividesEachPieceByFourRoundingDown) {
  struct Case {
    std::vector<Message> history;
    int64_t tokens;
  } cases[] = {
      {{userMsg("abc"), userMsg("def"), userMsg("ghi")}, 0},
      {{userMsg("abcdefghijkl")}, 3},
      {{[] {
         auto m = userMsg("ab");
         m.ToolResults.push_back({"t1", "abcdef", false});
         return m;
       }()},
       1},
      // Characters, not bytes: eight two-byte letters are two tokens.
      {{userMsg("éééééééé")}, 2},
  };
  for (auto& c : cases) EXPECT_EQ(calculateMessagesTokens(c.history), c.tokens);
}

// A long session's estimate against a count made the slow way: each piece's characters taken
// one by one as they decode, a call's input as the library writes it with the web escapes.
TEST(ContextEstimate, ALongSessionCountsAsCharactersTakenOneByOne) {
  // len is filled by decodeRune in the loop body and then used by the increment, so the walk
  // advances by whatever the decoder consumed, including on malformed bytes.
  const auto oneByOne = [](std::string_view s) {
    int64_t n = 0;
    size_t len = 0;
    for (size_t i = 0; i < s.size(); i += len, ++n) util::decodeRune(s, i, len);
    return n / 4;
  };
  // The replace handler matters because some pieces are not valid UTF-8, and the library's default
  // handler would throw on them. Non-ASCII text is left unescaped, so "ç" counts as one character,
  // while "<" grows to six.
  const auto libraryInput = [](const util::Json& j) {
    std::string out;
    for (char c : j.dump(-1, ' ', false, util::Json::error_handler_t::replace)) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    return out;
  };
  const std::vector<std::string> pieces = {"ação ", "<b>&", "\xe2\x80\xa8", "\xff", "\xed\xa0\x80", "😀",
                                           "\xf0\x9f\x98", std::string(1, '\0'), "\x01\x1f", "plain text "};
  std::vector<Message> history;
  int64_t naive = 0;
  for (int turn = 0; turn < 200; ++turn) {
    std::string text;
    // Each turn joins 1 to 23 pieces, starting at index turn * 7 modulo 10, so malformed and
    // truncated sequences end up beside different neighbours.
    for (int k = 0; k <= turn % 23; ++k) text += pieces[static_cast<size_t>(turn * 7 + k) % pieces.size()];
    Message user = userMsg(text);
    user.ToolResults.push_back({"t" + std::to_string(turn), std::string(static_cast<size_t>(turn % 9), 'r') + text, false});
    Message call = msg("assistant", types::KindAssistantToolCalls, text.substr(0, static_cast<size_t>(turn % 5)));
    call.ToolUses.push_back({"t" + std::to_string(turn), "Read", util::Json{{"path", text}, {"n", turn}, {"k" + text, -0.5}}});
    naive += oneByOne(user.Content) + oneByOne(user.ToolResults[0].Content) + oneByOne(call.Content) +
             oneByOne("Read") + oneByOne(libraryInput(call.ToolUses[0].Input));
    history.push_back(std::move(user));
    history.push_back(std::move(call));
    // Comparing after each turn, against a running sum, makes the first turn that diverges stop
    // the test and print its number.
    ASSERT_EQ(calculateMessagesTokens(history), naive) << turn;
  }
}

TEST(ContextEstimate, CountsToolCallNameAndJsonInput) {
  Message m = msg("assistant", types::KindAssistantToolCalls, "");
  m.ToolUses.push_back({"id", "Read", util::Json{{"path", "a<b"}}});
  // {"path":"a\u003cb"} is 19 characters: 4 tokens; "Read" is 1.
  EXPECT_EQ(calculateMessagesTokens({m}), 5);
  // Pressure adds raw sizes without dividing: 4 bytes of "Read" plus 19 of JSON.
  EXPECT_EQ(contextPressure({m}), 4 + 19);
  m.Role.clear();
  // The message whose role was cleared still counts. Tokens are 5 from the call plus 4000 / 4 =
  // 1000.
  auto stats = getMessagesStats({m, userMsg(std::string(4000, 'x'))});
  EXPECT_EQ(stats.count, 2);
  EXPECT_EQ(stats.tokens, 1005);
  EXPECT_EQ(stats.limit, 256000);
  EXPECT_DOUBLE_EQ(stats.percent, 1005.0 / 256000 * 100);
  // Against kordexis's limit (128,000 less 16,384 for the answer).
  auto known = getMessagesStats({m, userMsg(std::string(4000, 'x'))}, 111616);
  EXPECT_EQ(known.limit, 111616);
  EXPECT_DOUBLE_EQ(known.percent, 1005.0 / 111616 * 100);
}

TEST(ContextPressure, CountsBytes) {
  auto m = userMsg("éé");  // 4 bytes
  m.ToolResults.push_back({"t", "abc", false});
  EXPECT_EQ(contextPressure({m}), 7);
}

TEST(AgeInjections, AgesOnlyNotesMoreThanFourTurnsOld) {
  std::vector<Message> h = {systemMsg(), userMsg("hi"), noteMsg("note", 3), textMsg("answer")};
  // The same history is reused across the loop, so a removal at the wrong turn shows up at that
  // turn. The note is from turn 3: at turn 7 it is 4 turns old and stays, at turn 8 it is 5 and
  // goes.
  for (int turn = 0; turn <= 7; ++turn) {
    ageSystemInjections(h, turn);
    ASSERT_EQ(h.size(), 4u) << turn;
  }
  util::LogCapture log;
  ageSystemInjections(h, 8);
  EXPECT_EQ(contents(h), (std::vector<std::string>{"system prompt", "hi", "answer"}));
  EXPECT_TRUE(log.contains("[context-aging] turn=8 aged 1 system injections"));

  // A compaction summary carries turn 0 and goes at turn 5.
  std::vector<Message> s = {systemMsg(), noteMsg("[Conversation Summary]\nx", 0), userMsg("q")};
  ageSystemInjections(s, 4);
  EXPECT_EQ(s.size(), 3u);
  ageSystemInjections(s, 5);
  EXPECT_EQ(s.size(), 2u);
}

TEST(AgeInjections, NoteBetweenAssistantsBecomesPlaceholderAndNothingIsRemoved) {
  // Dropping the note would leave the assistant messages "a" and "b" adjacent, so its text is
  // replaced and its slot kept.
  std::vector<Message> h = {systemMsg(), textMsg("a"), noteMsg("nudge", 0), textMsg("b"), userMsg("")};
  util::LogCapture log;
  ageSystemInjections(h, 10);
  ASSERT_EQ(h.size(), 5u);  // the empty user message stays: nothing was counted
  EXPECT_EQ(h[2].Content, "[...]");
  EXPECT_FALSE(h[2].Aged);
  EXPECT_FALSE(log.contains("context-aging"));
}

TEST(AgeInjections, EmptyingOneNoteSweepsOtherEmptyMessages) {
  // This note has user messages on both sides, so it can go. Its removal triggers a sweep that
  // also takes the empty user message, unlike in the test above.
  std::vector<Message> h = {systemMsg(), userMsg(""), noteMsg("old", 0), userMsg("q")};
  ageSystemInjections(h, 9);
  EXPECT_EQ(contents(h), (std::vector<std::string>{"system prompt", "q"}));
}

TEST(AgeToolResults, EngineFormExampleAgesToExactText) {
  // Blank lines separate the results. Grep's first line keeps its "OK | [Grep]" prefix inside the
  // summary, and the command shown for Execute comes from the "$ " line.
  std::string in = "Tool results:\n\nOK | [Grep] a.go\nb.go\n\nOK | [Execute] exit 0\n$ go test\nok";
  EXPECT_EQ(ageToolResultMessage(in),
            "Tool results:\n\n"
            "[Grep — 2 results: OK | [Grep] a.go, b.go]\n\n"
            "[Execute \"go test\" — OK, 3 lines output]\n\n");
}

TEST(AgeToolResults, TaggedFormIsSummarisedPerBlock) {
  // Text outside the tags is dropped. The Read block counts 5 lines because the newlines just
  // inside its tags are not counted.
  std::string in =
      "prefix <tool_result name=\"Read\">\nFile: /src/app.py\ndef run():\n  pass\nclass App:\n  x = 1\n</tool_result>"
      " between <tool_result name=\"WebFetch\">see https://example.org/page?q=1 for more</tool_result> suffix";
  EXPECT_EQ(ageToolResultMessage(in),
            "Tool results:\n\n"
            "[Read /src/app.py — 5 lines | funcs: run | classes: App]\n\n"
            "[WebFetch https://example.org/page?q=1 — 41 chars | see https://example.org/page?q=1 for more]\n\n");
}

TEST(AgeToolResults, TextInNeitherFormIsUnchanged) {
  EXPECT_EQ(ageToolResultMessage("just some words"), "just some words");
  EXPECT_EQ(ageOldFormatToolResults("no heading\n\nhere"), "no heading\n\nhere");
}

TEST(AgeToolResults, ShellResults) {
  // A result reporting failure is kept word for word, even though it has a "$ " line that could be
  // summarised.
  EXPECT_EQ(ageExecResult("build FAILURE at step 2\n$ make"), "build FAILURE at step 2\n$ make");
  EXPECT_EQ(ageToolContent("Bash", "$ ls\nx"), "[Bash] $ ls\nx");
  EXPECT_EQ(ageExecResult("Command: echo \"hi\"\nhi"), "[Execute \"echo \\\"hi\\\"\" — OK, 2 lines output]");
  // A command of 70 characters is cut to 57 plus "...", 60 in all.
  std::string longCmd = "$ " + std::string(70, 'a');
  EXPECT_EQ(ageExecResult(longCmd), "[Execute \"" + std::string(57, 'a') + "...\" — OK, 1 lines output]");
}

TEST(AgeToolResults, SearchResults) {
  // Empty output still counts as one result, since splitting an empty text gives one empty line.
  EXPECT_EQ(ageSearchResult("Grep", ""), "[Grep — 1 results: ]");
  EXPECT_EQ(ageSearchResult("LS", "a\nb\nc\nd\ne\nf\ng"), "[LS — 7 results: a, b, c, d, e, ... +2 more]");
  std::string longLine(61, 'x');
  EXPECT_EQ(ageSearchResult("Glob", longLine), "[Glob — 1 results: " + std::string(57, 'x') + "...]");
}

TEST(AgeToolResults, GoReadShowsSevenFunctionsAndTheRest) {
  // The text has 14 lines: the path, the package, ten functions and two types. The final newline
  // adds an empty fifteenth. Of the ten functions seven are named and the rest become "+3".
  std::string src = "File: /w/main.go\npackage main\n";
  for (int i = 0; i < 10; ++i) src += "func f" + std::to_string(i) + "() {}\n";
  src += "type A struct{}\ntype B int\n";
  EXPECT_EQ(ageReadResult(src), "[Read /w/main.go — 15 lines | funcs: f0, f1, f2, f3, f4, f5, f6, +3 | types: A, B]");
}

TEST(AgeToolResults, SymbolsByExtension) {
  // The second "function a" is not listed again, because names are made unique in order of first
  // appearance.
  EXPECT_EQ(extractSymbols("export function a() {}\ninterface I {}\nclass C {}\nfunction a() {}", ".tsx"),
            "funcs: a | types: I | classes: C");
  // Types are capped at four names, fewer than the seven allowed for functions.
  EXPECT_EQ(extractSymbols("type A int\ntype B int\ntype C int\ntype D int\ntype E int\ntype F int\n", ".go"),
            "types: A, B, C, D, +2");
  EXPECT_EQ(extractSymbols("def f(): pass", ".rb"), "");
  EXPECT_EQ(extractMatches("x1 x2 x1", "x(\\d)"), (std::vector<std::string>{"1", "2"}));
}

TEST(AgeToolResults, ReadWithoutRootedPathUsesPreview) {
  std::string in = "<tool_result name=\"Read\">C:\\proj\\notes\n\nfirst line\nsecond\nthird\nfourth</tool_result>";
  EXPECT_EQ(ageToolResultMessage(in),
            "Tool results:\n\n[Read <file> — 6 lines | C:\\proj\\notes | first line | second]\n\n");
  EXPECT_EQ(extractPathFromContent("OK | [Read] /x/y.txt\nbody"), "/x/y.txt");
  EXPECT_EQ(extractPathFromContent("see /etc/conf.d/app.conf: line"), "/etc/conf.d/app.conf");
}

TEST(AgeToolResults, OtherToolsKeepTheirWholeText) {
  // The name is put in front without looking at the text, so a result that already starts with it
  // shows it twice.
  EXPECT_EQ(ageToolContent("Write", "[Write] wrote 3 bytes"), "[Write] [Write] wrote 3 bytes");
  EXPECT_EQ(ageToolContent("", "text"), "[] text");
  EXPECT_EQ(extractToolNameFromContent("<tool_result name=\"Edit\">"), "Edit");
  EXPECT_EQ(extractToolNameFromContent("FAILED | [Execute] ERROR: x"), "Execute");
  EXPECT_EQ(extractToolNameFromResult("nothing"), "");
}

TEST(AgeToolResults, CutsNeverSplitACharacter) {
  std::string line = std::string(76, 'a') + "ééé";  // the 77-byte cut falls inside an "é"
  auto out = previewLines({line}, 3);
  EXPECT_TRUE(util::validUtf8(out));
  EXPECT_EQ(out, std::string(76, 'a') + "...");
  // The "chars" figure is a byte count: 499 plus the two bytes of "ü" is 501. The cut drops "ü"
  // whole instead of keeping half of it.
  auto web = ageWebResult("WebSearch", std::string(499, 'b') + "ü");
  EXPECT_TRUE(util::validUtf8(web));
  EXPECT_EQ(web, "[WebSearch — 501 chars | " + std::string(499, 'b') + "...]");
}

TEST(MicroAge, KeepsTheNewestFourResults) {
  std::vector<Message> h = {systemMsg(), userMsg("go")};
  // After the system and user messages, call i sits at index 2 + 2i and its result at 3 + 2i; the
  // checks below rely on this layout.
  for (int i = 0; i < 4; ++i) {
    h.push_back(callMsg({"c" + std::to_string(i)}));
    h.push_back(resultMsg({"c" + std::to_string(i)}));
  }
  auto before = h;
  microAge(h);
  EXPECT_EQ(contents(h), contents(before));

  // Three more pairs make seven results, so the oldest three fall outside the newest four.
  for (int i = 4; i < 7; ++i) {
    h.push_back(callMsg({"c" + std::to_string(i)}));
    h.push_back(resultMsg({"c" + std::to_string(i)}));
  }
  util::LogCapture log;
  microAge(h);
  ASSERT_EQ(h.size(), 16u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h[2 + 2 * i].Content, "[tools — aged]");
    // The call loses its ToolUses along with its partner's ToolResults, so neither side is left
    // holding an id the other no longer has.
    EXPECT_TRUE(h[2 + 2 * i].ToolUses.empty());
    EXPECT_TRUE(h[3 + 2 * i].Aged);
    EXPECT_TRUE(h[3 + 2 * i].ToolResults.empty());
    // The summary is built from the message's Content, which names "x", and not from the
    // ToolResults text, which says "result of c0".
    EXPECT_EQ(h[3 + 2 * i].Content, "Tool results:\n\n[Read x — 1 lines | OK | [Read] x]\n\n");
  }
  for (int i = 3; i < 7; ++i) {
    EXPECT_FALSE(h[3 + 2 * i].Aged);
    EXPECT_EQ(h[3 + 2 * i].ToolResults.size(), 1u);
  }
  EXPECT_TRUE(log.contains("[micro-aging] compressed=3 kept=4 before="));
}

}  // namespace
}  // namespace solvaren::rationalizer
