/*
 * Assembles the tool-turn request for every dialect and gives the decoders their shared ways of
 * reading payloads and making events. A request starts as a frame: the conversation is turned into
 * blocks, the system text and cache mark are settled, and the dialect's own blockBody shapes the
 * result. The frame holds a null where the tool list belongs, which is then filled either as JSON
 * or as ready-made text. On the way back, a payload is parsed, repaired if need be, and read
 * through lookups that tolerate absent members.
 */
#include "llm/dialect/dialect.h"

#include "llm/dialect/anthropic.h"
#include "llm/dialect/blocks.h"
#include "llm/dialect/openai_chat.h"
#include "llm/dialect/openai_responses.h"
#include "llm/dialect/zq_chat_thinking.h"
#include "llm/zq_normalize.h"
#include "util/utf8.h"

namespace solvaren::llm::dialect {

using util::Json;

// The instances are function statics, so the returned reference stays good for the rest of the
// program. An unknown name falls through to anthropic instead of failing.
const Dialect& named(std::string_view name) {
  static const OpenAIChat chat;
  static const OpenAIResponses responses;
  static const ZqChatThinking thinking;
  static const Anthropic anthropic;
  if (name == kDialectOpenAIChat) return chat;
  if (name == kDialectOpenAIResponses) return responses;
  if (name == kDialectThinking) return thinking;
  return anthropic;
}

const Dialect& forRow(const ModelDef* row) { return named(bodyDialect(row)); }

Json Dialect::toolTurnBody(const ToolTurnRequest& req) const {
  Json body = toolTurnFrame(req);
  // The frame decides whether tools go out, not req.tools: a non-empty set may already have been
  // moved into the system text, and then there is no member to fill.
  if (auto it = body.find("tools"); it != body.end()) *it = toolsMember(req.tools);
  return body;
}

std::string Dialect::toolTurnText(const ToolTurnRequest& req) const {
  const Json body = toolTurnFrame(req);
  if (body.find("tools") == body.end()) return util::dumpJsonHtmlSafe(body);
  std::string_view tools =
      req.tools.text(name(), [this](const std::vector<ToolDef>& defs) { return util::dumpJsonHtmlSafe(toolsMember(defs)); });
  return util::dumpJsonHtmlSafeWith(body, "tools", tools);
}

Json Dialect::toolTurnFrame(const ToolTurnRequest& req) const {
  Conversation conv = blockConversation(req.messages);
  const ModelDef* row = req.params.row;
  bool sendTools = !req.tools.empty();
  // The vendor's models learn the textual tool-call format: instead of native tools when the row
  // has none, beside them for chat completions.
  if (row && row->Route == "zq" && !req.tools.empty()) {
    // Without native tools and with the "xml" format, the prompt alone describes the tools and no
    // `tools` member is sent. The second branch leaves sendTools set, so there the model gets
    // both.
    if (!row->SupportsTools && row->ToolFormat == "xml") {
      conv.system = prepareSystemPromptForZQ(req.params.model, conv.system, req.tools);
      sendTools = false;
    } else if (row->APIDialect == kDialectOpenAIChat) {
      conv.system = prepareSystemPromptForZQ(req.params.model, conv.system, req.tools);
    }
  }
  // The mark has to be in the entries before blockBody builds the body from them.
  if (row && row->CachingDialect == "anthropic") addCacheBreakpoint(conv.entries);
  Json body = blockBody(req.params, conv.system, conv.entries, true);
  if (sendTools) body["tools"] = nullptr;
  return body;
}

// The event only views the text, so the caller's string must outlive the sink's handling of it.
Event textEvent(EventKind kind, std::string_view text) {
  Event e;
  e.kind = kind;
  e.text = text;
  return e;
}

Event errorEvent(std::string_view message, std::string_view code) {
  Event e = textEvent(EventKind::Error, message);
  e.code = code;
  return e;
}

std::string errorCode(const Json& error) {
  // A code may be a number (an HTTP status): its digits name it.
  if (const Json& number = member(error, "code"); number.is_number_integer()) return std::to_string(number.get<int64_t>());
  return str(error, "code");
}

std::string errorWord(const Json& error) {
  std::string code = errorCode(error);
  return code.empty() ? str(error, "type") : code;
}

// An empty result means no error to the decoder that tests it, so an object with only a code must
// still yield words: {"code": 529} gives "529".
std::string errorText(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (!error.is_object()) return "";
  std::string message = str(error, "message");
  return message.empty() ? errorWord(error) : message;
}

Event stopEvent(std::string_view reason, int tokensOut) {
  Event e;
  e.kind = EventKind::Stop;
  e.text = reason;
  e.tokensOut = tokensOut;
  return e;
}

Event usageEvent(Usage u) {
  Event e;
  e.kind = EventKind::Usage;
  e.usage = u;
  return e;
}

// Keeps the address of the caller's call, which must live until the sink returns.
Event callEvent(const types::ToolCall& call) {
  Event e;
  e.kind = EventKind::ToolCall;
  e.call = &call;
  return e;
}

Event doneEvent() {
  Event e;
  e.kind = EventKind::Done;
  return e;
}

std::string_view defaultStop(bool calls) { return calls ? kStopToolUse : kStopEndTurn; }

// Valid JSON that is not an object is wrapped too: [1] becomes {"_raw": "[1]"}.
Json paramsFromArguments(const std::string& args) {
  if (auto j = util::parseJson(args); j && j->is_object()) return std::move(*j);
  return Json{{"_raw", args}};
}

namespace {

// The value of four hex digits at text[at], or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    // For "00e9" v runs 0, 0, 14, 233.
    v = v * 16 + d;
  }
  return v;
}

