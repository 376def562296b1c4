// solvaren-desktop-bridge: the desktop program's start-up with the loopback host instead of the
// window, for page tests in a browser. Prints "BRIDGE http://127.0.0.1:<port>/ token=<hex>" when
// it accepts connections and runs until POST /__shutdown, SIGINT or SIGTERM.
// Besides the App it binds a "Test" object whose methods let tests exercise the shell itself
// (slow calls, failures, absent lists, event bursts from several threads).
//   --fake-engine SCRIPT   runs the window with the scripted engine of tests/fakes/fake_engine
//   --engine-record FILE   where that engine appends what the window asked of it (JSON lines)
//   --stand-ins FILE       the script of the stand-in settings methods (stand_ins.h); the
//                          stand-ins are there without it too
//   --voice-session FILE   attaches a voice service whose sessions play this script
//                          (tests/fakes/scripted_voice); it needs a configured key, like voice
//   --fake-method NAME     binds App.NAME (in place of the program's own, when it has one) as a
//                          stand-in that the test scripts through Test.SetFake and reads back
//                          through Test.FakeCalls (repeat the option for several names)
//   --watch-method NAME    keeps App.NAME and records its calls for Test.FakeCalls
//   --system-office        lets the office runtime be the system's office suite, as the program
//                          does; without it only a downloaded runtime counts, so the page's
//                          install flow is the same on every machine
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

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

// Stand-ins for App methods. A spec says what a call answers:
//   {"result": value} | {"error": "text"} | {"fetch": "http://127.0.0.1:port/path"} (the body as
//   text; "download: HTTP <status>" otherwise), with an optional "delay_ms" before answering and
//   "by_arg": {first argument: spec} for answers that depend on the first argument.
// Without a spec a call answers null. Every call is recorded with its arguments. A call of
// SetX also makes the stand-in GetX (when there is one) answer the value it was given.
class FakeMethods {
 public:
  void setSpec(const std::string& name, const util::Json& spec) {
    std::lock_guard lk(mu_);
    specs_[name] = spec;
  }
  util::Json calls(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = calls_.find(name);
    return it == calls_.end() ? util::Json::array() : it->second;
  }

  platform::BoundMethod method(const std::string& name) {
    return platform::BoundMethod{name, [this, name](const util::Json& args) { return call(name, args); }};
  }
  // The program's own method, its calls recorded.
  platform::BoundMethod watched(platform::BoundMethod real) {
    auto inner = real.call;
    auto name = real.name;
    real.call = [this, name, inner](const util::Json& args) {
      record(name, args);
      return inner(args);
    };
    return real;
  }

 private:
  void record(const std::string& name, const util::Json& args) {
    std::lock_guard lk(mu_);
    auto& list = calls_[name];
    if (!list.is_array()) list = util::Json::array();
    list.push_back(args);
  }

  platform::CallResult call(const std::string& name, const util::Json& args) {
    util::Json spec;
    {
      std::lock_guard lk(mu_);
      auto& list = calls_[name];
      if (!list.is_array()) list = util::Json::array();
      list.push_back(args);
      if (auto it = specs_.find(name); it != specs_.end()) spec = it->second;
      if (name.starts_with("Set") && args.is_array() && args.size() == 1)
        specs_["Get" + name.substr(3)] = util::Json{{"result", args[0]}};
    }
    if (spec.is_object() && spec.contains("by_arg") && args.is_array() && !args.empty() && args[0].is_string()) {
      const auto& by = spec["by_arg"];
      auto key = args[0].get<std::string>();
      spec = by.contains(key) ? by[key] : util::Json();
    }
    if (!spec.is_object()) return std::string("null");
    if (auto d = spec.find("delay_ms"); d != spec.end() && d->is_number_integer())
      std::this_thread::sleep_for(std::chrono::milliseconds(d->get<int64_t>()));
    if (auto e = spec.find("error"); e != spec.end() && e->is_string()) return util::fail(e->get<std::string>());
    if (auto f = spec.find("fetch"); f != spec.end() && f->is_string()) return fetch(f->get<std::string>());
    if (auto r = spec.find("result"); r != spec.end()) return util::dumpJson(*r);
    return std::string("null");
  }

  static platform::CallResult fetch(const std::string& url) {
    // Loopback only: "http://127.0.0.1:<port>/path".
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return util::fail("download: not a loopback address: " + url);
    auto slash = url.find('/', prefix.size());
    if (slash == std::string::npos) return util::fail("download: no path: " + url);
    int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get(url.substr(slash));
    if (!res) return util::fail("download: " + httplib::to_string(res.error()));
    if (res->status != 200) return util::failf("download: HTTP {}", res->status);
    return util::dumpJson(util::Json(res->body));
  }

