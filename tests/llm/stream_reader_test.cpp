#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "llm/chat_chunk.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "util/gofmt.h"
#include "util/json.h"

namespace solvaren::llm {
namespace {

using namespace std::chrono_literals;

// A body that gives `text` in one read, then fails every read with `error`.
class GivesThenFails : public ByteReader {
 public:
  GivesThenFails(std::string text, util::Error error) : text_(std::move(text)), error_(std::move(error)) {}
  util::Result<size_t> Read(const util::Context&, char* buf, size_t n) override {
    if (done_) return util::fail(error_);
    done_ = true;
    size_t k = std::min(n, text_.size());
    std::memcpy(buf, text_.data(), k);
    return k;
  }

 private:
  std::string text_;
  util::Error error_;
  bool done_ = false;
};

// A body whose pieces are scripted: text, a pause longer than any limit, or a final error.
class ScriptedBody : public BodySource {
 public:
  struct Step {
    std::string data;
    bool stall = false;
    std::optional<util::Error> err;
    Step(const char* d) : data(d) {}  // NOLINT: a piece of text
    static Step Stall() {
      Step s("");
      s.stall = true;
      return s;
    }
    static Step Fail(util::Error e) {
      Step s("");
      s.err = std::move(e);
      return s;
    }
  };
  explicit ScriptedBody(std::deque<Step> steps, bool* closed = nullptr) : steps_(std::move(steps)), closed_(closed) {}
  util::Result<std::optional<std::string>> read(const util::Context&, util::Duration idle) override {
    if (steps_.empty()) return std::optional<std::string>();
    Step s = steps_.front();
    steps_.pop_front();
    if (s.stall) return util::fail(util::Error("no data", util::ErrorCode::Timeout));
    if (s.err) return util::fail(*s.err);
    lastIdle = idle;
    return std::optional<std::string>(s.data);
  }
  void close() override {
    if (closed_) *closed_ = true;
  }
  util::Duration lastIdle{0};

 private:
  std::deque<Step> steps_;
  bool* closed_;
};

TEST(IdleTimeoutReader, SmallBuffersGetExactlyTheirLength) {
  IdleTimeoutReader r(std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"abcdef"}), 1s);
  char buf[4];
  auto n = r.Read(util::Context(), buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  n = r.Read(util::Context(), buf, 4);
  EXPECT_EQ(std::string(buf, *n), "ef");
  n = r.Read(util::Context(), buf, 4);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, util::ErrorCode::Eof);
}

TEST(IdleTimeoutReader, ATimeOutClosesTheBodyWithItsOwnError) {
  bool closed = false;
  IdleTimeoutReader r(std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{ScriptedBody::Step::Stall()}, &closed), 20ms);
  char buf[8];
  auto n = r.Read(util::Context(), buf, 8);
  ASSERT_FALSE(n);
  EXPECT_TRUE(isStreamIdleTimeout(n.error()));
  EXPECT_EQ(n.error().message, "stream idle timeout");
  EXPECT_TRUE(closed);
}

TEST(IdleTimeoutReader, BytesBeforeTheFinalErrorComeFirst) {
  IdleTimeoutReader r(std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{
                          "tail", ScriptedBody::Step::Fail(util::Error("unexpected EOF", util::ErrorCode::UnexpectedEof))}),
                      1s);
  char buf[16];
  auto n = r.Read(util::Context(), buf, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "tail");
  n = r.Read(util::Context(), buf, 16);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "unexpected EOF");
  EXPECT_FALSE(isStreamIdleTimeout(n.error()));
}

TEST(IdleTimeoutReader, SetTimeoutAppliesToTheNextRead) {
  auto body = std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{"a", "b"});
  ScriptedBody* raw = body.get();
  IdleTimeoutReader r(std::move(body), 20s);
  char c;
  ASSERT_TRUE(r.Read(util::Context(), &c, 1));
  EXPECT_EQ(raw->lastIdle, util::Duration(20s));
  r.SetTimeout(45s);
  ASSERT_TRUE(r.Read(util::Context(), &c, 1));
  EXPECT_EQ(raw->lastIdle, util::Duration(45s));
  EXPECT_EQ(r.timeout(), util::Duration(45s));
}

TEST(IdleTimeoutReader, CloseWithoutReadClosesTheBody) {
  bool closed = false;
  {
    IdleTimeoutReader r(std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{}, &closed), 1s);
    EXPECT_TRUE(r.Close());
  }
  EXPECT_TRUE(closed);
}

