// solvaren-desktop-bridge: the desktop program's start-up with the loopback host instead of the
// window, for page tests in a browser. Prints "BRIDGE http://127.0.0.1:<port>/ token=<hex>" when
// it accepts connections and runs until POST /__shutdown, SIGINT or SIGTERM.
// Besides the App it binds a "Test" object whose methods let tests exercise the shell itself
// (slow calls, failures, absent lists, event bursts from several threads).
//   --fake-engine SCRIPT   runs the window with the scripted engine of tests/fakes/fake_engine
//   --engine-record FILE   where that engine appends what the window asked of it (JSON lines)
//   --stand-ins FILE       the script of the stand-in settings and skills methods (stand_ins.h);
//                          the stand-ins are there without it too, with an empty catalogue
//   --voice-session FILE   attaches a voice service whose sessions play this script
//                          (tests/fakes/scripted_voice); it needs a configured key, like voice
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_engine/fake_engine.h"
#include "fakes/scripted_voice/scripted_voice.h"
#include "stand_ins.h"
#include "util/files.h"
#include "platform/window/binding.h"
#include "platform/window/loopback_host.h"
#include "startup.h"
#include "util/error.h"

using namespace solvaren;

namespace {

// Methods of the "Test" object.
class TestObject {
 public:
  void setContext(platform::WindowContextPtr c) {
    std::lock_guard lk(mu_);
    ctx_ = std::move(c);
  }

  int64_t Sleep(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return ms;
  }
  util::Status Fail(const std::string& message) { return util::fail(message); }
  std::optional<std::vector<std::string>> NoList() { return std::nullopt; }
  util::Json Echo(const util::Json& v) { return v; }
  // Emits count events {t, i} named name from each of `threads` threads at once.
  int64_t Emit(const std::string& name, int64_t count, int64_t threads) {
    platform::WindowContextPtr c;
    {
      std::lock_guard lk(mu_);
      c = ctx_;
    }
    if (!c) return 0;
    std::vector<std::jthread> ts;
    for (int64_t t = 0; t < threads; ++t)
      ts.emplace_back([c, name, count, t] {
        for (int64_t i = 0; i < count; ++i) c->emit(name, util::Json{{"t", t}, {"i", i}});
      });
    ts.clear();
    return count * threads;
  }
  // A counter that only successful calls move, so tests can tell that a refused call never ran.
  int64_t Touch() { return ++touches_; }
  int64_t Touches() { return touches_.load(); }
  // Emits one event with this payload.
  bool EmitEvent(const std::string& name, const util::Json& payload) {
    platform::WindowContextPtr c;
    {
      std::lock_guard lk(mu_);
      c = ctx_;
    }
    if (!c) return false;
    c->emit(name, payload);
    return true;
  }
  // The App's calls so far: [{method, args}].
  util::Json Calls() { return standIns_ ? standIns_->calls() : util::Json::array(); }
  // The App's methods that a stand-in answers in this build.
  util::Json StandIns() { return standIns_ ? standIns_->names() : util::Json::array(); }
  void setStandIns(bridge::StandIns* s) { standIns_ = s; }

  platform::BoundObject binding() {
    using platform::bindMethod;
    return {"Test",
            {bindMethod("Sleep", this, &TestObject::Sleep), bindMethod("Fail", this, &TestObject::Fail),
             bindMethod("NoList", this, &TestObject::NoList), bindMethod("Echo", this, &TestObject::Echo),
             bindMethod("Emit", this, &TestObject::Emit), bindMethod("Touch", this, &TestObject::Touch),
             bindMethod("Touches", this, &TestObject::Touches), bindMethod("EmitEvent", this, &TestObject::EmitEvent),
             bindMethod("Calls", this, &TestObject::Calls), bindMethod("StandIns", this, &TestObject::StandIns)}};
  }

