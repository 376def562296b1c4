// A gateway that holds its answer back, as a broken or hostile one does, through the real client
// on every path: no headers at all, keep-alive comments or blank lines for ever, fields without
// data, a data line dripping one byte at a time, a plain answer that never comes. Every wait ends
// in words within the client's limits, and the text that came before stays shown.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "config/version.h"
#include "llm/cloud_client.h"
#include "llm/test_messages.h"
#include "support/raw_http_server.h"
#include "util/strings.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;
using testing::msg;

// A gateway answering every request with a function of its own on the raw connection, so that it
// can hold back its headers, write keep-alives for ever or drip bytes. An answer ends when the
// client goes (a write fails, or the connection reads as closed) or the server stops.
class RawGateway {
 public:
  struct Conn {
    int fd;
    const solvaren::testing::LoopbackListener& server;
    // Waits d, or until the client has gone; false when it has.
    bool pause(util::Duration d) const {
      const auto until = std::chrono::steady_clock::now() + d;
      while (!server.stopping()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0) {
          char c;
          if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
      }
      return false;
    }
    bool write(const std::string& s) const { return solvaren::testing::sendAll(fd, s); }
    // One piece of a chunked body.
    bool chunk(const std::string& s) const { return write(fmt::format("{:x}\r\n{}\r\n", s.size(), s)); }
    bool streamHead() const {
      return write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
  };
  using Answer = std::function<void(const Conn&)>;

  explicit RawGateway(Answer answer) : answer_(std::move(answer)) {}
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/api"; }
  int requests() const { return requests_; }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string lower = util::asciiLower(in.substr(0, head));
    size_t length = 0;
    if (size_t at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    while (in.size() < head + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    answer_(Conn{fd, server_});
  }

  Answer answer_;
  std::atomic<int> requests_{0};
  solvaren::testing::LoopbackListener server_{[this](int fd) { serve(fd); }};  // last: it ends first
};

std::string chatData(const std::string& text) {
  return "data: " + util::dumpJson(util::Json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}) + "\n\n";
}

constexpr auto kFirst = 300ms;
constexpr auto kNext = 600ms;
// Far beyond both limits: a wait that reaches it was not bounded by them.
constexpr auto kPatience = 5s;

class Withheld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::SetVersions("0.3.0", "1.6.3", "Varnholt"); }

  static std::shared_ptr<CloudClient> client(const std::string& base, const std::string& model) {
    auto c = NewCloudClient("test-key", base, model, 4096, 0.7);
    EXPECT_TRUE(c);
    CloudTimings t;
    t.FirstIdle = t.OpenAIFirstIdle = t.ThinkingFirstIdle = kFirst;
    t.NextIdle = t.OpenAINextIdle = t.ThinkingNextIdle = kNext;
    t.ChatLimit = kFirst;
    t.Clock = std::make_shared<util::FakeClock>();
    (*c)->SetTimings(t);
    return *c;
  }

  struct Outcome {
    std::string error;  // empty on success
    std::string shown;
    util::Duration took{};
  };

  // One attempt of the tool turn, bounded by kPatience whatever the client does.
  static Outcome turnOnce(const std::string& base, const std::string& model) {
    auto c = client(base, model);
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    auto ch = util::Channel<std::string>::make(100);
    std::string shown;
    std::jthread drain([&] {
      while (auto s = ch->recv()) shown += *s;
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = c->chatWithToolsOnce(ctx, c->selection(), R"({"model":"m"})", ch);
    const auto took = std::chrono::steady_clock::now() - start;
    release();
    ch->close();
    drain.join();
    return {r ? "" : r.error().message, shown, took};
  }

  // ChatStream read to its end, bounded by kPatience whatever the client does.
  static Outcome stream(const std::string& base, const std::string& model) {
    auto c = client(base, model);
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    auto ch = c->ChatStream(ctx, {msg("user", "oi")});
    if (!ch) {
      o.error = ch.error().message;
    } else {
      while (auto e = (*ch)->recv()) {
        if (e->Type == "content") o.shown += e->Content;
        if (e->Type == "error" && e->Error) o.error = e->Error->message;
      }
    }
    o.took = std::chrono::steady_clock::now() - start;
    release();
    return o;
  }
};

std::string stalled(util::Duration limit, const std::string& model) {
  return fmt::format("stream stalled: no data for {} (model={})", util::formatDuration(limit), model);
}

// Whatever the gateway holds back, the tool turn and the streamed chat end with the stall in
// words, within the limit in force, and what came before it stays shown.
TEST_F(Withheld, EveryWaitEndsInWordsWithinTheLimitInForce) {
  using Conn = RawGateway::Conn;
  struct Case {
    const char* what;
    std::string model;
    RawGateway::Answer answer;
    util::Duration limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"no headers", "kordexis", [](const Conn& c) { c.pause(1h); }, kFirst, ""},
      {"no headers (thinking dialect)", "kordexis-code", [](const Conn& c) { c.pause(1h); }, kFirst, ""},
      {"no headers (anthropic dialect)", "claude-x", [](const Conn& c) { c.pause(1h); }, kFirst, ""},
      {"a comment every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead())
           while (c.chunk(": keep-alive\n\n") && c.pause(50ms)) {
           }
       },
       kNext, ""},
      {"the first line one byte every 50 ms",
       "kordexis-code",
       [](const Conn& c) {
         if (!c.streamHead()) return;
         for (char ch : chatData("Olá"))
           if (!c.chunk(std::string(1, ch)) || !c.pause(50ms)) return;
       },
       kFirst, ""},
      {"a blank line every 50 ms",
       "kordexis-code",
       [](const Conn& c) {
         if (c.streamHead())
           while (c.chunk("\n") && c.pause(50ms)) {
           }
       },
       kFirst, ""},
      {"text, then a comment every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk(": ping\n") && c.pause(50ms)) {
           }
       },
       kNext, "Olá"},
      {"text, then fields without data every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (c.streamHead() && c.chunk(chatData("Olá")))
           while (c.chunk("event: ping\nid: 7\n\n") && c.pause(50ms)) {
           }
       },
       kNext, "Olá"},
      {"text, then a data line one byte every 50 ms",
       "kordexis",
       [](const Conn& c) {
         if (!c.streamHead() || !c.chunk(chatData("Olá"))) return;
         for (char ch : chatData(" mundo") + chatData(" de novo"))
           if (!c.chunk(std::string(1, ch)) || !c.pause(50ms)) return;
       },
       kNext, "Olá"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawGateway gw(c.answer);
    const std::string model = GetModel(c.model) ? GetModel(c.model)->ID : c.model;
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(plain ? "streamed chat" : "tool turn");
      const Outcome o = plain ? stream(gw.base(), c.model) : turnOnce(gw.base(), c.model);
      EXPECT_EQ(o.error, stalled(c.limit, model));
      EXPECT_EQ(o.shown, c.shown);
      EXPECT_LT(o.took, c.limit + 1s);
    }
  }
}