std::vector<std::string> allLines(std::string data, size_t piece, size_t max = kLineBufferMax,
                                  std::optional<util::Error>* err = nullptr) {
  StringReader src(std::move(data), piece);
  LineReader lr(src, 16, max);
  std::vector<std::string> out;
  for (;;) {
    auto l = lr.next(util::Context());
    if (!l) {
      if (err) *err = l.error();
      return out;
    }
    if (!*l) return out;
    out.emplace_back(**l);
  }
}

TEST(LineReader, SplitsTrimsAndKeepsALastLineWithoutFeed) {
  std::string data = "data: a \t\r\n\r\n: comment\ndata: " + std::string(100, 'x') + "\nlast";
  for (size_t piece : {1u, 3u, 7u, 4096u}) {
    auto lines = allLines(data, piece);
    ASSERT_EQ(lines.size(), 5u) << piece;
    EXPECT_EQ(lines[0], "data: a");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], ": comment");
    EXPECT_EQ(lines[3], "data: " + std::string(100, 'x'));
    EXPECT_EQ(lines[4], "last");
  }
}

TEST(LineReader, ALineAtTheLimitIsTooLong) {
  std::optional<util::Error> err;
  // 63 bytes and a line feed fit a 64-byte buffer; 64 bytes without a feed do not.
  auto ok = allLines(std::string(63, 'a') + "\nb\n", 5, 64, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(ok.size(), 2u);
  auto bad = allLines("x\n" + std::string(64, 'a') + "\nb\n", 5, 64, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "token too long");
  EXPECT_EQ(bad, std::vector<std::string>{"x"});
}

// A body that fails part-way through a line: the lines before it are read, the part of a line
// the failure cut short is not one (a first line judged on its first bytes would be misjudged).
TEST(LineReader, ALineAFailureCutShortIsNoLine) {
  GivesThenFails body("x\ndat", util::Error("stream idle timeout", util::ErrorCode::Timeout));
  LineReader lr(body);
  std::vector<std::string> lines;
  std::optional<util::Error> err;
  for (;;) {
    auto l = lr.next(util::Context());
    if (!l) {
      err = l.error();
      break;
    }
    if (!*l) break;
    lines.emplace_back(**l);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "stream idle timeout");
}

// The events a body makes, as "name|data", read in pieces of every small size (so that a CR and
// the LF after it, a byte-order mark and a field name arrive split).
std::vector<std::string> allEvents(const std::string& data, size_t piece) {
  StringReader src(data, piece);
  EventStream events(src, 16);
  std::vector<std::string> out;
  for (;;) {
    auto got = events.next(util::Context());
    if (!got || !*got) return out;
    if ((*got)->event) out.push_back(std::string((*got)->event->name) + "|" + std::string((*got)->event->data));
  }
}

TEST(EventStream, EveryFramingTheStandardAllows) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"data: a\n\ndata: b\n\n", {"|a", "|b"}},
      {"data:a\r\rdata:b\r\n\r\n", {"|a", "|b"}},           // CR, CR LF, no blank after the colon
      {"data: {\"a\":1,\ndata: \"b\":2}\n\n", {"|{\"a\":1,\n\"b\":2}"}},  // lines joined with LF
      {": ping\nevent: message_start\ndata: 1\n\n", {"message_start|1"}},
      {"event: named\n\ndata: 2\n\n", {"|2"}},                // a name without data is forgotten
      {"\xEF\xBB\xBF" "data: 1\n\n", {"|1"}},                     // a byte-order mark at the start
      {"data: 1\n\n\xEF\xBB\xBF" "data: 2\n\n", {"|1"}},           // ... and nowhere else
      {"data\n\ndata:  two\n\n", {"|", "| two"}},               // one blank dropped, no more
      {"id: 7\nretry: 10\nother: x\ndata: z\n\n", {"|z"}},
      {"data: a \t\r\n\r\n", {"|a"}},                             // trailing blanks go
      {"data: whole\n", {"|whole"}},                               // the end of the body dispatches
      {"data: last", {"|last"}},
      {"data: [DONE]\ndata: x\n\n", {"|[DONE]", "|x"}},          // the end marker needs no blank line
      {"\n\n: only comments\r\n\r\n", {}},
      {"data:\r\n\r\ndata:\n\n", {"|", "|"}},                 // empty data lines
      {"data: a\ndata:\ndata: b\n\n", {"|a\n\nb"}},          // ... among others
      {"data: " + std::string(40, 'x') + "\r\n\r\n", {"|" + std::string(40, 'x')}},  // longer than the buffer
      {"event: a\ndata: 1\n\ndata: 2\n\n", {"a|1", "|2"}},    // a name is the event's own
      {"data: 1\n\nevent: b\n\ndata: 2\n\n", {"|1", "|2"}},
      {"data: [DONE]\n\nevent: c\ndata: 3", {"|[DONE]", "c|3"}},
      {"data: a\r\ndata: b\rdata: c\n\n", {"|a\nb\nc"}},      // every ending in one event
      {"data: 1\n\ndata: 2\n\ndata: 3\r\rdata: 4\r\n\r\n", {"|1", "|2", "|3", "|4"}},  // CR only later
      {"data: 1\r\r" + std::string(30, '\n') + "data: 2\r\n\n", {"|1", "|2"}},  // LF only later
  };
  for (const Case& c : cases) {
    for (size_t piece : {1u, 2u, 3u, 5u, 4096u}) {
      EXPECT_EQ(allEvents(c.body, piece), c.want) << util::quote(c.body) << " in pieces of " << piece;
    }
  }
}

