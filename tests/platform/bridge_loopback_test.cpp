// The loopback host over real HTTP on 127.0.0.1: the checks it makes before any method runs, the
// call protocol, the event stream and its batches, the page files and the shut-down handshake.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/window/binding.h"
#include "platform/window/loopback_host.h"
#include "util/http.h"
#include "util/json.h"
#include "util/strings.h"

namespace solvaren::platform {
namespace {

// Drives a running LoopbackHost over HTTP and raw sockets, with a thread of its own for the host
// and the test body as its client. The host's callback hands over the URL and token, and the
// fixture waits for that before a test starts. Calls go in as POSTs to methods bound on Probe,
// whose counter shows whether a request reached one; events go out through the window context and
// come back through EventStream. A test that joins the host's thread itself must put another
// thread in its place for TearDown to join. The slow-client test builds its own host, because its
// limit is set before run().
struct Probe {
  std::atomic<int> touches{0};
  int64_t Touch() { return ++touches; }
  util::Status Fail(const std::string& m) { return util::fail(m); }
};

// A client of the event stream: the messages as sent and the events unpacked from their batches.
struct EventStream {
  struct Message {
    std::string id, event, data;
  };
  struct Event {
    std::string name;
    util::Json payload;
  };

  EventStream(const std::string& url, const std::string& token, std::string lastEventId = "")
      : url(url), token(token), lastEventId(std::move(lastEventId)) {}
  ~EventStream() {
    if (resp) resp->close();
  }

  bool open() {
    util::HttpRequest r;
    // The host's url ends in a slash, so the path is added without one. The stream carries its
    // token in the query, while calls send it in a header.
    r.url = url + "__events?token=" + token;
    if (!lastEventId.empty()) r.headers = {{"Last-Event-ID", lastEventId}};
    auto o = util::httpOpen(ctx, r);
    if (!o) {
      error = o.error().message;
      return false;
    }
    resp = std::move(*o);
    return true;
  }

  // Reads until done() holds; false when the stream fails or ends, or after 10 s.
  bool readUntil(const std::function<bool()>& done) {
    // The condition is tested before each read, so one that already holds returns without waiting.
    // It is not tested between the events of a piece, so more events than asked for may have been
    // unpacked on return.
    while (!done()) {
      auto piece = resp->read(ctx);
      // A failed read has no result at all; an ended stream gives a result holding no piece. The
      // two need different error texts.
      if (!piece || !piece->has_value()) {
        error = piece ? "the stream ended" : piece.error().message;
        return false;
      }
      raw += **piece;
      // raw keeps the whole stream for failure texts and exact checks, while buf keeps only what
      // is not yet a full message.
      buf += **piece;
      // A piece may stop in mid-message or hold several. With "id: 1\nev" nothing is taken until
      // later pieces bring the blank line, and then end + 2 characters go, blank line included.
      for (auto end = buf.find("\n\n"); end != std::string::npos; end = buf.find("\n\n")) {
        std::string block = buf.substr(0, end);
        buf.erase(0, end + 2);
        Message m;
        for (const auto& line : util::split(block, "\n")) {
          // rfind with position 0 matches only at the start of the line, so the same text inside a
          // payload is not taken for a field.
          if (line.rfind("id: ", 0) == 0) m.id = line.substr(4);
          else if (line.rfind("event: ", 0) == 0) m.event = line.substr(7);
          else if (line.rfind("data: ", 0) == 0) m.data = line.substr(6);
        }
        if (m.event.empty()) continue;  // a keep-alive comment
        auto batch = util::parseJson(m.data);
        if (!batch || !batch->is_array()) {
          error = "data is not a JSON array: " + m.data;
          return false;
        }
        // Each element is a pair of name and payload: [["seq",0],["seq",1]] becomes two events
        // from one message.
        for (const auto& e : *batch) events.push_back({e.at(0).get<std::string>(), e.at(1)});
        messages.push_back(std::move(m));
      }
    }
    return true;
  }

  size_t count(const std::string& name) const {
    return std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
  }

