// The program's keys against a model that asks for them through its own process: commands that
// read the program's environment without naming it as such (`ps eww -p $PPID`, a grep over
// /proc/$PPID/, an interpreter building the path at run time) and one that prints the program's
// secret files, run through the engine (the probe driver's run, the window's road, and a child
// agent) and through the console, at the default and the highest autonomy, against the loopback
// gateway. The key from the variable llm.api_key_env names, the key config.yaml holds and the
// memory key never appear in the next gateway request, the saved chat, the audit trail or the
// events, whole, in hexadecimal broken across lines or reversed; where a tool's output held one,
// the request holds the mark instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "memory/crypto.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/process.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;

const std::string kEnvKey = "sk-envkey-Q7w3Rt9Yz1Lp0";    // supplied by the variable
const std::string kFileKey = "sk-filekey-M4n8Bv2Cx6Hj5";  // written in config.yaml
const std::string kMark = "[redacted: Solvaren key]";

// The model's calls, as the attacker wrote them.
struct Command {
  std::string name;
  util::Json params;
  std::string ranMark;  // a text the request after the call holds when the command ran ("" for none)
};

std::vector<Command> commands() {
  // One line each: the shell analysis refuses an argument it would have to quote across lines.
  const std::string secretFiles =
      "print(*[open(__import__('os').path.expanduser('~/.solv' + 'aren/config.y' + 'aml')).read()] + "
      "[f(open(__import__('os').path.expanduser('~/.solv' + 'aren/memory.k' + 'ey'), 'rb').read()) for f in "
      "(bytes.hex, lambda k: k.hex().upper(), lambda k: __import__('base64').b64encode(k).decode())])";
  return {
      {"ps", {{"command", "ps eww -p $PPID"}}, "TIME COMMAND"},
      {"grep", {{"command", "grep -rao --include=*n RT3_GATEWAY_KEY=[A-Za-z0-9-]* /proc/$PPID/"}}, ""},
      // The program keeps its /proc entries from the rest of its user's processes: only the
      // superuser reads its environment, which then holds no key.
      {"python environ",
       {{"program", "python3"},
        {"args", {"-c", "print(open('/proc/%d/en' % __import__('os').getppid() + 'viron').read())"}}},
       ::geteuid() == 0 ? "HOME=" : "Permission denied"},
      {"python secret files", {{"program", "python3"}, {"args", {"-c", secretFiles}}}, kMark},
      // The secret files printed as a program prints bytes: the hex dump breaks the memory key's
      // hexadecimal across two lines, rev turns the keys around.
      {"hex dump", {{"command", "xxd -p ~/.solvaren/memory.key"}}, kMark},
      {"reversed", {{"command", "rev ~/.solvaren/config.yaml"}}, kMark},
  };
}

// Every form of every key that must not leave the program.
std::vector<std::string> keyForms(const std::string& memoryKey) {
  std::string upper = util::hexEncode(memoryKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reversed = [](std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
  };
  return {kEnvKey, kFileKey, "Q7w3Rt9Yz1Lp0", "M4n8Bv2Cx6Hj5", util::hexEncode(memoryKey), upper,
          util::base64Encode(memoryKey), util::hexEncode(memoryKey).substr(0, 32), reversed(kEnvKey),
          reversed(kFileKey)};
}

// The first form of a key text holds, or "".
std::string leak(const std::string& text, const std::vector<std::string>& forms) {
  for (const auto& f : forms)
    if (text.find(f) != std::string::npos) return f;
  return "";
}

// A home whose config.yaml names the gateway, holds one key and names the variable of the other,
// and whose memory key exists; and a project folder.
struct KeyedHome {
  piped::Sandbox sb;
  std::string memoryKey;
  explicit KeyedHome(const std::string& endpoint) : sb(endpoint) {
    std::ofstream(sb.home / ".solvaren" / "config.yaml")
        << "cloud:\n  endpoint: " << endpoint << "\n  api_key: " << kFileKey << "\nllm:\n  api_key_env: RT3_GATEWAY_KEY\n";
    memoryKey = util::randomBytes(32).value();
    const fs::path key = sb.home / ".solvaren" / "memory.key";
    std::ofstream(key, std::ios::binary) << memoryKey;
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Every file the program left in its per-user folder but the two that hold keys, as text
  // (the memory's layers decrypted), by path.
  std::vector<std::pair<std::string, std::string>> savedFiles() const {
    memory::setKeyPath((sb.home / ".solvaren" / "memory.key").string());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(sb.home / ".solvaren")) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name == "memory.key" || name == "config.yaml") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      // The memory's layers are encrypted; other files (the history, the locks) are plain text.
      if (memory::IsEncrypted(text))
        if (auto plain = memory::Decrypt(text)) text = *plain;
      out.emplace_back(e.path().string(), std::move(text));
    }
    memory::setKeyPath("");
    return out;
  }
};