// The events of a body as a plain reading of the framing gives them: the whole body split into
// lines at once, then the fields.
std::vector<std::string> referenceEvents(std::string body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r' && body[i] != '\n') {
      line += body[i];
      continue;
    }
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  std::vector<std::string> out;
  std::string name, data;
  bool has = false;
  auto dispatch = [&] {
    if (has) out.push_back(name + "|" + data);
    name.clear();
    data.clear();
    has = false;
  };
  for (std::string l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (l.empty()) {
      dispatch();
      continue;
    }
    if (l[0] == ':') continue;
    const size_t colon = l.find(':');
    const std::string field = l.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    if (field == "event") name = value;
    if (field != "data") continue;
    const bool first = !has;
    if (has) data += '\n';
    data += value;
    has = true;
    if (first && value == "[DONE]") dispatch();
  }
  dispatch();
  return out;
}

// Random bodies of every framing, read in random pieces through line buffers that start small
// (so they grow and move what they hold mid-line), against the reading of the whole body.
TEST(EventStream, RandomFramingInRandomPiecesReadsAsTheWholeBody) {
  class RandomPieces : public ByteReader {
   public:
    RandomPieces(std::string data, std::mt19937& rng, size_t most) : data_(std::move(data)), rng_(rng), most_(most) {}
    util::Result<size_t> Read(const util::Context&, char* buf, size_t n) override {
      if (pos_ >= data_.size()) return util::fail("EOF", util::ErrorCode::Eof);
      const size_t k = std::min({n, 1 + rng_() % most_, data_.size() - pos_});
      std::memcpy(buf, data_.data() + pos_, k);
      pos_ += k;
      return k;
    }

   private:
    std::string data_;
    std::mt19937& rng_;
    size_t most_;
    size_t pos_ = 0;
  };
  const char* const endings[] = {"\n", "\r", "\r\n"};
  const char* const words[] = {"a", "{\"x\":1}", " ", "\t", ":", "data", "é", "[DONE]", "\xEF\xBB\xBF"};
  std::mt19937 rng(20261218);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  auto words_ = [&] {
    std::string w;
    for (int n = rng() % 6; n > 0; --n) w += pick(words);
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body = rng() % 4 == 0 ? "\xEF\xBB\xBF" : "";
    for (int events = rng() % 6; events > 0; --events) {
      for (int lines = rng() % 5; lines > 0; --lines) {
        switch (rng() % 7) {
          case 0: body += ": ping" + words_(); break;
          case 1: body += "event:" + words_(); break;
          case 2: body += rng() % 2 ? "data" : "id: 7"; break;
          case 3: body += "data:" + words_(); break;
          case 4: body += "data: " + std::string(rng() % 200, 'L'); break;
          default: body += "data: " + words_(); break;
        }
        body += pick(endings);
      }
      if (rng() % 4) body += pick(endings);
    }
    if (rng() % 3 == 0) body += "data: tail" + words_();  // no ending at all
    const size_t initial = 1 + rng() % 48;
    RandomPieces src(body, rng, 1 + rng() % 40);
    EventStream events(src, initial);
    std::vector<std::string> got;
    for (;;) {
      auto step = events.next(util::Context());
      ASSERT_TRUE(step) << step.error().message;
      if (!*step) break;
      if ((*step)->event) got.push_back(std::string((*step)->event->name) + "|" + std::string((*step)->event->data));
    }
    ASSERT_EQ(got, referenceEvents(body)) << util::quote(body) << " buffer " << initial;
  }
}