  std::string url, token, lastEventId;
  // The ten seconds run from the construction of the stream and are shared by open() and each
  // readUntil() on it. ctx is initialised from this pair, so it must stay declared after it.
  std::pair<util::Context, std::function<void()>> timeout =
      util::Context::withTimeout(util::Context::background(), std::chrono::seconds(10));
  util::Context ctx = timeout.first;
  std::unique_ptr<util::HttpResponse> resp;
  std::vector<Message> messages;
  std::vector<Event> events;
  std::string raw, buf, error;
};

// A plain TCP connection to the host, for requests no HTTP client would send.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into a false return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// What arrives until the peer closes, `until` occurs in it, or 20 s pass.
std::string readSome(int fd, const std::string& until) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && got.find(until) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The short poll brings the loop back to its deadline every 200 ms even when the peer stays
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class BridgeLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assets = AssetSet({{"/index.html", "text/html; charset=utf-8", "<html><HEAD><title>t</title></HEAD><body></body></html>"},
                       {"/app.js", "text/javascript; charset=utf-8", "console.log(1);"}});
    opts.assets = &assets;
    // The host gets pointers to assets and probe, so both must outlive the run; TearDown joins the
    // thread before the members are destroyed.
    opts.bind = {{"App", {bindMethod("Touch", &probe, &Probe::Touch), bindMethod("Fail", &probe, &Probe::Fail)}}};
    opts.onStartup = [this](const WindowContextPtr& c) {
      ctx = c;
      // This event takes number 1, which the ids expected further down count on.
      c->emit("early", util::Json{{"n", 1}});  // before any page is there
    };
    opts.onDomReady = [this](const WindowContextPtr&) { domReady = true; };
    opts.onShutdown = [this](const WindowContextPtr& c) {
      c->emit("late", nullptr);
      shutdownRan = true;
    };
    // The callback writes url and token before it sets the promise, and SetUp waits on the future,
    // so the test thread can read both without a lock.
    std::promise<void> listening;
    host = std::make_unique<LoopbackHost>([&](const std::string& u, const std::string& t) {
      url = u;
      token = t;
      listening.set_value();
    });
    runner = std::jthread([this] { runResult = host->run(opts); });
    ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  void TearDown() override {
    // The stop request must come first, or the join would wait for a run() that nobody has told to
    // end.
    host->requestShutdown();
    runner.join();
  }

  // A refusal such as 403 is still a result with a status; only a failed exchange gives an error.
  // The path's leading slash is dropped because url already ends in one.
  util::Result<util::HttpResult> post(const std::string& path, const std::string& body,
                                      util::HttpHeaders headers = {}) {
    util::HttpRequest r;
    r.method = "POST";
    r.url = url + path.substr(1);
    r.body = body;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    return util::httpDo(util::Context::background(), r);
  }
  util::HttpHeaders withToken() { return {{"X-Bridge-Token", token}, {"Content-Type", "application/json"}}; }
  int port() { return std::stoi(url.substr(url.rfind(':') + 1)); }

  Probe probe;
  AssetSet assets;
  WindowOptions opts;
  WindowContextPtr ctx;
  // Atomic, since the host's callbacks set them while the test thread reads them.
  std::atomic<bool> domReady{false}, shutdownRan{false};
  std::unique_ptr<LoopbackHost> host;
  std::jthread runner;
  // Written by the runner thread without a lock, so read it only after joining that thread.
  util::Status runResult;
  std::string url, token;
};

TEST_F(BridgeLoopbackTest, RefusesForeignOrUnauthenticatedRequestsBeforeAnyMethod) {
  // Hides the fixture's host inside this test; here it is the address and port the page's own
  // origin would have.
  std::string host = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string what;
    util::HttpHeaders headers;
  };
  // The first three cases vary the token. The others send the right one and change only Origin or
  // Host, so their refusal cannot come from the token.
  for (const auto& c : std::vector<Case>{
           {"no token", {}},
           {"wrong token", {{"X-Bridge-Token", std::string(token.size(), '0')}}},
           {"token prefix", {{"X-Bridge-Token", token.substr(0, 8)}}},
           {"foreign origin", {{"X-Bridge-Token", token}, {"Origin", "http://evil.example"}}},
           {"origin of another port", {{"X-Bridge-Token", token}, {"Origin", "http://127.0.0.1:1"}}},
           {"foreign host", {{"X-Bridge-Token", token}, {"Host", "evil.example"}}},
           {"host by name", {{"X-Bridge-Token", token}, {"Host", "localhost:" + std::to_string(port())}}},
       }) {
    auto r = post("/__call/Touch", "[]", c.headers);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
    // The body is the same for each case, so the answer does not tell which check refused.
    EXPECT_EQ(r->body, R"({"ok":false,"error":"forbidden"})") << c.what;
  }
  EXPECT_EQ(post("/__shutdown", "", {})->status, 403);
  EXPECT_FALSE(shutdownRan);
  EXPECT_EQ(probe.touches, 0);

