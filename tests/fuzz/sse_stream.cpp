// The gateway's streamed answer: line framing (LineReader over the idle-timeout reader), the
// tool turn's line loop, the chat-completions chunk decoder, the thinking dialect's fold, the
// stream filter for textual tool calls, and the non-streamed answer decoders.
// Input: one byte choosing the size of the pieces the body arrives in (so lines, "data: "
// prefixes and UTF-8 characters split at every place), then the body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "llm/chat_chunk.h"
#include "llm/cloud_client.h"
#include "llm/cloud_internal.h"
#include "llm/cloud_thinking.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 65;
  if (piece == 0) piece = 4096;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  util::Context ctx;

  {
    llm::IdleTimeoutReader reader(std::make_unique<PieceBody>(body, piece), util::Duration::zero());
    llm::thinkingTurnState state;
    llm::streamFilter filter;
    auto onData = [&](std::string_view payload, std::string_view) -> util::Status {
      llm::ChatChunk chunk;
      if (llm::parseChatChunk(payload, chunk))
        for (const auto& c : chunk.Choices) (void)filter.Push(c.Content);
      (void)llm::streamContentDeltaFromThinkingEvent(payload);
      return llm::parseThinkingChatSSEEvent(state, payload);
    };
    (void)llm::detail::readToolTurnLines(ctx, reader, util::Duration::zero(), "fuzz", onData);
    (void)filter.Flush();
    llm::ToolResponse r = state.commit("zq-fast");
    llm::NormalizeToolResponse("zq-fast", &r);
  }

  // A small line buffer, so the "token too long" path is reached too.
  {
    llm::StringReader src(body, piece);
    llm::LineReader lines(src, 8, 256);
    for (;;) {
      auto got = lines.next(ctx);
      if (!got || !*got) break;
      if (auto p = llm::dataPayload(**got)) {
        llm::ChatChunk chunk;
        (void)llm::parseChatChunk(*p, chunk);
      }
    }
  }

  (void)llm::parseOpenAIChatResponse(body, "fuzz");
  (void)llm::parseAnthropicChatResponse(body, "fuzz");
  return 0;
}