// A body that fails after its text: the event still waiting for its blank line is dropped.
TEST(EventStream, AFailedReadDropsTheUnfinishedEvent) {
  GivesThenFails body("data: 1\n\ndata: {\"cut", util::Error("connection reset by peer"));
  EventStream events(body);
  std::vector<std::string> seen;
  std::optional<util::Error> err;
  for (;;) {
    auto got = events.next(util::Context());
    if (!got) {
      err = got.error();
      break;
    }
    if (!*got) break;
    if ((*got)->event) seen.emplace_back((*got)->event->data);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "connection reset by peer");
}

TEST(ChatChunk, ReadsTheMembersTheClientUses) {
  ChatChunk c;
  ASSERT_TRUE(parseChatChunk(
      R"({"id":"x","choices":[{"index":0,"delta":{"content":"h\u00e9\n","reasoning_content":null,)"
      R"("tool_calls":[{"index":1,"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"a\":"}}]},)"
      R"("finish_reason":"tool_calls","logprobs":{"x":[1,2.5e3,true]}}],"Usage":{"prompt_tokens":7,"completion_tokens":9}})",
      c));
  ASSERT_EQ(c.Choices.size(), 1u);
  EXPECT_EQ(c.Choices[0].Content, "hé\n");
  EXPECT_EQ(c.Choices[0].ReasoningContent, "");
  ASSERT_EQ(c.Choices[0].ToolCalls.size(), 1u);
  EXPECT_EQ(c.Choices[0].ToolCalls[0].Index, 1);
  EXPECT_EQ(c.Choices[0].ToolCalls[0].Arguments, "{\"a\":");
  EXPECT_EQ(c.Choices[0].FinishReason, "tool_calls");
  EXPECT_TRUE(c.HasUsage);
  EXPECT_EQ(c.PromptTokens, 7);
  EXPECT_EQ(c.CompletionTokens, 9);
  EXPECT_FALSE(c.HasError);

  ASSERT_TRUE(parseChatChunk(R"({"error":{"message":"boom"},"usage":null})", c));
  EXPECT_TRUE(c.HasError);
  EXPECT_EQ(c.ErrorMessage, "boom");
  EXPECT_FALSE(c.HasUsage);
  ASSERT_TRUE(parseChatChunk(R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", c));
  EXPECT_EQ(c.Choices[0].Content, "😀");
  // Escaped member names; a chunk without choices leaves none from the one before.
  ASSERT_TRUE(parseChatChunk(R"({"choices":[{"delta":{"\u0063ontent":"k"}}]})", c));
  EXPECT_EQ(c.Choices[0].Content, "k");
  ASSERT_TRUE(parseChatChunk(R"({"usage":{}})", c));
  EXPECT_TRUE(c.Choices.empty());
  EXPECT_TRUE(c.HasUsage);
}

// Texts of every length around the scanner's word size, with the byte that needs a look (an
// escape, a character beyond ASCII, a byte that is not UTF-8) at every offset.
TEST(ChatChunk, StringsWithAnythingAtEveryOffset) {
  struct Special {
    std::string written;  // as the payload holds it
    std::string read;     // as the chunk gives it
  } specials[] = {
      {"\\n", "\n"},        {"\\\"", "\""},         {"\\\\", "\\"},    {"\\u00e9", "é"},
      {"é", "é"},            {"😀", "😀"},              {"\xFF", "\uFFFD"}, {"\\ud83d", "\uFFFD"},
      {"/", "/"},             {"\x7F", "\x7F"},         {"", ""},
  };
  ChatChunk c;
  for (const Special& sp : specials) {
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {0u, 1u, 7u, 8u, 9u}) {
        const std::string text = std::string(before, 'a') + sp.written + std::string(after, 'b');
        const std::string payload = R"({"choices":[{"delta":{"content":")" + text + R"("},"finish_reason":null}]})";
        ASSERT_TRUE(parseChatChunk(payload, c)) << util::quote(payload);
        ASSERT_EQ(c.Choices.size(), 1u);
        EXPECT_EQ(c.Choices[0].Content, std::string(before, 'a') + sp.read + std::string(after, 'b'))
            << util::quote(payload);
      }
    }
  }
  // A control character is no text, wherever it stands; names are read at any length and case.
  for (size_t before = 0; before < 20; ++before) {
    const std::string text = std::string(before, 'a') + "\x01" + "bbbbbbbbb";
    EXPECT_FALSE(parseChatChunk(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})", c)) << before;
    EXPECT_FALSE(parseChatChunk("{\"" + text + "\":1}", c)) << before;
  }
  ASSERT_TRUE(parseChatChunk(R"({"CHOICES":[{"Delta":{"REASONING_CONTENT":"r","x\u0041aaaaaaaaaaa":1},"Finish_Reason":"stop"}]})", c));
  ASSERT_EQ(c.Choices.size(), 1u);
  EXPECT_EQ(c.Choices[0].ReasoningContent, "r");
  EXPECT_EQ(c.Choices[0].FinishReason, "stop");
}

