// The gateway's streamed answer: event-stream framing (over the idle-timeout reader), the
// streaming paths' line loop, every dialect's event decoder feeding the tool turn's assembly
// (with the stream filter for textual tool calls), the chat-completions chunk reader, and the
// non-streamed answer decoders.
// Input: one byte choosing the size of the pieces the body arrives in (so lines, "data: "
// prefixes and UTF-8 characters split at every place) and the dialect, then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "llm/chat_chunk.h"
#include "llm/cloud_client.h"
#include "llm/cloud_internal.h"
#include "llm/dialect/dialect.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "llm/tool_turn.h"
#include "llm/zq_normalize.h"

using namespace solvaren;

namespace {

class PieceBody : public llm::BodySource {
 public:
  PieceBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  util::Result<std::optional<std::string>> read(const util::Context&, util::Duration) override {
    if (pos_ >= data_.size()) return std::optional<std::string>();
    std::string s = data_.substr(pos_, piece_);
    pos_ += s.size();
    return std::optional<std::string>(std::move(s));
  }
  void close() override {}

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

// Hands each data payload to the dialect's decoder, whose events go to the turn's assembly.
class Feed : public llm::detail::EventLines {
 public:
  Feed(llm::dialect::Decoder& d, llm::TurnAssembler& a) : decoder_(d), assembler_(a) {}
  bool data(std::string_view payload) override {
    llm::ChatChunk chunk;
    (void)llm::parseChatChunk(payload, chunk);
    (void)decoder_.decode(payload, assembler_);
    return assembler_.ok();
  }
  uint64_t progress() const override { return decoder_.progress(); }
  void gatewayError(std::string_view, std::string_view message, std::string_view) override {
    assembler_.fail(util::Error(std::string(message)));
  }

 private:
  llm::dialect::Decoder& decoder_;
  llm::TurnAssembler& assembler_;
};

const char* const kDialects[] = {llm::kDialectOpenAIChat, llm::kDialectOpenAIResponses,
                                 llm::kDialectThinking, llm::kDialectAnthropic};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 65;
  if (piece == 0) piece = 4096;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  util::Context ctx;

  {
    const auto& dialect = llm::dialect::named(kDialects[data[0] % 4]);
    llm::IdleTimeoutReader reader(std::make_unique<PieceBody>(body, piece), util::Duration::zero());
    auto decoder = dialect.decoder();
    llm::TurnAssembler assembler(dialect, true, ctx, nullptr, "zq-fast");
    Feed feed(*decoder, assembler);
    auto read = llm::detail::readEventLines(ctx, reader, util::Duration::zero(), util::Duration::zero(), "fuzz",
                                            "text/event-stream", feed);
    if (read) {
      auto r = assembler.finish(*decoder);
      if (r) llm::NormalizeToolResponse("zq-fast", &*r);
    }
  }

  // A small line buffer, so the "token too long" path is reached too.
  {
    llm::StringReader src(body, piece);
    llm::EventStream events(src, 8, 256);
    for (;;) {
      auto got = events.next(ctx);
      if (!got || !*got) break;
      if ((*got)->event) {
        llm::ChatChunk chunk;
        (void)llm::parseChatChunk((*got)->event->data, chunk);
      }
    }
  }

  (void)llm::parseOpenAIChatResponse(body, "fuzz");
  (void)llm::parseAnthropicChatResponse(body, "fuzz");
  return 0;
}