// The payload with bytes that are not UTF-8 and unpaired surrogate escapes made U+FFFD.
std::string repairedPayload(std::string_view payload) {
  const std::string text = util::validUtf8(payload) ? std::string(payload) : util::sanitizeUtf8(payload);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == 'u') {
      int v = hex4(text, i + 2);
      if (v >= 0xD800 && v <= 0xDBFF) {
        // The bound is checked before the next escape is looked at; a high half at the end of the
        // text gets -1 and counts as unpaired.
        int low = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? hex4(text, i + 8) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(text, i, 12);
          // A pair is 12 characters: 11 are skipped here and one by the loop.
          i += 11;
        } else {
          out += "\\ufffd";
          // Skips only the lone half, so an escape after it is examined on its own.
          i += 5;
        }
        continue;
      }
      if (v >= 0xDC00 && v <= 0xDFFF) {
        out += "\\ufffd";
        i += 5;
        continue;
      }
    }
    // Any other escape is kept as it is, its second character included (so "\\u" stays text).
    out += text[i];
    out += text[i + 1];
    ++i;
  }
  return out;
}

}  // namespace

// The strict parse comes first, so a sound payload is never copied or altered. Text broken in
// another way fails again, and that failure is returned.
util::Result<Json> readPayload(std::string_view payload) {
  auto doc = util::parseJson(payload);
  if (doc) return doc;
  return util::parseJson(repairedPayload(payload));
}

// The shared null lets lookups be chained without checks. A found member is a reference into j, so
// j must outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string str(const Json& j, const char* key) { return util::jsonStringOr(j, key, ""); }

int intOr(const Json& j, const char* key) {
  auto v = util::jsonInt(j, key);
  return v ? static_cast<int>(*v) : 0;
}

// Block entries

Json ephemeral() { return Json{{"type", "ephemeral"}}; }

std::string blockType(const Json& block) { return str(block, "type"); }

std::string joinedTexts(const Json& blocks, bool* any) {
  std::string out;
  *any = false;
  for (const Json& b : blocks) {
    if (blockType(b) != "text") continue;
    const Json& text = member(b, "text");
    // Empty texts are skipped before the separator is added: "a", "", "b" gives "a\nb", with no
    // blank line.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    if (*any) out += '\n';
    out += text.get_ref<const std::string&>();
    *any = true;
  }
  return out;
}

std::string argumentsText(const Json& block) { return util::dumpJsonHtmlSafe(member(block, "input")); }

}  // namespace solvaren::llm::dialect