  // The right token with the matching origin passes, and result 1 shows this is the first call to
  // reach the method.
  auto ok = post("/__call/Touch", "[]", {{"X-Bridge-Token", token}, {"Origin", "http://" + host}});
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true,"result":1})");
}

TEST_F(BridgeLoopbackTest, CallsAnswerResultsAndErrors) {
  EXPECT_EQ(post("/__call/Fail", R"(["no \"luck\""])", withToken())->body, R"({"ok":false,"error":"no \"luck\""})");
  EXPECT_EQ(post("/__call/App.Touch", "[]", withToken())->body, R"({"ok":true,"result":1})");
  auto bad = post("/__call/Touch", "[1]", withToken());
  EXPECT_EQ(bad->body, R"({"ok":false,"error":"Touch: want 0 arguments, got 1"})");
  EXPECT_EQ(post("/__call/Touch", "[", withToken())->status, 400);
  EXPECT_EQ(post("/__call/Nope", "[]", withToken())->status, 404);
  // Only App.Touch ran: the surplus argument and the broken JSON were both refused before the
  // method.
  EXPECT_EQ(probe.touches, 1);
}

TEST_F(BridgeLoopbackTest, EventStreamReplaysForTheFirstPageThenFollowsInOrder) {
  EventStream es(url, token);
  ASSERT_TRUE(es.open()) << es.error;
  EXPECT_EQ(es.resp->status(), 200);
  EXPECT_EQ(es.resp->header("Content-Type").rfind("text/event-stream", 0), 0u);

  // A call id changes the protocol: the POST is answered 202 at once, and the result follows on
  // the stream as a __reply event carrying that id.
  ASSERT_EQ(post("/__call/Touch", "[]", [&] {
              auto h = withToken();
              h.emplace_back("X-Bridge-Call-Id", "c:1");
              return h;
            }())->status,
            202);
  for (int i = 0; i < 50; ++i) ctx->emit("seq", i);

  // The reply comes from a worker, so it may land anywhere among the events.
  ASSERT_TRUE(es.readUntil([&] { return es.count("seq") == 50 && es.count("__reply") == 1; })) << es.error << es.raw;
  ASSERT_FALSE(es.events.empty());
  EXPECT_EQ(es.events.front().name, "early") << "the replayed event comes first";
  EXPECT_EQ(es.events.front().payload, (util::Json{{"n", 1}}));
  std::vector<util::Json> seq;
  for (const auto& e : es.events) {
    if (e.name == "seq") seq.push_back(e.payload);
    if (e.name == "__reply") {
      EXPECT_EQ(e.payload, util::Json::parse(R"({"id":"c:1","ok":true,"result":1})"));
    }
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seq[i], i) << "event " << i << " out of order";
  for (const auto& m : es.messages) EXPECT_EQ(m.event, "batch") << es.raw;
}

TEST_F(BridgeLoopbackTest, BurstsFromSeveralThreadsArriveWholeAndInOrderAcrossBatches) {
  EventStream es(url, token);
  ASSERT_TRUE(es.open()) << es.error;
  constexpr int kThreads = 4, kEach = 2500;
  {
    // Leaving this block joins the emitters, which is what puts "last" after all 10,000 of their
    // events.
    std::vector<std::jthread> emitters;
    for (int t = 0; t < kThreads; ++t)
      emitters.emplace_back([&, t] {
        // Two threads share each name, so the payload carries the thread number to tell their
        // sequences apart.
        for (int i = 0; i < kEach; ++i) ctx->emit(t % 2 ? "odd" : "even", util::Json{{"t", t}, {"i", i}});
      });
  }
  ctx->emit("last", nullptr);  // after every burst event, so nothing may follow it
  ASSERT_TRUE(es.readUntil([&] { return es.count("last") == 1; })) << es.error;

  // next[t] is the number expected from thread t. Threads may interleave freely, but after 0 and 1
  // from one thread a 3 fails, because 2 was due.
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const auto& e : es.events) {
    if (e.name == "early") continue;
    if (e.name == "last") break;
    ASSERT_TRUE(e.name == "even" || e.name == "odd") << e.name;
    int t = e.payload["t"].get<int>();
    EXPECT_EQ(e.name, t % 2 ? "odd" : "even");
    ASSERT_EQ(e.payload["i"].get<int>(), next[t]) << "thread " << t << ": lost, repeated or reordered event";
    ++next[t];
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kEach);
  EXPECT_EQ(es.events.back().name, "last");
  // Ids must grow strictly but may skip numbers, as a batch of several events carries one id.
  uint64_t prev = 0;
  for (const auto& m : es.messages) {
    EXPECT_EQ(m.event, "batch");
    uint64_t id = std::stoull(m.id);
    EXPECT_GT(id, prev) << "message ids grow";
    prev = id;
  }
}