// Chunks ending on the last byte before an unreadable page (a read past the payload's end faults
// there), every one of their beginnings too, with texts and names against the JSON library's
// reading of them: escapes, surrogates, characters beyond ASCII at every offset of the scanner's
// words, names that differ only in case or after a shared beginning, whitespace of every kind.
TEST(ChatChunk, AgreesWithTheLibraryUpToAnUnreadablePage) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* const area =
      static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  auto atPageEnd = [&](std::string_view s) {
    std::memcpy(area + page - s.size(), s.data(), s.size());
    return std::string_view(area + page - s.size(), s.size());
  };
  const char* const pieces[] = {"abc", "\\n", "\\\"", "\\\\", "\\/", "\\u0000", "\\ud83d\\ude00", "\\u00E9",
                                "é", "€", "😀", "\x7F", " ", "\\b\\f\\r\\t", "xxxxxxxxxxxxxxx"};
  const char* const spaces[] = {"", "", " ", "\t", "\n", "\r", " \r\n\t "};
  // A name, and whether it is the text's.
  const std::pair<const char*, bool> names[] = {
      {"content", true},      {"CONTENT", true},   {"conTent", true},  {"\\u0063ontent", true},
      {"contentX", false},    {"conten", false},   {"contents", false}, {"xcontent", false},
      {"content\\u0000", false}, {"reasoning", false}};
  std::mt19937 rng(8);
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  ChatChunk c;
  for (int round = 0; round < 4000; ++round) {
    std::string delta = "{", want;
    for (int members = 1 + rng() % 3; members > 0; --members) {
      const auto [name, isText] = pick(names);
      std::string value = "\"";
      for (int n = rng() % 5; n > 0; --n) value += pick(pieces);
      value += "\"";
      if (isText) want = util::parseJson(value)->get<std::string>();
      if (delta.size() > 1) delta += std::string(pick(spaces)) + ",";
      delta += std::string(pick(spaces)) + "\"" + name + "\"" + pick(spaces) + ":" + pick(spaces) + value;
    }
    delta += "}";
    const std::string payload = std::string(pick(spaces)) + "{\"id\":\"" + std::string(rng() % 16, 'p') +
                                "\",\"choices\":[{\"deltas\":{},\"delta\":" + delta + pick(spaces) + "}]}" +
                                pick(spaces);
    ASSERT_TRUE(util::parseJson(payload)) << util::quote(payload);
    ASSERT_TRUE(parseChatChunk(atPageEnd(payload), c)) << util::quote(payload);
    ASSERT_EQ(c.Choices.size(), 1u);
    EXPECT_EQ(c.Choices[0].Content, want) << util::quote(payload);
    if (round % 16 == 0)
      for (size_t cut = 0; cut < payload.size(); ++cut) {
        const std::string_view part = std::string_view(payload).substr(0, cut);
        EXPECT_EQ(parseChatChunk(atPageEnd(part), c), util::parseJson(part).has_value()) << util::quote(part);
      }
  }
  munmap(area, 2 * page);
}

TEST(ChatChunk, UnreadablePayloads) {
  ChatChunk c;
  for (const char* bad : {"", "{", "[1]", R"({"choices":[{"delta":{"content":5}}]})",
                          R"({"choices":[{"index":1.5}]})", R"({"usage":{"prompt_tokens":"7"}})", "{} x",
                          R"({"a":tru})", "{\"a\":\"\x01\"}", R"({"choices":[{"delta":{"content":"\q"}}]})"}) {
    // Nothing of the chunk before stays behind in what an unreadable one leaves.
    ASSERT_TRUE(parseChatChunk(R"({"choices":[{"delta":{"content":"stale"}},{"delta":{"content":"old"}}]})", c));
    EXPECT_FALSE(parseChatChunk(bad, c)) << bad;
    for (const ChatChoice& ch : c.Choices) EXPECT_EQ(ch.Content, "") << bad;
  }
}

}  // namespace
}  // namespace solvaren::llm