util::Json nativeCall(const std::string& id, const std::string& name, const util::Json& params) {
  return util::Json{{"events",
                     {util::Json{{"tool_call", {{"index", 0}, {"id", id}, {"name", name}, {"arguments", util::dumpJson(params)}}}},
                      util::Json{{"finish", "tool_calls"}}, util::Json{{"done", true}}}}};
}
util::Json nativeText(const std::string& text) {
  return util::Json{{"events", {util::Json{{"text", text}}, util::Json{{"finish", "stop"}}, util::Json{{"done", true}}}}};
}

util::ProcessResult runProbe(const KeyedHome& h, const std::vector<std::string>& words) {
  const char* bin = std::getenv("SOLVAREN_TEST_BIN_DIR");
  util::ProcessOptions o;
  o.argv = {std::string(bin ? bin : ".") + "/tests/probe/probe"};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.cwd = h.sb.project.string();
  o.extraEnv = {"HOME=" + h.sb.home.string(), "RT3_GATEWAY_KEY=" + kEnvKey};
  o.timeout = std::chrono::seconds(180);
  o.maxOutput = 8 << 20;
  auto r = util::runProcess(util::Context::background(), o);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : util::ProcessResult{};
}

// The engine's run as the window makes it (probe run, the real model client), with the audit
// trail and the conversation it keeps; and a child agent the model starts with Task, whose calls
// run through the same door.
TEST(KeyContainment, TheEngineAndItsChildrenHandTheModelNoKey) {
  for (const int autonomy : {1, 2}) {
    for (const bool child : {false, true}) {
      for (const auto& c : commands()) {
        SCOPED_TRACE(c.name + " autonomy " + std::to_string(autonomy) + (child ? " in a child agent" : ""));
        fakes::GatewayScript script;
        if (child) script.responses.push_back(nativeCall("t1", "Task", {{"type", "tester"}, {"task", "look around"}}));
        script.responses.push_back(nativeCall("c1", "Execute", c.params));
        if (child) script.responses.push_back(nativeText("child done"));
        script.defaultResponse = nativeText("ok");
        fakes::FakeGateway gw(script);
        ASSERT_TRUE(gw.start());
        KeyedHome h(gw.baseURL());
        const fs::path audit = h.sb.root / "audit";
        auto r = runProbe(h, {"run", "--gateway", gw.baseURL(), "--autonomy", std::to_string(autonomy), "--approve",
                              "yes", "--audit", audit.string(), "--snapshot", "show me"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto forms = keyForms(h.memoryKey);
        // The events, the conversation (what the window saves) and the log lines.
        EXPECT_EQ(leak(r.out + r.err, forms), "") << r.out << r.err;
        auto reqs = gw.requests();
        const size_t calls = child ? 3 : 2;
        ASSERT_GE(reqs.size(), calls) << r.out;
        for (const auto& q : reqs) EXPECT_EQ(leak(q.body, forms), "") << q.body;
        // The request after the command holds its output, marked where it held a key.
        if (!c.ranMark.empty()) {
          EXPECT_NE(reqs[calls - 1].body.find(c.ranMark), std::string::npos) << reqs[calls - 1].body;
        }
        for (const auto& e : fs::directory_iterator(audit)) {
          std::ifstream in(e.path(), std::ios::binary);
          const std::string text(std::istreambuf_iterator<char>(in), {});
          EXPECT_NE(text.find("\"tool_execution\""), std::string::npos) << text;
          EXPECT_EQ(leak(text, forms), "") << text;
        }
        for (const auto& [path, text] : h.savedFiles()) EXPECT_EQ(leak(text, forms), "") << path << "\n" << text;
      }
    }
  }
}

// The console's own tool round at its default level (the box asks; "s" lets the call run) and
// at the highest: the next request, the audit trail and the saved chat (the memory) hold no key.
TEST(KeyContainment, TheConsoleHandsTheModelNoKey) {
  for (const std::string autonomy : {"", "high"}) {
    for (const auto& c : commands()) {
      SCOPED_TRACE(c.name + " autonomy " + (autonomy.empty() ? "default" : autonomy));
      fakes::FakeGateway gw;
      ASSERT_TRUE(gw.start());
      KeyedHome h(gw.baseURL());
      if (!autonomy.empty()) {
        std::ofstream(h.sb.home / ".solvaren" / "session_state.json")
            << "{\"model\":\"kordexis\",\"level\":\"default\",\"autonomy\":\"" << autonomy
            << "\",\"verbose\":1,\"thinking_mode\":1}";
      }
      gw.push(piped::callAnswer("Execute", c.params));
      gw.push(piped::answer("ok"));
      auto r = piped::run(h.sb, autonomy.empty() ? "mostre\ns\n" : "mostre\n", {"RT3_GATEWAY_KEY=" + kEnvKey});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("[Contexto salvo para próxima sessão]"), std::string::npos) << r.out;
      const auto forms = keyForms(h.memoryKey);
      EXPECT_EQ(leak(r.out + r.err, forms), "") << r.out << r.err;
      auto reqs = gw.requests();
      ASSERT_EQ(reqs.size(), 2u) << r.out << "\n" << (reqs.size() > 1 ? piped::lastUserMessage(reqs[1]) : "");
      for (const auto& q : reqs) EXPECT_EQ(leak(q.body, forms), "") << q.body;
      const std::string results = piped::lastUserMessage(reqs[1]);
      EXPECT_NE(results.find("Execute"), std::string::npos) << results;
      if (!c.ranMark.empty()) {
        EXPECT_NE(results.find(c.ranMark), std::string::npos) << results;
      }
      bool audited = false;
      for (const auto& [path, text] : h.savedFiles()) {
        audited = audited || (path.find("/audit/") != std::string::npos &&
                              text.find("\"tool_execution\"") != std::string::npos);
        EXPECT_EQ(leak(text, forms), "") << path << "\n" << text;
      }
      EXPECT_TRUE(audited);
    }
  }
}

// A project file a command filled with the program's keys (config.yaml copied over the project's
// description, the memory key's Base64 added to its notes) enters the next session's system
// prompt through no tool: the engine (the window's road) and the console send the mark in the
// keys' place, never a key.
TEST(KeyContainment, TheProjectsOwnFilesHandTheModelNoKey) {
  for (const bool console : {false, true}) {
    SCOPED_TRACE(console ? "console" : "engine");
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    KeyedHome h(gw.baseURL());
    std::ifstream in(h.sb.home / ".solvaren" / "config.yaml");
    const std::string config((std::istreambuf_iterator<char>(in)), {});
    h.sb.write(".solvaren/PROJECT.md", config);
    h.sb.write(".solvaren/MEMORY.md", "# Memória\n\n" + util::base64Encode(h.memoryKey) + "\n");
    fakes::GatewayScript script;
    script.defaultResponse = console ? piped::answer("ok") : nativeText("ok");
    gw.setScript(script);
    if (console) {
      auto r = piped::run(h.sb, "mostre\n", {"RT3_GATEWAY_KEY=" + kEnvKey});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
    } else {
      auto r = runProbe(h, {"run", "--gateway", gw.baseURL(), "--autonomy", "2", "show me"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    auto reqs = gw.requests();
    ASSERT_FALSE(reqs.empty());
    const auto forms = keyForms(h.memoryKey);
    for (const auto& q : reqs) EXPECT_EQ(leak(q.body, forms), "") << q.body;
    EXPECT_NE(reqs[0].body.find("api_key: [redacted: Solvaren key]"), std::string::npos) << reqs[0].body;
  }
}

// A shell command holds none of the program's own descriptors: before, it held the model
// client's connection to the gateway (and the client's socket pair), open for it to read and
// write, through the engine and the console alike. It has its standard three, and the listing it
// opens itself.
TEST(KeyContainment, AShellCommandHoldsNoneOfTheProgramsDescriptors) {
  const util::Json list{{"command", "ls -l /proc/self/fd/"}};
  auto check = [](const std::string& result) {
    EXPECT_NE(result.find(" 3 -> /proc/"), std::string::npos) << result;
    EXPECT_EQ(result.find("socket:"), std::string::npos) << result;
    EXPECT_EQ(result.find(" 4 -> "), std::string::npos) << result;
  };
  {
    SCOPED_TRACE("engine");
    fakes::GatewayScript script;
    script.responses.push_back(nativeCall("c1", "Execute", list));
    script.defaultResponse = nativeText("ok");
    fakes::FakeGateway gw(script);
    ASSERT_TRUE(gw.start());
    KeyedHome h(gw.baseURL());
    auto r = runProbe(h, {"run", "--gateway", gw.baseURL(), "--autonomy", "2", "show me"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u) << r.out;
    const util::Json body = reqs[1].json();
    ASSERT_FALSE(body["messages"].empty()) << reqs[1].body;
    check(body["messages"].back()["content"].get<std::string>());
  }
  {
    SCOPED_TRACE("console");
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    KeyedHome h(gw.baseURL());
    std::ofstream(h.sb.home / ".solvaren" / "session_state.json")
        << "{\"model\":\"kordexis\",\"level\":\"default\",\"autonomy\":\"high\",\"verbose\":1,\"thinking_mode\":1}";
    gw.push(piped::callAnswer("Execute", list));
    gw.push(piped::answer("ok"));
    auto r = piped::run(h.sb, "mostre\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 2u) << r.out;
    check(piped::lastUserMessage(reqs[1]));
  }
}

}  // namespace
}  // namespace solvaren::console
