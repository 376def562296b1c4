/*
 * Serves the page, its method calls and its events over HTTP on 127.0.0.1. LoopbackHost::run sets
 * up the state, starts the server on its own thread and then blocks until a shutdown is requested.
 * Calls run on the pool, while events go through one numbered log that each stream reads with its
 * own cursor. The shutdown flags are guarded by mu and the event state by evMu, and no code here
 * holds both at once.
 */
#include "platform/window/loopback_host.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/window/bounded_server.h"
#include "platform/window/call_pool.h"
#include "platform/window/page_runtime.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::platform {

namespace {

constexpr const char* kRuntimePath = "/__runtime.js";
constexpr size_t kMaxLoggedEvents = 100000;
constexpr auto kStreamPoll = std::chrono::milliseconds(200);
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
// Events that come close behind a write wait this long for the next one, so that a burst reaches
// the page in a few large messages: the browser's cost is per message, not per event.
constexpr auto kBatchGap = std::chrono::milliseconds(4);
// Bounds one message, so that a long replay is handed to the page in several tasks.
constexpr size_t kMaxBatchEvents = 1000;
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr auto kShutdownWait = std::chrono::seconds(30);
// An open event stream, or a call waiting for its result, holds one of these threads the whole
// time.
constexpr size_t kServerThreads = 64;
constexpr size_t kMaxBody = 64 << 20;

std::string errorBody(const std::string& message) {
  return "{\"ok\":false,\"error\":" + util::jsonQuote(message) + "}";
}

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

// The events as server-sent events "batch" whose data is [[name, payload], ...] in emission order
// and whose id is the number of the last event in it, so a reconnecting stream resumes after it.
std::string formatBatches(const std::vector<PageEvent>& events) {
  std::string out;
  size_t k = 0;
  while (k < events.size()) {
    std::string data = "[";
    size_t n = 0;
    uint64_t last = 0;
    // The size is tested before an event is added, so the last event may carry a message past the
    // byte limit, and an event larger than the limit still goes out. 2500 small events make
    // messages of 1000, 1000 and 500.
    for (; k < events.size() && n < kMaxBatchEvents && (n == 0 || data.size() < kMaxBatchBytes); ++k, ++n) {
      const auto& e = events[k];
      if (n > 0) data += ',';
      data += '[';
      data += util::jsonQuote(e.name);
      data += ',';
      data += e.payload;
      data += ']';
      last = e.seq;
    }
    data += ']';
    out += "id: " + std::to_string(last) + "\nevent: batch\ndata: " + data + "\n\n";
  }
  return out;
}

}  // namespace

struct LoopbackHost::Impl {
  std::function<void(const std::string&, const std::string&)> onListening;
  std::atomic<util::Duration> headLimit{kHeadReadLimit};
  // Points at the caller's options, so they must outlive the handlers that read them.
  const WindowOptions* opts = nullptr;
  CallTable table;
  std::string token;
  int port = 0;
  WindowContextPtr wctx;

  // Shut-down handshake.
  std::mutex mu;
  std::condition_variable cv;
  bool shutdownRequested = false;
  bool shutdownDone = false;

  // The page events in emission order; the first stream replays what came before it.
  std::mutex evMu;
  std::condition_variable evCv;
  std::deque<PageEvent> log;
  // Keeps rising across runs: run clears the log but not this number.
  uint64_t nextSeq = 1;
  bool anySubscriber = false;
  bool accepting = false;
  bool stopping = false;

  // Declared last so that it is joined first: its tasks use the members above.
  CallPool pool;

  // The payload must already be JSON text, since formatBatches inserts it unquoted. Numbering and
  // appending under one lock, and dropping only from the front, keep the numbers in the log
  // consecutive, which handleEvents relies on.
  void emit(std::string_view name, std::string payload) {
    {
      std::lock_guard lk(evMu);
      if (!accepting) return;
      if (log.size() >= kMaxLoggedEvents) log.pop_front();
      log.push_back(PageEvent{nextSeq++, std::string(name), std::move(payload)});
    }
    evCv.notify_all();
  }

  std::string expectedHost() const { return "127.0.0.1:" + std::to_string(port); }