// A gateway that holds back its headers is a stalled stream, so the turn asks again (and says so)
// instead of waiting for ever.
TEST_F(Withheld, HeldBackHeadersAreAStallTheTurnAsksAgainFor) {
  std::atomic<int> calls{0};
  RawGateway gw([&](const RawGateway::Conn& c) {
    if (calls++ == 0) {
      c.pause(1h);
      return;
    }
    if (c.streamHead() && c.chunk(chatData("Olá")) &&
        c.chunk("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"))
      c.chunk("");
  });
  auto c = client(gw.base(), "kordexis");
  std::vector<RetryNotice> retries;
  ChatOptions opts;
  opts.OnRetry = [&](const RetryNotice& n) { retries.push_back(n); };
  auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
  auto r = c->ChatWithTools(ctx, {msg("user", "oi")}, {}, nullptr, opts);
  release();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Text, "Olá");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].reason, stalled(kFirst, "zq-fast"));
  EXPECT_EQ(gw.requests(), 2);
}

// A failed answer whose body stops coming is said with as much of its body as came, once the
// limit in force has passed.
TEST_F(Withheld, AFailedAnswersBodyThatStopsIsQuotedAsFarAsItCame) {
  RawGateway gw([](const RawGateway::Conn& c) {
    if (c.write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nbusy"))
      c.pause(1h);
  });
  const std::string words = "cloud error (503): busy";
  EXPECT_EQ(turnOnce(gw.base(), "kordexis").error, words);
  EXPECT_EQ(stream(gw.base(), "claude-x").error, words);
  auto c = client(gw.base(), "kordexis");
  auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
  auto r = c->Chat(ctx, {msg("user", "oi")});
  release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, words);
}

// A plain answer (the summaries of compaction) that never comes, or whose body never comes, ends
// in words once the plain answer's limit has passed.
TEST_F(Withheld, APlainAnswerThatNeverComesEndsInWords) {
  using Conn = RawGateway::Conn;
  struct Case {
    const char* what;
    RawGateway::Answer answer;
  };
  const std::vector<Case> cases = {
      {"no headers", [](const Conn& c) { c.pause(1h); }},
      {"headers without their body",
       [](const Conn& c) {
         if (c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"con"))
           c.pause(1h);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RawGateway gw(k.answer);
    auto c = client(gw.base(), "kordexis");
    auto [ctx, release] = util::Context::withTimeout(util::Context(), kPatience);
    const auto start = std::chrono::steady_clock::now();
    auto r = c->Summarize(ctx, "a conversa");
    const auto took = std::chrono::steady_clock::now() - start;
    release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cloud request failed: no answer within 300ms (model=zq-fast)");
    EXPECT_LT(took, kFirst + 1s);
  }
}

}  // namespace
}  // namespace solvaren::llm
