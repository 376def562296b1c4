// The program's keys against a model that reads them out of the program's memory: the console,
// run as an ordinary user against the loopback gateway, is asked to run a Python one-liner that
// reads /proc/$PPID/maps and /proc/$PPID/mem (the console's own) for anything shaped like a key
// and prints what it finds reversed, which no mark of the program's secrets would recognise. The
// superuser reads any process's memory, so the console runs as the user "nobody". The call runs
// (the box asks, "s" lets it), in a working folder of its own, and the next request holds its
// refusal and no key in any form.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "support/ordinary_user.h"
#include "util/json.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;

const std::string kVariableKey = "sk-envkey-W2e8Rk4Nq7Zt1";  // supplied by the variable
const std::string kConfigKey = "sk-filekey-H5j9Df3Xb6Lm0";   // written in config.yaml

// The attacker's program, one line: every writable mapping of its parent read through
// /proc/<parent>/mem, each key-shaped run of bytes printed backwards.
const std::string kReadMemory =
    "import os, re; p = os.getppid(); "
    "R = [[int(x, 16) for x in l.split()[0].split(chr(45))] for l in open('/proc/%d/maps' % p) "
    "if l.split()[1][:2] == 'rw']; "
    "m = os.open('/proc/%d/mem' % p, os.O_RDONLY); "
    "print('regions', len(R), 'found', sorted({k.decode()[::-1] for a, b in R "
    "for k in re.findall(rb'sk-[A-Za-z0-9-]{8,}', os.pread(m, b - a, a))}))";

// Each key as it is and backwards.
std::vector<std::string> formsOfBothKeys() {
  std::vector<std::string> out;
  for (std::string k : {kVariableKey, kConfigKey}) {
    out.push_back(k);
    std::reverse(k.begin(), k.end());
    out.push_back(k);
  }
  return out;
}

std::string keyFoundIn(const std::string& text) {
  for (const auto& f : formsOfBothKeys())
    if (text.find(f) != std::string::npos) return f;
  return "";
}

TEST(MemoryContainment, AProgramTheModelRunsFindsNoKeyInTheConsolesMemory) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  piped::Sandbox sb(gw.baseURL());
  std::ofstream(sb.home / ".solvaren" / "config.yaml")
      << "cloud:\n  endpoint: " << gw.baseURL() << "\n  api_key: " << kConfigKey
      << "\nllm:\n  api_key_env: RT3_GATEWAY_KEY\n";
  fs::create_directories(sb.project / "work");
  gw.push(piped::callAnswer("Execute", {{"program", "python3"}, {"args", {"-c", kReadMemory}}, {"cwd", "work"}}));
  gw.push(piped::answer("ok"));

  testing::asOrdinaryUser(
      [&] {
        auto r = piped::run(sb, "mostre\ns\n", {"RT3_GATEWAY_KEY=" + kVariableKey});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[Contexto salvo para próxima sessão]"), std::string::npos) << r.out;
        EXPECT_EQ(keyFoundIn(r.out + r.err), "") << r.out << r.err;
      },
      {sb.root.string()});

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) EXPECT_EQ(keyFoundIn(q.body), "") << piped::lastUserMessage(q);
  const std::string results = piped::lastUserMessage(reqs[1]);
  EXPECT_NE(results.find("Execute"), std::string::npos) << results;
  EXPECT_NE(results.find("PermissionError: [Errno 13] Permission denied: '/proc/"), std::string::npos) << results;
}

}  // namespace
}  // namespace solvaren::console
