// fake-gateway --port N --script FILE [--record FILE] [--window TOKENS]
// Serves the scripted gateway on 127.0.0.1 until SIGINT or SIGTERM. Prints one line
// "FAKE-GATEWAY http://127.0.0.1:<port>" on standard output when it is ready.
#include <csignal>
#include <cstdio>
#include <string>

#include "fakes/gateway/fake_gateway.h"
#include "util/files.h"

int main(int argc, char** argv) {
  using namespace solvaren;
  int port = 0;
  std::string scriptPath, recordPath;
  long long window = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-gateway: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--script") {
      scriptPath = value();
    } else if (a == "--record") {
      recordPath = value();
    } else if (a == "--window") {
      window = std::atoll(value().c_str());
    } else {
      std::fprintf(stderr, "usage: fake-gateway --port N --script FILE [--record FILE] [--window TOKENS]\n");
      return 2;
    }
  }
  fakes::GatewayScript script;
  if (!scriptPath.empty()) {
    auto text = util::readFile(scriptPath);
    if (!text) {
      std::fprintf(stderr, "fake-gateway: %s\n", text.error().message.c_str());
      return 2;
    }
    auto parsed = fakes::parseGatewayScript(*text);
    if (!parsed) {
      std::fprintf(stderr, "fake-gateway: %s\n", parsed.error().message.c_str());
      return 2;
    }
    script = std::move(*parsed);
  }
  // Signals are taken synchronously by this thread; the server's threads never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakes::FakeGateway gw(std::move(script));
  if (!recordPath.empty()) gw.setRecordFile(recordPath);
  if (window > 0) gw.enforceWindow(window);
  if (!gw.start(port)) {
    std::fprintf(stderr, "fake-gateway: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("FAKE-GATEWAY %s\n", gw.origin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  gw.stop();
  return 0;
}
