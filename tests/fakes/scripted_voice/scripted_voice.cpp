/*
 * Runs a scripted voice session across two threads. Run publishes the opening events and then
 * blocks on a condition variable; Finish sets a flag, or the run's context ends, and either one
 * wakes it to publish the closing events and end the context that Done hands out. The factory
 * captures the script and a weak service pointer by value, so each session it makes gets its own
 * copy and stamps its events with its own generation number.
 */
#include "fakes/scripted_voice/scripted_voice.h"

#include <condition_variable>
#include <mutex>

namespace solvaren::fakes {

namespace {

class ScriptedSession : public voice::SessionRunner {
 public:
  ScriptedSession(std::weak_ptr<voice::Service> s, int64_t g, VoiceScript sc) : svc(std::move(s)), gen(g), script(std::move(sc)) {
    auto [c, cancel] = util::Context::withCancel(util::Context::background());
    // Derived from the background context, not from Run's, so cancelling the run does not end Done
    // before Cancelled has been published.
    doneCtx = c;
    markDone = cancel;
  }

  util::Context Done() override { return doneCtx; }

  void Finish() override {
    {
      std::lock_guard lk(mu);
      finishing = true;
    }
    cv.notify_all();
  }

  util::Status Run(const util::Context& ctx) override {
    publish(voice::EventKind::Listening, "");
    publish(voice::EventKind::SpeechStarted, "");
    for (const auto& p : script.partials) publish(voice::EventKind::PartialTranscript, p);
    auto guard = ctx.onDone([this] {
      { std::lock_guard lk(mu); }  // a waiter between its check and its wait still hears this
      cv.notify_all();
    });
    bool finished = false;
    {
      std::unique_lock lk(mu);
      // The predicate is checked before sleeping, so a Finish that came before Run reached this
      // point is not lost.
      cv.wait(lk, [&] { return finishing || ctx.done(); });
      // Cancellation wins when both have happened by the time the wait returns.
      finished = finishing && !ctx.done();
    }
    ctx.removeOnDone(guard);
    if (finished) {
      publish(voice::EventKind::SpeechEnded, "");
      publish(voice::EventKind::FinalCommitted, script.final);
    } else {
      publish(voice::EventKind::Cancelled, "");
    }
    // Comes after the last publish, so whoever waits on Done finds the closing events already
    // sent.
    markDone();
    return util::ok();
  }

 private:
  void publish(voice::EventKind k, const std::string& text) {
    auto s = svc.lock();
    // Once the service is gone there is no bus left, and the event is dropped.
    if (!s) return;
    voice::Event e;
    e.Kind = k;
    e.Gen = gen;
    e.Text = text;
    s->Events().Publish(std::move(e));
  }

  std::weak_ptr<voice::Service> svc;
  int64_t gen;
  VoiceScript script;
  util::Context doneCtx;
  std::function<void()> markDone;
  std::mutex mu;
  std::condition_variable cv;
  bool finishing = false;
};

}  // namespace

VoiceScript VoiceScript::FromJson(const util::Json& j) {
  VoiceScript s;
  if (!j.is_object()) return s;
  if (auto it = j.find("partials"); it != j.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) s.partials.push_back(p.get<std::string>());
  if (auto it = j.find("final"); it != j.end() && it->is_string()) s.final = it->get<std::string>();
  if (auto it = j.find("fail"); it != j.end() && it->is_string()) s.fail = it->get<std::string>();
  return s;
}

voice::SessionFactory ScriptedSessionFactory(const std::shared_ptr<voice::Service>& svc, VoiceScript script) {
  std::weak_ptr<voice::Service> weak = svc;
  return [weak, script](const util::Context&, int64_t gen,
                        const std::string&) -> util::Result<std::shared_ptr<voice::SessionRunner>> {
    if (!script.fail.empty()) return util::fail(script.fail);
    return std::make_shared<ScriptedSession>(weak, gen, script);
  };
}

}  // namespace solvaren::fakes
