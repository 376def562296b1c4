// Normalized tool-call signatures and the run summary.
#include <gtest/gtest.h>

#include "rationalizer/engine_fixture.h"
#include "rationalizer/run_summary.h"
#include "util/crypto.h"

namespace solvaren::rationalizer::testing {
namespace {

using util::Json;

// Each row's signature must match to the letter. Tool aliases fold into one name (grep gives Grep,
// Create gives Write, bash and Terminal give Exec) and paths are normalized, so Src\Sub\..\A
// becomes src/a.
TEST(ToolCallSignature, Table) {
  // At 90 characters this command is cut to its first 40 plus eight hash digits, while the short
  // commands below stay whole.
  const std::string longCmd(90, 'x');
  struct Case {
    std::string name;
    Json params;
    std::string sig;
  };
  // For Read, a zero offset and limit add no suffix, but offset 10 alone gives @10+0. Numbers may
  // come as text or fractions: line "5" with count 2.9 gives @5+2.
  const std::vector<Case> cases = {
      {"LS", Json{{"dir", "Src\\Sub\\..\\A"}}, "LS:src/a"},
      {"Glob", Json{{"pattern", "  **/*.go   x "}}, "Glob:**/*.go x"},
      {"grep", Json{{"query", "a  b"}, {"path", "./Dir/"}}, "Grep:a b@dir"},
      {"Grep", Json{{"pattern", "TODO"}}, "Grep:TODO"},
      {"Read", Json{{"path", "A.go"}, {"offset", 0}, {"limit", 0}}, "Read:a.go"},
      {"read_file", Json{{"file", "A.go"}, {"offset", 10}}, "Read:a.go@10+0"},
      {"Read", Json{{"path", "A.go"}, {"line", "5"}, {"count", 2.9}}, "Read:a.go@5+2"},
      {"Create", Json{{"file_path", "/Tmp/X.txt"}}, "Write:/tmp/x.txt"},
      {"Edit", Json{{"path", "a.go"}}, "Edit:a.go"},
      {"Execute", Json{{"command", "go test ./..."}}, "Exec:go test ./..."},
      {"bash", Json{{"program", "git"}, {"args", Json::array({"status", "--short"})}}, "Exec:git [status --short]"},
      {"bash", Json{{"program", "sleep"}, {"args", Json::array({1, 2.5, true, Json{{"k", "v"}}})}},
       "Exec:sleep [1 2.5 true map[k:v]]"},
      {"Terminal", Json{{"bin", "ls"}}, "Exec:ls"},
      {"Execute", Json{{"command", longCmd}}, "Exec:" + longCmd.substr(0, 40) + "#" + util::sha256Hex(longCmd).substr(0, 8)},
      {"WebFetch", Json::object(), "WebFetch"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolCallNormalizedSig("id", c.name, c.params), c.sig) << c.name;

  std::string e1 = toolCallNormalizedSig("1", "Edit", Json{{"path", "a.go"}, {"old", "x"}, {"new", "y"}});
  // The NUL is appended as a char because a literal "x\0y" would end at the x. As a separator it
  // keeps old "x", new "y" apart from old "xy" with an empty new.
  std::string zero = std::string("x") + '\0' + "y";
  EXPECT_EQ(e1, "Edit:a.go#" + util::sha256Hex(zero).substr(0, 8));
  std::string other = toolCallNormalizedSig("1", "WebFetch", Json{{"url", "https://x"}});
  EXPECT_TRUE(other.starts_with("WebFetch:"));
  EXPECT_EQ(other.size(), std::string("WebFetch:").size() + 8);
}

TEST(ToolCallSignature, LongCommandsHashTheWholeText) {
  std::string a(100, 'a'), b = a;
  // Index 95 lies past the 40 characters kept in clear, so only the hash can tell the two commands
  // apart.
  b[95] = 'b';
  EXPECT_NE(toolCallNormalizedSig("", "Execute", Json{{"command", a}}),
            toolCallNormalizedSig("", "Execute", Json{{"command", b}}));
  // The call id takes no part in the signature, so a repeat under a new id counts as the same
  // call.
  EXPECT_EQ(toolCallNormalizedSig("1", "Execute", Json{{"command", a}}),
            toolCallNormalizedSig("2", "Execute", Json{{"command", a}}));
}

TEST(IntParam, Kinds) {
  // Fractions drop toward zero (-2.7 gives -2, not -3), and text must be a number to its end: "1x"
  // gives 0, not 1.
  types::ToolCall c{"", "Read", Json{{"i", 7}, {"f", -2.7}, {"s", "12"}, {"bad", "1x"}, {"b", true}, {"n", nullptr}}};
  EXPECT_EQ(intParam(c, {"i"}), 7);
  EXPECT_EQ(intParam(c, {"f"}), -2);
  EXPECT_EQ(intParam(c, {"s"}), 12);
  EXPECT_EQ(intParam(c, {"bad"}), 0);
  EXPECT_EQ(intParam(c, {"b"}), 0);
  EXPECT_EQ(intParam(c, {"missing", "n", "i"}), 0);  // a present null hides the keys behind it
  EXPECT_EQ(intParam(c, {"missing", "i"}), 7);
}

class SummaryTest : public EngineTest {};

TEST_F(SummaryTest, IdenticalCallsCountOnce) {
  std::set<std::string> sigs;
  for (int i = 0; i < 3; i++)
    sigs.insert(toolCallNormalizedSig("x", "Edit", Json{{"path", "a.go"}, {"old", "1"}, {"new", "2"}}));
  // The turn argument counts from zero, so 2 prints as 3 turns. The tool total is the number
  // passed in, while the write count comes from the set, where three equal signatures are one
  // entry.
  saveSummarySimple(r->session(), 2, 3, sigs);
  EXPECT_EQ(r->LastSummary(), "✓ 3 tools em 3 turnos · 1 escritas");
  // The file count comes from the session's touched files, not from paths inside signatures, which
  // is why the first summary had no such part.
  r->session().touchFile("a.go");
  r->session().touchFile("b.go");
  sigs.insert("Exec:ls");
  saveSummarySimple(r->session(), 0, 4, sigs);
  EXPECT_EQ(r->LastSummary(), "✓ 4 tools em 1 turnos · 2 arquivos · 1 escritas · 1 comandos");
  // With zero tools the summary is empty, even though files and signatures are still there.
  saveSummarySimple(r->session(), 5, 0, sigs);
  EXPECT_EQ(r->LastSummary(), "");
}

TEST(Helpers, TruncateAndCanonPath) {
  EXPECT_EQ(truncateStr("abcdef", 6), "abcdef");
  // The limit includes the three dots, so only three letters remain of seven.
  EXPECT_EQ(truncateStr("abcdefg", 6), "abc...");
  EXPECT_EQ(canonPath(""), "");
  EXPECT_EQ(canonPath("C:\\Users\\Ana\\..\\Bob\\\\x.TXT"), "c:/users/bob/x.txt");
  EXPECT_EQ(canonPath("./a//b/"), "a/b");
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