  std::mutex mu_;
  std::map<std::string, util::Json> specs_;
  std::map<std::string, util::Json> calls_;
};

// Methods of the "Test" object.
class TestObject {
 public:
  explicit TestObject(FakeMethods& fakes) : fakes_(fakes) {}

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
  void SetFake(const std::string& name, const util::Json& spec) { fakes_.setSpec(name, spec); }
  util::Json FakeCalls(const std::string& name) { return fakes_.calls(name); }

  platform::BoundObject binding() {
    using platform::bindMethod;
    return {"Test",
            {bindMethod("Sleep", this, &TestObject::Sleep), bindMethod("Fail", this, &TestObject::Fail),
             bindMethod("NoList", this, &TestObject::NoList), bindMethod("Echo", this, &TestObject::Echo),
             bindMethod("Emit", this, &TestObject::Emit), bindMethod("Touch", this, &TestObject::Touch),
             bindMethod("Touches", this, &TestObject::Touches), bindMethod("EmitEvent", this, &TestObject::EmitEvent),
             bindMethod("Calls", this, &TestObject::Calls), bindMethod("StandIns", this, &TestObject::StandIns),
             bindMethod("SetFake", this, &TestObject::SetFake), bindMethod("FakeCalls", this, &TestObject::FakeCalls)}};
  }

 private:
  FakeMethods& fakes_;
  std::mutex mu_;
  platform::WindowContextPtr ctx_;
  std::atomic<int64_t> touches_{0};
  bridge::StandIns* standIns_ = nullptr;
};

// The loopback host with the Test object bound after the program's own objects, and the
// stand-ins in place of (or beside) the App's methods of the same names.
class BridgeHost : public platform::WindowHost {
 public:
  BridgeHost(platform::LoopbackHost& inner, TestObject& test, bridge::StandIns& standIns, FakeMethods& fakes,
             std::vector<std::string> fakeNames, std::vector<std::string> watchNames)
      : inner_(inner),
        test_(test),
        standIns_(standIns),
        fakes_(fakes),
        fakeNames_(std::move(fakeNames)),
        watchNames_(std::move(watchNames)) {}
  util::Status run(const platform::WindowOptions& opts) override {
    platform::WindowOptions o = opts;
    standIns_.install(o.bind);
    for (auto& obj : o.bind) {
      if (obj.name != "App") continue;
      for (auto& m : obj.methods)
        if (std::find(watchNames_.begin(), watchNames_.end(), m.name) != watchNames_.end()) m = fakes_.watched(m);
      for (const auto& n : fakeNames_) {
        std::erase_if(obj.methods, [&](const platform::BoundMethod& m) { return m.name == n; });
        obj.methods.push_back(fakes_.method(n));
      }
    }
    o.bind.push_back(test_.binding());
    o.onStartup = [orig = opts.onStartup, this](const platform::WindowContextPtr& ctx) {
      test_.setContext(ctx);
      if (orig) orig(ctx);
    };
    return inner_.run(o);
  }
  bool drain(util::Duration d) override { return inner_.drain(d); }
  int endSignal() const override { return inner_.endSignal(); }

 private:
  platform::LoopbackHost& inner_;
  TestObject& test_;
  bridge::StandIns& standIns_;
  FakeMethods& fakes_;
  std::vector<std::string> fakeNames_;
  std::vector<std::string> watchNames_;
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
  std::vector<std::string> fakeNames, watchNames;
  bool systemOffice = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fake-engine" && i + 1 < argc) fakeScript = argv[++i];
    else if (a == "--engine-record" && i + 1 < argc) engineRecord = argv[++i];
    else if (a == "--stand-ins" && i + 1 < argc) standInFile = argv[++i];
    else if (a == "--voice-session" && i + 1 < argc) voiceFile = argv[++i];
    else if (a == "--fake-method" && i + 1 < argc) fakeNames.push_back(argv[++i]);
    else if (a == "--watch-method" && i + 1 < argc) watchNames.push_back(argv[++i]);
    else if (a == "--system-office") systemOffice = true;
    else {
      std::fprintf(stderr,
                   "usage: solvaren-desktop-bridge [--fake-engine SCRIPT [--engine-record FILE]] [--stand-ins FILE] "
                   "[--voice-session FILE] [--fake-method NAME]... [--watch-method NAME]... [--system-office]\n");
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

  FakeMethods fakes;
  TestObject test(fakes);
  bridge::StandIns standIns(standInScript);
  test.setStandIns(&standIns);
  BridgeHost host(loopback, test, standIns, fakes, fakeNames, watchNames);
  int rc = app::runDesktop(host, makeEngine, makeVoice, systemOffice);
  signals.request_stop();
  return rc;
}
