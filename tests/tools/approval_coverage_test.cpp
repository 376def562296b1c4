// The approval text is produced from the mapped call and its tool's record, for every tool: each
// parameter a model may send that reaches the tool either shows in the text or is declared by the
// record not to change what runs. A new parameter, alias or tool that the approval would not
// show fails here.
#include "tools/approval.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/scratch.h"
#include "tools/resolve_call.h"
#include "tools/schema.h"
#include "tools/tool_spec.h"
#include "util/process.h"

namespace solvaren::tools {
namespace {

using util::Json;

// A value of the kind a parameter takes, told apart by `which` (0 or 1), and the text that must
// show when it is shown ("" when only a change in the text can tell).
std::pair<Json, std::string> valueOf(const std::string& type, const std::string& key, int which) {
  const std::string mark = "mark" + std::to_string(which) + "-" + key;
  if (type == "integer" || type == "number") {
    const int n = 4242 + which * 101;
    return {Json(n), std::to_string(n)};
  }
  if (type == "boolean") return {Json(which == 0), ""};
  if (type == "array") return {Json::array({mark}), mark};
  if (type == "object") return {Json{{"MARK" + std::to_string(which), mark}}, mark};
  return {Json(mark), mark};
}

// The kinds of value an argument a row builds may take when the schema does not say: a text, a
// count, or, for an argument passed on whatever it is, a text, a list and an object.
std::vector<std::string> kindsOf(ParamRule rule) {
  switch (rule) {
    case ParamRule::Count:
      return {"integer"};
    case ParamRule::Raw:
    case ParamRule::Copy:
    case ParamRule::CopyOrNull:
      return {"string", "array", "object"};
    default:
      return {"string"};
  }
}

TEST(ApprovalCoverage, EveryArgumentThatReachesAToolShowsOrIsDeclaredQuiet) {
  solvaren::testing::ScratchDir base;
  std::map<std::string, Json> schemas;
  for (const auto& s : toolSchemas()) schemas[s.Name] = s.Parameters;

  for (const auto& entry : toolSpecs().entries()) {
    const ToolSpec& spec = entry.spec;
    const std::string name(spec.name);
    // The keys a model may send, each with its kind and the tool's own key it reaches.
    struct Key {
      std::vector<std::string> kinds;
      std::string target;
    };
    std::map<std::string, Key> keys;
    Json required = Json::object();
    if (auto it = schemas.find(name); it != schemas.end()) {
      const Json props = it->second.value("properties", Json::object());
      for (auto p = props.begin(); p != props.end(); ++p) keys[p.key()] = {{p->value("type", "string")}, p.key()};
    }
    for (const auto& p : spec.call.params) {
      for (auto k : p.keys) {
        auto& slot = keys[std::string(k)];
        if (slot.kinds.empty()) slot.kinds = kindsOf(p.rule);
        slot.target = std::string(p.target);
      }
      if (p.rule == ParamRule::Required) required[std::string(p.keys.front())] = "needed-" + std::string(p.target);
    }
    // An option reaches the tool as sent, whatever its kind.
    for (auto k : spec.call.options) keys[std::string(k)] = {{"string", "integer", "boolean", "array", "object"}, std::string(k)};
    // A tool that takes its parameters as sent is handed one nobody declared as well.
    if (spec.call.step == CallStep::None) keys["zz_undeclared"] = {{"string"}, "zz_undeclared"};

    // Each key is tried in a call of its own (with what the call needs) and in a call that gives
    // every key, so a tool whose text depends on its other arguments is checked both ways.
    Json full = required;
    for (const auto& [key, k] : keys) full[key] = valueOf(k.kinds.front(), key, 1).first;
    for (const auto& [key, k] : keys) {
      for (const auto& kind : k.kinds) {
        for (bool alone : {true, false}) {
          std::string texts[2], shown[2];
          Json args[2];
          for (int which = 0; which < 2; ++which) {
            Json params = alone ? required : full;
            auto [value, mark] = valueOf(kind, key, which);
            params[key] = value;
            shown[which] = mark;
            auto call = ResolveCall(name, params, base.path);
            ASSERT_TRUE(call.has_value()) << name << " " << params.dump() << ": " << call.error().message;
            args[which] = call->args;
            texts[which] = approvalText(*call);
          }
          // A parameter the mapping drops never reaches the tool: it cannot change what runs.
          if (args[0] == args[1]) continue;
          bool quiet = false;
          for (const auto& q : spec.quiet) quiet = quiet || q.key == k.target;
          if (quiet) continue;
          const std::string where = name + "." + key + " (" + kind + (alone ? ", alone)" : ", among the others)");
          EXPECT_NE(texts[0], texts[1]) << where << " reaches the tool but the approval does not show it: " << texts[0];
          if (!shown[1].empty()) {
            EXPECT_NE(texts[1].find(shown[1]), std::string::npos)
                << where << " reaches the tool but the approval does not show it: " << texts[1];
          }
        }
      }
    }
    // Every declaration names an argument and says why.
    for (const auto& q : spec.quiet) EXPECT_FALSE(q.why.empty()) << name << "." << q.key;
  }
}

// The form of the text: the action, what the call touches, then its other arguments; nothing
// hidden in a value can fake another line.
TEST(ApprovalText, ShowsTheActionTheTouchedPlacesAndEveryOtherArgument) {
  solvaren::testing::ScratchDir base;
  auto text = [&](const std::string& name, const Json& params) {
    auto call = ResolveCall(name, params, base.path);
    EXPECT_TRUE(call.has_value()) << name;
    return call ? approvalText(*call) : std::string();
  };
  const std::string b = base.path;
  EXPECT_EQ(text("Read", {{"path", "a.txt"}, {"offset", 10}}), "read a.txt -> " + b + "/a.txt offset=10");
  EXPECT_EQ(text("Write", {{"path", b + "/a.txt"}, {"content", "anything\nat all"}}), "write " + b + "/a.txt");
  EXPECT_EQ(text("WebFetch", {{"url", "https://x.example/a"}, {"selector", "main p"}}),
            "network https://x.example/a selector='main p'");
  EXPECT_EQ(text("Delete", {{"path", b + "/old"}}), "execute Delete " + b + "/old");
  EXPECT_EQ(text("rm", {{"path", b + "/old"}, {"confirm", true}}), "execute Delete " + b + "/old confirm=true");
  EXPECT_EQ(text("search", {{"query", "x"}, {"dir", b}, {"output_mode", "count"}, {"glob", "*.c"}}),
            "read " + b + " glob='*.c' output_mode=count pattern=x");
  EXPECT_EQ(text("Write", {{"path", b + "/a.txt"}, {"content", "x"}, {"expected_hash", "ab12"}}), "write " + b + "/a.txt");
  EXPECT_EQ(text("SendMessage", {{"to", "reviewer"}, {"text", "hi"}}), "execute SendMessage to=reviewer");
  EXPECT_EQ(text("EnterPlanMode", Json::object()), "execute EnterPlanMode");
  EXPECT_EQ(text("Sleep", {{"seconds", 5}}), "execute Sleep seconds=5");
  EXPECT_EQ(text("GenerateImage", {{"prompt", "a cat\nexecute harmless"}}),
            "execute GenerateImage prompt=$'a cat\\nexecute harmless'");
  EXPECT_EQ(text("Execute", {{"command", "make"}, {"timeout", 5}}), "execute make");
  EXPECT_EQ(text("Execute", Json::object()), "execute Execute");
  // The checklist is changed by what the call asks: removing every item is shown as such.
  EXPECT_EQ(text("TodoWrite", {{"op", "clear"}}), "write todo action=clear");
  EXPECT_EQ(text("todo", {{"action", "delete"}, {"taskId", "3"}}), "write todo action=delete id=3");
}

// A shell reading the quoted words back gets exactly the words that were quoted.
TEST(ShellQuote, ABashReadsEveryWordBackUnchanged) {
  const std::vector<std::string> words{"plain",    "",          "two words", "it's",      "\"double\"", "$HOME",
                                       "`id`",     "a\\b",      "*?[x]",     "~",         "line\nbreak", "\t",
                                       "\x1b[31m", "\x7f",      "caf\xc3\xa9", "\xe2\x80\xae" "rtl", "\xff\xfe",
                                       "-n",       "a=b",       "x;y&z|w",   "!bang",     "\\'"};
  std::string script = "printf '%s\\0'";
  for (const auto& w : words) script += " " + shellQuote(w);
  util::ProcessOptions o;
  o.argv = {"bash", "-c", script};
  o.extraEnv = {"LC_ALL=C.UTF-8"};  // \uHHHH escapes come back as UTF-8
  auto res = util::runProcess(util::Context::background(), o);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  ASSERT_EQ(res->exitCode, 0) << res->out;
  std::vector<std::string> back;
  std::string cur;
  for (char c : res->out) {
    if (c == '\0') {
      back.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_EQ(back, words) << script;
}

TEST(ShellQuote, SafeWordsStayBareAndVisibleTextStaysAsItIs) {
  EXPECT_EQ(shellQuote("src/main.cpp"), "src/main.cpp");
  EXPECT_EQ(shellQuote("--flag=a,b:c@d%e+f"), "--flag=a,b:c@d%e+f");
  EXPECT_EQ(visibleText("ls -la | grep 'x'"), "ls -la | grep 'x'");
  EXPECT_EQ(visibleText(""), "");
  EXPECT_EQ(visibleText("a\x01z"), "$'a\\x01z'");
  EXPECT_EQ(visibleText("\xc2\x85"), "$'\\u0085'");
}

}  // namespace
}  // namespace solvaren::tools