  // Host and Origin checks for every request; the token for every /__ request.
  bool allowed(const httplib::Request& req) const {
    if (req.get_header_value("Host") != expectedHost()) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + expectedHost()) return false;
    // The page loads the runtime with a script tag, which cannot send the token header, so that
    // path is exempt.
    if (req.path.rfind("/__", 0) == 0 && req.path != kRuntimePath) {
      std::string given = req.get_header_value("X-Bridge-Token");
      // A browser's EventSource cannot set request headers either, so the stream may carry its
      // token as a query parameter.
      if (given.empty() && req.path == "/__events") given = req.get_param_value("token");
      if (!tokenEquals(given, token)) return false;
    }
    return true;
  }

  void serveAsset(const httplib::Request& req, httplib::Response& res) {
    const Asset* a = opts && opts->assets ? opts->assets->find(req.path) : nullptr;
    if (!a) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::string body(a->data);
    if (a->path == "/index.html") {
      // The page runtime goes first so that the page's own scripts find window.desktop.
      std::string tag = std::string("<script src=\"") + kRuntimePath + "\"></script>";
      // The lower-cased copy lets the head tag match in either case, and its positions also hold
      // for body because ASCII lower-casing keeps the length. The 6 below is the length of that
      // tag; without it the script goes to the very start.
      std::string lower = util::asciiLower(body);
      auto pos = lower.find("<head>");
      if (pos == std::string::npos) body.insert(0, tag);
      else body.insert(pos + 6, tag);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Sent as is: the server would otherwise compress every script for each request (brotli at
    // its slowest setting), which takes seconds for the page's larger libraries.
    auto data = std::make_shared<std::string>(std::move(body));
    // The provider runs after this method has returned, so it shares ownership of the text through
    // data.
    res.set_content_provider(data->size(), std::string(a->contentType).c_str(),
                             [data](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(data->data() + offset, std::min(length, data->size() - offset));
                             });
  }

  // Works in two ways. With a call id it answers 202 at once and the result follows as a "__reply"
  // event; without one this server thread waits for the pool's result. A method that fails still
  // gets status 200 with "ok" false; 404 and 400 mean the call was never started.
  void handleCall(const httplib::Request& req, httplib::Response& res) {
    std::string target = req.matches[1];
    if (!table.find(target)) return answer(res, 404, errorBody("unknown method " + target));
    auto args = util::parseJson(req.body);
    if (!args) return answer(res, 400, errorBody("decoding arguments: " + args.error().message));
    std::string callId = req.get_header_value("X-Bridge-Call-Id");
    if (!callId.empty()) {
      pool.submit([this, target, callId, args = std::move(*args)] {
        auto r = table.call(target, args);
        std::string reply = "{\"id\":" + util::jsonQuote(callId) + ",";
        // A successful result is JSON text already and goes in as it is, while the error message
        // is plain text and needs quoting.
        reply += r ? "\"ok\":true,\"result\":" + *r + "}" : "\"ok\":false,\"error\":" + util::jsonQuote(r.error().message) + "}";
        emit("__reply", std::move(reply));
      });
      return answer(res, 202, "{\"ok\":true,\"pending\":true}");
    }
    auto prom = std::make_shared<std::promise<CallResult>>();
    auto fut = prom->get_future();
    // The promise is shared because std::function needs a copyable callable and std::promise can
    // only be moved.
    pool.submit([this, target, prom, args = std::move(*args)] { prom->set_value(table.call(target, args)); });
    auto r = fut.get();
    if (r) answer(res, 200, "{\"ok\":true,\"result\":" + *r + "}");
    else answer(res, 200, errorBody(r.error().message));
  }

  void handleEvents(const httplib::Request& req, httplib::Response& res) {
    // Both values live on the heap because the provider below outlives this call and updates them
    // each time it runs.
    auto cursor = std::make_shared<uint64_t>(0);
    auto lastWrite = std::make_shared<util::TimePoint>(util::SteadyClock::now());
    {
      std::lock_guard lk(evMu);
      std::string last = req.get_header_value("Last-Event-ID");
      // Last-Event-ID 41 resumes at event 42. Without an id, the first stream of a run starts at
      // the oldest event kept, and later ones see only new events.
      if (!last.empty()) *cursor = std::strtoull(last.c_str(), nullptr, 10) + 1;
      else if (!anySubscriber) *cursor = log.empty() ? nextSeq : log.front().seq;
      else *cursor = nextSeq;
      anySubscriber = true;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [this, cursor, lastWrite](size_t, httplib::DataSink& sink) {
      std::vector<PageEvent> batch;
      {
        std::unique_lock lk(evMu);
        // nextSeq is the number the next event will get, so it exceeds the cursor exactly when an
        // unsent event has been numbered.
        evCv.wait_for(lk, kStreamPoll, [&] { return stopping || (nextSeq > *cursor); });
        auto due = *lastWrite + kBatchGap;
        if (!stopping && nextSeq > *cursor && util::SteadyClock::now() < due) {
          // The lock is released for the pause so that emit can add to the burst; stopping is
          // tested again once it is retaken.
          lk.unlock();
          std::this_thread::sleep_until(due);
          lk.lock();
        }
        if (stopping) {
          sink.done();
          return true;
        }
        // The log holds consecutive numbers, so the first unsent event is found by its offset
        // rather than by a scan of everything kept (which made long streams quadratic).
        if (!log.empty()) {
          uint64_t first = log.front().seq;
          // With first 101 and cursor 105 the copy starts at offset 4. With cursor 50 it starts at
          // 0, as the events before 101 have been dropped.
          size_t from = *cursor > first ? static_cast<size_t>(*cursor - first) : 0;
          for (size_t k = from; k < log.size(); ++k) batch.push_back(log[k]);
        }
      }
      std::string out = formatBatches(batch);
      // This cursor serves the open stream only; a reconnecting one resumes from the id the
      // browser last received.
      if (!batch.empty()) *cursor = batch.back().seq + 1;
      auto now = util::SteadyClock::now();
      // A line starting with a colon is a comment in an event stream: it keeps the connection in
      // use without raising a page event or changing the last id.
      if (out.empty() && now - *lastWrite >= kStreamKeepAlive) out = ": ping\n\n";
      // Returning true with nothing written keeps the stream open, and the server calls the
      // provider again.
      if (out.empty()) return true;
      *lastWrite = now;
      return sink.write(out.data(), out.size());
    });
  }

  // Wakes run and holds the answer back until onShutdown has finished there, so the page learns
  // when the shutdown work is done. After kShutdownWait it answers regardless.
  void handleShutdown(httplib::Response& res) {
    std::unique_lock lk(mu);
    shutdownRequested = true;
    cv.notify_all();
    cv.wait_for(lk, kShutdownWait, [&] { return shutdownDone; });
    answer(res, 200, "{\"ok\":true,\"result\":null}");
  }
};

namespace {

// Lets callbacks emit events without keeping the host alive. Impl owns this context through wctx,
// so a strong pointer back would form a cycle; once the host is gone, emit does nothing.
class LoopbackWindowContext : public WindowContext {
 public:
  LoopbackWindowContext(std::weak_ptr<LoopbackHost::Impl> impl, util::Context ctx)
      : impl_(std::move(impl)), ctx_(std::move(ctx)) {}
  void emit(std::string_view name, const util::Json& payload) override {
    if (auto i = impl_.lock()) i->emit(name, util::dumpJson(payload));
  }
  const util::Context& done() const override { return ctx_; }

 private:
  std::weak_ptr<LoopbackHost::Impl> impl_;
  util::Context ctx_;
};

}  // namespace

LoopbackHost::LoopbackHost(std::function<void(const std::string&, const std::string&)> onListening)
    : impl(std::make_shared<Impl>()) {
  impl->onListening = std::move(onListening);
}

LoopbackHost::~LoopbackHost() = default;

// Only sets the flag and wakes run, which does the shutdown work on its own thread. It does not
// wait for the end.
void LoopbackHost::requestShutdown() {
  {
    std::lock_guard lk(impl->mu);
    impl->shutdownRequested = true;
  }
  impl->cv.notify_all();
}

bool LoopbackHost::drain(util::Duration d) { return impl->pool.drain(d); }

void LoopbackHost::setHeadReadLimit(util::Duration d) { impl->headLimit.store(d); }

util::Status LoopbackHost::run(const WindowOptions& opts) {
  Impl& I = *impl;
  I.opts = &opts;
  I.table = CallTable(opts.bind);
  I.token = util::randomHex(16);
  {
    std::lock_guard lk(I.mu);
    I.shutdownDone = false;
  }

  BoundedServer svr;
  svr.setHeadReadLimit(I.headLimit.load());
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // An idle connection gives its server thread back after one second.
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);  // small answers must not wait for delayed acknowledgements
  svr.set_payload_max_length(kMaxBody);
  // Runs before routing, so assets and bridge paths alike pass through allowed.
  svr.set_pre_routing_handler([&I](const httplib::Request& req, httplib::Response& res) {
    if (I.allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    answer(res, 403, errorBody("forbidden"));
    return httplib::Server::HandlerResponse::Handled;
  });
  std::string runtime = bridgeRuntimeScript(I.table.methodNames());
  svr.Get(kRuntimePath, [runtime](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(runtime, "text/javascript; charset=utf-8");
  });
  svr.Post(R"(/__call/([A-Za-z0-9_.]+))",
           [&I](const httplib::Request& req, httplib::Response& res) { I.handleCall(req, res); });
  svr.Get("/__events", [&I](const httplib::Request& req, httplib::Response& res) { I.handleEvents(req, res); });
  svr.Post("/__ready", [&I](const httplib::Request&, httplib::Response& res) {
    // Running the callback on the pool lets the request be answered without waiting for it. The
    // task holds its own copy of the callback.
    if (I.opts && I.opts->onDomReady) I.pool.submit([&I, cb = I.opts->onDomReady] { cb(I.wctx); });
    answer(res, 200, "{\"ok\":true,\"result\":null}");
  });
  svr.Post("/__shutdown", [&I](const httplib::Request&, httplib::Response& res) { I.handleShutdown(res); });
  // The lookahead keeps every path starting with /__ away from the asset lookup.
  svr.Get(R"(/(?!__).*)", [&I](const httplib::Request& req, httplib::Response& res) { I.serveAsset(req, res); });

  // The port is known before the listener thread starts, so handlers compare Host against its
  // final value.
  I.port = svr.bind_to_any_port("127.0.0.1");
  if (I.port <= 0) return util::fail("cannot listen on 127.0.0.1");

  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  I.wctx = std::make_shared<LoopbackWindowContext>(impl, ctx);
  {
    // Events are accepted before onStartup runs, so what it emits is logged for the first stream
    // to replay.
    std::lock_guard lk(I.evMu);
    I.accepting = true;
    I.stopping = false;
    I.anySubscriber = false;
    I.log.clear();
  }
  if (opts.onStartup) opts.onStartup(I.wctx);

  std::jthread listener([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (I.onListening) I.onListening("http://" + I.expectedHost() + "/", I.token);

  {
    std::unique_lock lk(I.mu);
    // A request made before this point is not lost, because the flag is cleared only at the end of
    // run.
    I.cv.wait(lk, [&] { return I.shutdownRequested; });
  }
  // The server still runs and events are still accepted here, so the callback can reach the page;
  // the context is cancelled only afterwards.
  if (opts.onShutdown) opts.onShutdown(I.wctx);
  cancel();
  {
    std::lock_guard lk(I.mu);
    I.shutdownDone = true;
  }
  I.cv.notify_all();
  {
    // Streams must be told to end before the listener is joined, since it waits for the server's
    // threads. From here on emit drops events, including replies of calls still running.
    std::lock_guard lk(I.evMu);
    I.stopping = true;
    I.accepting = false;
  }
  I.evCv.notify_all();
  svr.stop();
  listener.join();
  {
    std::lock_guard lk(I.mu);
    I.shutdownRequested = false;
  }
  // Cleared only after the join, when no handler can still be reading the options.
  I.opts = nullptr;
  return util::ok();
}

}  // namespace solvaren::platform