TEST_F(BridgeLoopbackTest, AReplayIsSentInSeveralBoundedBatches) {
  // Emitted before any stream is open, so the whole run is backlog for the replay.
  for (int i = 0; i < 2500; ++i) ctx->emit("seq", i);
  EventStream es(url, token);
  ASSERT_TRUE(es.open()) << es.error;
  ASSERT_TRUE(es.readUntil([&] { return es.count("seq") == 2500; })) << es.error;
  ASSERT_EQ(es.events.size(), 2501u);
  EXPECT_EQ(es.events.front().name, "early");
  // The offset of one steps over "early", which also makes the total 2501.
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(es.events[i + 1].payload, i);
  // Several events per message, but not the whole backlog in one.
  EXPECT_GE(es.messages.size(), 2u);
  // At most ten messages for 2501 events means about 250 or more in each on average.
  EXPECT_LE(es.messages.size(), 10u);
  EXPECT_EQ(es.messages.back().id, std::to_string(2501)) << "a message's id is its last event's number";
}

TEST_F(BridgeLoopbackTest, ALoneEventArrivesAsABatchOfOne) {
  EventStream es(url, token);
  ASSERT_TRUE(es.open()) << es.error;
  // Takes the replayed event first, so that the next one cannot share its batch.
  ASSERT_TRUE(es.readUntil([&] { return es.count("early") == 1; })) << es.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stream is idle again
  ctx->emit("say \"hi\"", util::Json{{"text", "two\nlines"}});
  ASSERT_TRUE(es.readUntil([&] { return es.events.size() == 2; })) << es.error;
  // Checks the raw text, which the parsed events would hide. The payload's newline must travel
  // escaped, since a real one would end the data line.
  EXPECT_NE(es.raw.find("id: 2\nevent: batch\ndata: [[\"say \\\"hi\\\"\",{\"text\":\"two\\nlines\"}]]\n\n"),
            std::string::npos)
      << es.raw;
  EXPECT_EQ(es.events.back().name, "say \"hi\"");
  EXPECT_EQ(es.events.back().payload["text"], "two\nlines");
}

TEST_F(BridgeLoopbackTest, AReconnectingStreamResumesAfterTheLastBatchItGot) {
  std::string lastId;
  {
    EventStream es(url, token);
    ASSERT_TRUE(es.open()) << es.error;
    for (int i = 0; i < 300; ++i) ctx->emit("seq", i);
    ASSERT_TRUE(es.readUntil([&] { return es.count("seq") == 300; })) << es.error;
    // With "early" as 1 and the 300 events after it, this id is 301. The stream closes at the end
    // of the block, so the next events are emitted with no client connected.
    lastId = es.messages.back().id;
  }
  for (int i = 300; i < 600; ++i) ctx->emit("seq", i);
  EventStream again(url, token, lastId);
  ASSERT_TRUE(again.open()) << again.error;
  ASSERT_TRUE(again.readUntil([&] { return again.count("seq") >= 300; })) << again.error;
  // Resuming after 301 starts at number 302, whose payload is 300; "early" is not replayed.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(again.events[i].payload, 300 + i) << "nothing repeated, nothing lost";
  EXPECT_EQ(again.events.size(), 300u);
}

TEST_F(BridgeLoopbackTest, ServesThePageWithItsRuntime) {
  util::HttpRequest r;
  // No token is sent here: page files are served without one, unlike calls.
  r.url = url;
  auto page = util::httpDo(util::Context::background(), r);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  // The script goes directly after the head tag, before the page's own content, and the tag is
  // found despite its capitals.
  EXPECT_EQ(page->body,
            "<html><HEAD><script src=\"/__runtime.js\"></script><title>t</title></HEAD><body></body></html>");
  r.url = url + "__runtime.js";
  auto rt = util::httpDo(util::Context::background(), r);
  EXPECT_NE(rt->body.find(R"({"App":["Touch","Fail"]})"), std::string::npos);
  EXPECT_EQ(rt->body.find(token), std::string::npos) << "the token never travels in the runtime";
  r.url = url + "app.js";
  EXPECT_EQ(util::httpDo(util::Context::background(), r)->body, "console.log(1);");
  r.url = url + "missing.js";
  EXPECT_EQ(util::httpDo(util::Context::background(), r)->status, 404);
}