 private:
  std::mutex mu_;
  platform::WindowContextPtr ctx_;
  std::atomic<int64_t> touches_{0};
  bridge::StandIns* standIns_ = nullptr;
};

// The loopback host with the Test object bound after the program's own objects.
class BridgeHost : public platform::WindowHost {
 public:
  BridgeHost(platform::LoopbackHost& inner, TestObject& test, bridge::StandIns& standIns)
      : inner_(inner), test_(test), standIns_(standIns) {}
  util::Status run(const platform::WindowOptions& opts) override {
    platform::WindowOptions o = opts;
    standIns_.install(o.bind);
    o.bind.push_back(test_.binding());
    o.onStartup = [orig = opts.onStartup, this](const platform::WindowContextPtr& ctx) {
      test_.setContext(ctx);
      if (orig) orig(ctx);
    };
    return inner_.run(o);
  }
  bool drain(util::Duration d) override { return inner_.drain(d); }

 private:
  platform::LoopbackHost& inner_;
  TestObject& test_;
  bridge::StandIns& standIns_;
};

util::Json readJsonFile(const std::string& path, std::string& err) {
  auto text = util::readFile(path);
  if (!text) {
    err = path + ": " + text.error().message;
    return nullptr;
  }
  auto j = util::parseJson(*text);
  if (!j) {
    err = path + ": " + j.error().message;
    return nullptr;
  }
  return *j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fakeScript, engineRecord, standInFile, voiceFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fake-engine" && i + 1 < argc) fakeScript = argv[++i];
    else if (a == "--engine-record" && i + 1 < argc) engineRecord = argv[++i];
    else if (a == "--stand-ins" && i + 1 < argc) standInFile = argv[++i];
    else if (a == "--voice-session" && i + 1 < argc) voiceFile = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: solvaren-desktop-bridge [--fake-engine SCRIPT [--engine-record FILE]] [--stand-ins FILE] "
                   "[--voice-session FILE]\n");
      return 2;
    }
  }
  util::Json standInScript = util::Json::object(), voiceScript;
  std::string err;
  if (!standInFile.empty() && (standInScript = readJsonFile(standInFile, err)).is_null()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  if (!voiceFile.empty() && (voiceScript = readJsonFile(voiceFile, err)).is_null()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  app::VoiceFactory makeVoice;
  if (!voiceFile.empty()) {
    makeVoice = [script = fakes::VoiceScript::FromJson(voiceScript)](voice::LangFunc lang) {
      auto svc = std::make_shared<voice::Service>(voice::VoiceConfig{}, std::move(lang));
      svc->SetSessionFactory(fakes::ScriptedSessionFactory(svc, script));
      return svc;
    };
  }
  app::EngineFactory makeEngine;
  if (!fakeScript.empty()) {
    // Read now, so a bad script ends the program before the window opens.
    auto probe = fakes::FakeEngine::FromFile(fakeScript, nullptr);
    if (!probe) {
      std::fprintf(stderr, "%s\n", probe.error().message.c_str());
      return 2;
    }
    makeEngine = [fakeScript, engineRecord](const config::Config&, std::shared_ptr<agent::Observer> obs) {
      auto e = fakes::FakeEngine::FromFile(fakeScript, std::move(obs), engineRecord);
      return e ? std::shared_ptr<agent::Engine>(*e) : nullptr;
    };
  }
  // SIGINT and SIGTERM end the run the way POST /__shutdown does.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  platform::LoopbackHost loopback([](const std::string& url, const std::string& token) {
    std::printf("BRIDGE %s token=%s\n", url.c_str(), token.c_str());
    std::fflush(stdout);
  });
  std::jthread signals([&](std::stop_token st) {
    timespec tick{0, 200 * 1000 * 1000};
    while (!st.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        loopback.requestShutdown();
        return;
      }
    }
  });

  TestObject test;
  bridge::StandIns standIns(standInScript);
  test.setStandIns(&standIns);
  BridgeHost host(loopback, test, standIns);
  int rc = app::runDesktop(host, makeEngine, makeVoice);
  signals.request_stop();
  return rc;
}
