// Streams in the shape the model services send them, as the tests write them down: each event
// with its name and its data as the service wrote it, framed in each way the event-stream
// standard allows, and replayed byte for byte through the loopback gateway in small pieces.
#pragma once

#include <string>
#include <vector>

#include "llm/client.h"
#include "util/json.h"

namespace solvaren::llm::recorded {

using util::Json;

// One event of a recorded stream: its name (the `event:` field; empty when the service sends
// none) and its data as the service wrote it.
struct Recorded {
  std::string name;
  std::string data;
};

// How the stream's lines are framed. Every form is one the event-stream standard allows.
enum class Framing {
  Service,    // as the service sends it: "event: x\ndata: {...}\n\n"
  NoSpace,    // "data:{...}" (the blank after the colon is optional)
  CRLF,       // every line ended by CR LF
  CR,         // every line ended by a bare CR
  SplitData,  // one event's data over several "data:" lines, joined with line feeds
  Decorated,  // a byte-order mark, comments, ids and retry fields around the events
  NoTrailingBlank,  // the last event's data line ends the body: no blank line after it
};

inline const Framing kFramings[] = {Framing::Service,   Framing::NoSpace,   Framing::CRLF,           Framing::CR,
                                    Framing::SplitData, Framing::Decorated, Framing::NoTrailingBlank};

inline const char* framingName(Framing f) {
  switch (f) {
    case Framing::Service: return "service";
    case Framing::NoSpace: return "no-space";
    case Framing::CRLF: return "crlf";
    case Framing::CR: return "cr";
    case Framing::SplitData: return "split-data";
    case Framing::Decorated: return "decorated";
    case Framing::NoTrailingBlank: return "no-trailing-blank";
  }
  return "?";
}

inline std::string record(const std::vector<Recorded>& events, Framing f) {
  const std::string eol = f == Framing::CRLF ? "\r\n" : f == Framing::CR ? "\r" : "\n";
  std::string out;
  if (f == Framing::Decorated) out += "\xEF\xBB\xBF: stream opened" + eol + "retry: 3000" + eol + eol;
  int id = 0;
  for (const Recorded& e : events) {
    if (f == Framing::Decorated) out += ": keep-alive" + eol + "id: " + std::to_string(++id) + eol;
    if (!e.name.empty()) out += (f == Framing::NoSpace ? "event:" : "event: ") + e.name + eol;
    if (f == Framing::SplitData) {
      // A break after every comma that ends a member: the joined lines are the same JSON text.
      std::string piece;
      for (size_t i = 0; i < e.data.size(); ++i) {
        piece += e.data[i];
        if (e.data[i] == ',' && i + 1 < e.data.size() && e.data[i + 1] == '"') {
          out += "data: " + piece + eol;
          piece.clear();
        }
      }
      out += "data: " + piece + eol;
    } else {
      out += (f == Framing::NoSpace ? "data:" : "data: ") + e.data + eol;
    }
    if (f != Framing::NoTrailingBlank || &e != &events.back()) out += eol;
  }
  return out;
}

// The bytes as the gateway's writes: a piece ends after every carriage return (so that a CR and
// the LF after it arrive apart) and after at most 61 bytes.
inline Json replay(const std::string& bytes) {
  Json events = Json::array();
  std::string piece;
  for (char c : bytes) {
    piece += c;
    if (c == '\r' || piece.size() == 61) {
      events.push_back({{"bytes", piece}});
      piece.clear();
    }
  }
  if (!piece.empty()) events.push_back({{"bytes", piece}});
  return Json{{"events", events}};
}

// --- Recorded streams, one answer "Olá, mundo." per dialect -----------------------------------

inline std::string chunk(const std::string& choices, const std::string& usage = "null") {
  return R"({"id":"chatcmpl-R7f2","object":"chat.completion.chunk","created":1733900000,"model":"zq-fast",)"
         R"("system_fingerprint":"fp_5d1c","choices":[)" +
         choices + R"(],"usage":)" + usage + "}";
}

// Chat completions with stream_options.include_usage: the finish reason comes in a chunk without
// usage, the usage in a last chunk whose choice list is empty.
inline std::vector<Recorded> chatCompletionsStream() {
  return {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"content":"Olá"},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"content":", mundo."},"logprobs":null,"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"})")},
      {"", chunk("",
                 R"({"prompt_tokens":19,"completion_tokens":7,"total_tokens":26,"prompt_tokens_details":)"
                 R"({"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}})")},
      {"", "[DONE]"},
  };
}

inline std::vector<Recorded> thinkingStream() {
  return {
      {"", chunk(R"({"index":0,"delta":{"role":"assistant","content":null,"reasoning_content":"O usuário cumprimenta."},"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"content":"Olá"},"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{"content":", mundo."},"finish_reason":null})")},
      {"", chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})",
                 R"({"prompt_tokens":23,"completion_tokens":11,"total_tokens":34})")},
      {"", "[DONE]"},
  };
}

inline std::vector<Recorded> anthropicStream() {
  return {
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_01Xf","type":"message","role":"assistant",)"
       R"("model":"claude-x","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type": "ping"})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Olá"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", mundo."}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":9}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  };
}

inline std::string responseObject(const std::string& status, const std::string& rest) {
  return R"({"id":"resp_68a1","object":"response","created_at":1733900000,"status":")" + status +
         R"(","model":"gpt-x")" + rest + "}";
}

inline std::vector<Recorded> responsesStream() {
  return {
      {"response.created",
       R"({"type":"response.created","sequence_number":0,"response":)" +
           responseObject("in_progress", R"(,"output":[],"usage":null)") + "}"},
      {"response.output_item.added",
       R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_68a1",)"
       R"("type":"message","status":"in_progress","content":[],"role":"assistant"}})"},
      {"response.output_text.delta",
       R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"msg_68a1","output_index":0,)"
       R"("content_index":0,"delta":"Olá","logprobs":[]})"},
      {"response.output_text.delta",
       R"({"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_68a1","output_index":0,)"
       R"("content_index":0,"delta":", mundo.","logprobs":[]})"},
      {"response.completed",
       R"({"type":"response.completed","sequence_number":4,"response":)" +
           responseObject("completed", R"(,"usage":{"input_tokens":31,"input_tokens_details":{"cached_tokens":0},)"
                                       R"("output_tokens":6,"output_tokens_details":{"reasoning_tokens":0},)"
                                       R"("total_tokens":37})") +
           "}"},
  };
}

// A table row in the responses dialect (no built-in row speaks it).
inline const ModelDef& responsesRow() {
  static const ModelDef row = [] {
    ModelDef r;
    r.Key = r.ID = r.DisplayName = "gpt-x";
    r.Provider = "openai-compatible";
    r.APIDialect = "openai_responses";
    r.SupportsTools = true;
    r.ToolFormat = "json";
    return r;
  }();
  return row;
}


}  // namespace solvaren::llm::recorded