TEST_F(BridgeLoopbackTest, ReadyAndShutdownRunTheCallbacks) {
  EXPECT_EQ(post("/__ready", "", withToken())->status, 200);
  // The answer to the ready request may precede the callback, so this waits for up to 200 times 5
  // ms, one second.
  for (int i = 0; i < 200 && !domReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(domReady);
  auto r = post("/__shutdown", "", withToken());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(shutdownRan) << "the answer comes after the shut-down callback";
  runner.join();
  EXPECT_TRUE(runResult.has_value());
  ctx->emit("after", nullptr);  // harmless once the host has stopped
  // TearDown joins runner, and joining a thread that is no longer joinable throws, so an empty one
  // takes its place.
  runner = std::jthread([] {});
}

// A shut-down request without any body (no Content-Length, the connection kept open) shuts down.
TEST_F(BridgeLoopbackTest, ShutdownWithoutABodyShutsDown) {
  int fd = connectTo(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /__shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                              "\r\nX-Bridge-Token: " + token + "\r\n\r\n"));
  // Stops at the blank line that ends the head, since the connection may stay open after the
  // answer.
  std::string answer = readSome(fd, "\r\n\r\n");
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  runner.join();
  EXPECT_TRUE(shutdownRan);
  EXPECT_TRUE(runResult.has_value());
  runner = std::jthread([] {});
}

// Clients that send a request's head one line at a time, slowly and without end, are cut off
// once the head limit passes, so an authenticated call still gets a thread and an answer.
TEST(BridgeSlowClients, ManySlowHeadsCannotHoldTheServer) {
  Probe probe;
  AssetSet assets({{"/index.html", "text/html", "<html></html>"}});
  WindowOptions opts;
  opts.assets = &assets;
  opts.bind = {{"App", {bindMethod("Touch", &probe, &Probe::Touch)}}};
  std::promise<std::pair<std::string, std::string>> listening;
  LoopbackHost host([&](const std::string& u, const std::string& t) { listening.set_value({u, t}); });
  // Set before the thread starts run(), so the short limit holds from the first connection.
  host.setHeadReadLimit(std::chrono::seconds(1));
  util::Status runResult;
  std::jthread runner([&] { runResult = host.run(opts); });
  // Declared after runner, so it is destroyed first. When an ASSERT returns early, the jthread
  // would only request a stop that run() is never given, and its join would hang.
  struct StopHost {
    LoopbackHost& h;
    std::jthread& t;
    ~StopHost() {
      h.requestShutdown();
      if (t.joinable()) t.join();
    }
  } stopHost{host, runner};
  auto [url, token] = listening.get_future().get();
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  // More slow clients than the server has threads, each adding a header line every 200 ms from
  // the moment it connects, for as long as the test runs.
  constexpr int kSlow = 80;
  // Guards slow, which the loop below extends while trickle walks it.
  std::mutex slowMu;
  std::vector<int> slow;
  std::jthread trickle([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard lk(slowMu);
        // The result is dropped because the host is expected to cut these clients off, after which
        // sending fails.
        for (int fd : slow) (void)sendAll(fd, "X-Slow: 1\r\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (int i = 0; i < kSlow; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // No blank line ends this head, so it stays unfinished. The descriptor joins slow only
    // afterwards, so no extra header can precede the request line.
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    std::lock_guard lk(slowMu);
    slow.push_back(fd);
  }
  // The call connects after every slow client, so it is queued behind all of them.
  util::HttpRequest r;
  r.method = "POST";
  r.url = url + "__call/Touch";
  r.body = "[]";
  r.headers = {{"X-Bridge-Token", token}, {"Content-Type", "application/json"}};
  r.timeout = std::chrono::seconds(30);
  auto res = util::httpDo(util::Context::background(), r);
  // The sender is stopped and joined before the descriptors close, or it could write to a number
  // already reused by another connection.
  trickle.request_stop();
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true,"result":1})");
}

}  // namespace
}  // namespace solvaren::platform
