/*
 * Runs a real HTTP server whose answers come from a script, so a client can be tested over a
 * socket. A chat request passes through handle in a fixed order: headers are checked, then the
 * size window, then an answer is taken by pick, and its events are rendered into steps that the
 * server plays back with pauses, drops or hangs. Server threads and the test's thread share the
 * script, the used marks and the recordings under one mutex, while stopping has its own mutex so
 * that a paused answer blocks nobody. Scripts are rendered once when parsed, so a bad event in a
 * listed response is reported at load time.
 */
#include "fakes/gateway/fake_gateway.h"

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <fstream>

#include "util/strings.h"

namespace solvaren::fakes {

using util::Json;

namespace {

constexpr std::string_view kChatSuffixes[] = {"/v1/chat", "/v1/chat/stream", "/v2/chat/stream"};

// The base is cut off and the rest must equal a suffix whole: "/api/v1/chat" leaves "/v1/chat" and
// matches, while "/api/v1/chat/x" does not.
bool isChatPath(std::string_view path) {
  for (std::string_view base : {"/api", "/zq"}) {
    if (!path.starts_with(base)) continue;
    std::string_view rest = path.substr(base.size());
    for (std::string_view s : kChatSuffixes)
      if (rest == s) return true;
  }
  return false;
}

// Looks at the ending only, so it means something only for a path that isChatPath has already
// accepted.
bool isStreamPath(std::string_view path) { return path.ends_with("/chat/stream"); }

// The blank line is what ends a server-sent event. dump() escapes newlines inside strings, so a
// payload always stays on its one data line.
std::string dataLine(const Json& payload) { return "data: " + payload.dump() + "\n\n"; }

// The value is narrowed to int, so this suits small counts, indexes and delays.
int intOr(const Json& j, const char* key, int fallback) {
  auto v = util::jsonInt(j, key);
  return v ? static_cast<int>(*v) : fallback;
}

// The payloads of one helper event in a dialect.
util::Status renderHelper(const std::string& dialect, const Json& ev, std::vector<ScriptStep>& out) {
  auto write = [&](const Json& payload) { out.push_back({ScriptStep::Write, dataLine(payload), 0}); };
  // Two dialect names share the chat shape. A name that matches none of the three gets the
  // content_block shape of the last branches.
  bool chat = dialect == "openai_chat" || dialect == "zq_chat_thinking";
  bool responses = dialect == "openai_responses";
  if (ev.contains("text")) {
    std::string t = ev["text"].get<std::string>();
    // The extra pair of braces makes "choices" a list holding one object; without it the value
    // would be the object itself.
    if (chat) write({{"choices", {{{"index", 0}, {"delta", {{"content", t}}}, {"finish_reason", nullptr}}}}});
    else if (responses) write({{"type", "response.output_text.delta"}, {"delta", t}});
    else write({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    return util::ok();
  }
  // In the responses dialect only the start of a reasoning item is written, without its text. The
  // text is read first in all dialects, so it must be a string there too.
  if (ev.contains("reasoning")) {
    std::string t = ev["reasoning"].get<std::string>();
    if (chat) write({{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", t}}}, {"finish_reason", nullptr}}}}});
    else if (responses) write({{"type", "response.output_item.added"}, {"item", {{"type", "reasoning"}}}});
    else write({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", t}}}});
    return util::ok();
  }
  // A script can spread one call over several events, for example one with id and name, a few with
  // pieces of "arguments", and a last one with "end".
  if (ev.contains("tool_call")) {
    const Json& tc = ev["tool_call"];
    if (!tc.is_object()) return util::fail("tool_call must be an object");
    std::string id = util::jsonStringOr(tc, "id", "");
    std::string name = util::jsonStringOr(tc, "name", "");
    std::string args = util::jsonStringOr(tc, "arguments", "");
    bool end = util::jsonBool(tc, "end").value_or(false);
    if (chat) {
      Json piece = {{"index", intOr(tc, "index", 0)}, {"type", "function"}};
      // Empty fields are left out, so a later fragment carries just its index, type and argument
      // text, and a client joins the fragments by index. The chat shape has no closing payload, so
      // "end" has no effect here.
      if (!id.empty()) piece["id"] = id;
      Json fn = Json::object();
      if (!name.empty()) fn["name"] = name;
      if (!args.empty()) fn["arguments"] = args;
      piece["function"] = fn;
      write({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {piece}}}}, {"finish_reason", nullptr}}}}});
    } else if (responses) {
      // One event can write up to three payloads: a name opens the call, arguments add to it,
      // "end" closes it. An event with name "f", arguments "{}" and end true writes all three; one
      // with arguments alone writes one.
      if (!name.empty())
        write({{"type", "response.output_item.added"},
               {"item", {{"type", "function_call"}, {"call_id", id}, {"name", name}}}});
      if (!args.empty()) write({{"type", "response.function_call_arguments.delta"}, {"delta", args}});
      if (end) write({{"type", "response.function_call_arguments.done"}});
    } else {
      // Blocks are told apart by index, so the start, the deltas and the stop of one call must use
      // the same one. A missing index means 0, which is also the index that text and reasoning
      // use.
      int index = intOr(tc, "index", 0);
      if (!name.empty())
        write({{"type", "content_block_start"},
               {"index", index},
               {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}}}});
      if (!args.empty())
        write({{"type", "content_block_delta"},
               {"index", index},
               {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}});
      if (end) write({{"type", "content_block_stop"}, {"index", index}});
    }
    return util::ok();
  }
  if (ev.contains("finish")) {
    std::string f = ev["finish"].get<std::string>();
    // Usage given on a finish event reaches the client in the responses and content_block shapes
    // only. A chat script needs a separate usage event.
    const Json usage = ev.value("usage", Json::object());
    if (chat) {
      write({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", f}}}}});
    } else if (responses) {
      Json resp = {{"status", f}};
      if (!usage.empty())
        resp["usage"] = {{"input_tokens", intOr(usage, "input", 0)}, {"output_tokens", intOr(usage, "output", 0)}};
      // Only "incomplete" selects the other event type; the status inside the payload is the
      // script's word unchanged.
      write({{"type", f == "incomplete" ? "response.incomplete" : "response.completed"}, {"response", resp}});
    } else {
      Json p = {{"type", "message_delta"}, {"delta", {{"stop_reason", f}}}};
      // Just the output count goes here, since in this shape the input count travels in
      // message_start, which a usage event writes.
      if (!usage.empty()) p["usage"] = {{"output_tokens", intOr(usage, "output", 0)}};
      write(p);
    }
    return util::ok();
  }
  // Reached only by an event without "finish". Missing counts are sent as 0.
  if (ev.contains("usage")) {
    const Json& u = ev["usage"];
    int in = intOr(u, "input", 0), outTok = intOr(u, "output", 0);
    if (chat) {
      // Chat usage comes in a chunk of its own with an empty "choices" list, so a client must not
      // assume that a first choice exists.
      write({{"choices", Json::array()}, {"usage", {{"prompt_tokens", in}, {"completion_tokens", outTok}}}});
    } else if (responses) {
      // Usage in this dialect travels inside a closing event, so a usage event also completes the
      // response. Putting the counts on the finish event instead gives a single closing event.
      write({{"type", "response.completed"},
             {"response", {{"status", "completed"}, {"usage", {{"input_tokens", in}, {"output_tokens", outTok}}}}}});
    } else {
      // This payload opens a message, so a script places its usage event before the text. Input 12
      // and output 0 write this one alone; output 3 adds a message_delta with the 3.
      write({{"type", "message_start"},
             {"message",
              {{"usage",
                {{"input_tokens", in},
                 {"cache_read_input_tokens", intOr(u, "cache_read", 0)},
                 {"cache_creation_input_tokens", intOr(u, "cache_creation", 0)}}}}}});
      if (outTok > 0) write({{"type", "message_delta"}, {"delta", Json::object()}, {"usage", {{"output_tokens", outTok}}}});
    }
    return util::ok();
  }
  if (ev.contains("error")) {
    std::string m = ev["error"].get<std::string>();
    if (chat) write({{"error", {{"message", m}}}});
    else if (responses) write({{"type", "response.failed"}, {"error", {{"message", m}}}});
    else write({{"type", "error"}, {"error", {{"type", "api_error"}, {"message", m}}}});
    return util::ok();
  }
  return util::fail("unknown event: " + ev.dump());
}

}  // namespace

// Names are compared without regard to case and the first match wins. An absent header and an
// empty one both give "".
std::string RecordedRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (util::equalFold(k, name)) return v;
  return "";
}

// A body cut at the recorded-body limit usually no longer parses and then reads as null; comparing
// bodySize with body.size() tells that case apart.
Json RecordedRequest::json() const {
  auto j = util::parseJson(body);
  return j ? *j : Json();
}

// Turns a response into steps without touching a server or any state, so parseGatewayScript can
// use it as a check and handle can use it again to serve. A response without "events" gives no
// steps and is not an error.
util::Result<std::vector<ScriptStep>> renderEvents(const Json& response) {
  std::vector<ScriptStep> steps;
  std::string dialect = util::jsonStringOr(response, "dialect", "openai_chat");
  auto it = response.find("events");
  if (it == response.end()) return steps;
  if (!it->is_array()) return util::fail("events must be a list");
  for (const Json& ev : *it) {
    if (!ev.is_object()) return util::fail("an event must be an object");
    // An event with "repeat" 3 is rendered three times in a row. With 0 or less it is skipped
    // entirely, so its content is not checked either.
    int repeat = intOr(ev, "repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      try {
        // "raw" adds one newline and so writes a single line: "event: x" followed by a data event
        // forms one named event. "bytes" adds nothing, which lets a script cut a frame in the
        // middle or leave its end off.
        if (ev.contains("raw")) {
          steps.push_back({ScriptStep::Write, ev["raw"].get<std::string>() + "\n", 0});
        } else if (ev.contains("bytes")) {
          steps.push_back({ScriptStep::Write, ev["bytes"].get<std::string>(), 0});
        } else if (ev.contains("data")) {
          // A string goes out as it stands, so a script can send data that is not JSON; other
          // values are serialized.
          const Json& d = ev["data"];
          steps.push_back({ScriptStep::Write, "data: " + (d.is_string() ? d.get<std::string>() : d.dump()) + "\n\n", 0});
        } else if (ev.contains("done")) {
          // The end mark of a chat stream. Only the presence of the key counts here, as it does
          // for "drop" and "hang".
          steps.push_back({ScriptStep::Write, "data: [DONE]\n\n", 0});
        } else if (ev.contains("sleep_ms")) {
          steps.push_back({ScriptStep::Sleep, "", intOr(ev, "sleep_ms", 0)});
        } else if (ev.contains("drop")) {
          steps.push_back({ScriptStep::Drop, "", 0});
        } else if (ev.contains("hang")) {
          steps.push_back({ScriptStep::Hang, "", 0});
        } else if (auto s = renderHelper(dialect, ev, steps); !s) {
          return util::fail(s.error());
        }
      } catch (const std::exception& e) {
        return util::fail(std::string("bad event ") + ev.dump() + ": " + e.what());
      }
    }
  }
  // Neighbouring writes go out as one piece, as a server would send them.
  std::vector<ScriptStep> merged;
  for (ScriptStep& s : steps) {
    // This applies only when the response sets "coalesce"; otherwise the steps stay separate. With
    // it, the steps write a, write b, sleep, write c become ab, sleep, c, since a step of another
    // kind ends the run.
    if (s.kind == ScriptStep::Write && !merged.empty() && merged.back().kind == ScriptStep::Write &&
        response.value("coalesce", false)) {
      merged.back().bytes += s.bytes;
    } else {
      merged.push_back(std::move(s));
    }
  }
  return merged;
}

// A bare list is short for an object with "responses" alone, leaving no key and no default.
util::Result<GatewayScript> parseGatewayScript(std::string_view text) {
  auto doc = util::parseJson(text);
  if (!doc) return util::fail("script: " + doc.error().message);
  GatewayScript s;
  const Json& j = *doc;
  if (j.is_array()) {
    for (const Json& r : j) s.responses.push_back(r);
  } else if (j.is_object()) {
    s.apiKey = util::jsonStringOr(j, "api_key", "");
    if (auto it = j.find("responses"); it != j.end()) {
      if (!it->is_array()) return util::fail("script: responses must be a list");
      for (const Json& r : *it) s.responses.push_back(r);
    }
    if (auto it = j.find("default"); it != j.end() && it->is_object()) s.defaultResponse = *it;
  } else {
    return util::fail("script: expected an object or a list");
  }
  for (const Json& r : s.responses) {
    if (!r.is_object()) return util::fail("script: every response must be an object");
    // The rendered steps are thrown away; only success matters. handle renders the response again
    // when it is served.
    if (auto st = renderEvents(r); !st) return util::fail("script: " + st.error().message);
    if (auto it = r.find("tools"); it != r.end() && !(it->is_string() && (*it == "native" || *it == "text")))
      return util::fail("script: tools must be \"native\" or \"text\"");
  }
  return s;
}

// httplib runs handle on its worker threads while the test calls the public methods, so the fields
// after mu are read and written under mu. stopMu guards stopping alone, and no method holds both
// locks.
struct FakeGateway::Impl {
  httplib::Server svr;
  std::thread thread;

  mutable std::mutex mu;
  GatewayScript script;
  int64_t window = 0;
  Responder responder;
  // The largest size_t, so bodies are kept whole until a limit is set.
  size_t bodyLimit = SIZE_MAX;
  // Runs parallel to script.responses, one mark for each entry. Code that changes the length of
  // one must change the other under the same lock, or pick reads past the end.
  std::vector<bool> used;
  std::vector<RecordedRequest> recorded;
  std::string recordFile;

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;

  // Sleeps unless the server is stopping; false when it is.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(stopMu);
    // wait_for returns the predicate's value: a full wait gives false, so pause returns true. If
    // stopping was set beforehand, it returns at once without sleeping.
    return !stopCv.wait_for(lk, d, [&] { return stopping; });
  }
  // Has no time limit, so the worker stays here until stop() sets the flag, even if the client has
  // gone.
  void hang() {
    std::unique_lock lk(stopMu);
    stopCv.wait(lk, [&] { return stopping; });
  }

  // Whether a response fits a request by the way the request offers tools: "native" fits one
  // whose JSON body has a non-empty "tools" list, "text" one without; no "tools" fits both.
  static bool fitsTools(const Json& r, bool nativeTools) {
    std::string want = util::jsonStringOr(r, "tools", "");
    // For "text" the first comparison is false, so it fits when nativeTools is false as well; for
    // "native" both must be true.
    return want.empty() || (want == "native") == nativeTools;
  }

  // The response a request to path gets: the first unused one that fits, else the responder's,
  // else the default. `take` marks it used (and asks the responder).
  std::optional<Json> pick(const std::string& path, bool chat, bool nativeTools, bool take = true,
                           const RecordedRequest* req = nullptr) {
    // The search and the marking happen under one lock, so two requests at the same moment cannot
    // take the same response. The result is a copy that stays valid if the script is replaced.
    std::unique_lock lk(mu);
    for (size_t i = 0; i < script.responses.size(); ++i) {
      if (used[i]) continue;
      const Json& r = script.responses[i];
      std::string want = util::jsonStringOr(r, "path", "");
      // Without a "path" a response fits chat paths only; with one it fits that exact path, chat
      // or not. An entry that does not fit is passed over but stays unused for a later request.
      if ((want.empty() ? chat : want == path) && fitsTools(r, nativeTools)) {
        if (take) used[i] = true;
        return r;
      }
    }
    // Skipped when only peeking, so the responder is asked at most once for a request.
    if (take && chat && responder && req) {
      // The responder is copied and called without the lock because it may itself call push or
      // requests, which lock mu and would deadlock.
      Responder ask = responder;
      lk.unlock();
      if (auto r = ask(*req)) return r;
      lk.lock();
    }
    // The default has no used mark, so it can answer repeatedly, and its "tools" value is not
    // consulted.
    if (script.defaultResponse) {
      std::string want = util::jsonStringOr(*script.defaultResponse, "path", "");
      if (want.empty() ? chat : want == path) return *script.defaultResponse;
    }
    return std::nullopt;
  }

  // The answer with every usage event reporting `tokens` as its input.
  static Json withPromptTokens(Json answer, int64_t tokens) {
    // answer is a copy, so the script keeps its own numbers. Events without usage gain none, and
    // output counts stay as scripted. A body of 400 bytes reports 100.
    auto it = answer.find("events");
    if (it == answer.end() || !it->is_array()) return answer;
    for (Json& ev : *it) {
      if (!ev.is_object()) continue;
      // A usage event, or the usage a finish event carries.
      if (auto u = ev.find("usage"); u != ev.end() && u->is_object()) (*u)["input"] = tokens;
    }
    return answer;
  }

  void record(RecordedRequest rec) {
    std::lock_guard lk(mu);
    // The file gets the whole body, so this must come before the cut below. Opening it anew for
    // each request closes and flushes it, so the line can be read while the server runs, and the
    // lock keeps lines from mixing.
    if (!recordFile.empty()) {
      Json h = Json::object();
      // A JSON object holds one value for a name, so of repeated headers the last one lands in the
      // file; the record in memory keeps them all.
      for (auto& [k, v] : rec.headers) h[k] = v;
      Json line = {{"method", rec.method}, {"path", rec.path}, {"headers", h}, {"body", rec.body}, {"status", rec.status}};
      std::ofstream f(recordFile, std::ios::app);
      f << util::dumpJson(line) << "\n";
    }
    if (rec.body.size() > bodyLimit) rec.body.resize(bodyLimit);
    recorded.push_back(std::move(rec));
  }

  // A failed header check: answered at once, recorded with its status.
  // versionRequired: the response the request would get does not say "require_client_version":
  // false.
  std::optional<std::pair<int, std::string>> checkHeaders(const httplib::Request& req, bool stream,
                                                          bool versionRequired) {
    // The first failed check decides the answer: problems with the key give 401, the other headers
    // 400.
    auto hv = [&](const char* name) { return req.get_header_value(name); };
    if (hv("X-API-Key").empty()) return std::make_pair(401, std::string("fake-gateway: missing header X-API-Key"));
    {
      std::lock_guard lk(mu);
      if (!script.apiKey.empty() && hv("X-API-Key") != script.apiKey)
        return std::make_pair(401, std::string(R"({"error":"invalid API key"})"));
    }
    // A substring search, so "application/json; charset=utf-8" passes too. Accept, further down,
    // must match exactly.
    if (hv("Content-Type").find("application/json") == std::string::npos)
      return std::make_pair(400, std::string("fake-gateway: missing header Content-Type: application/json"));
    if (versionRequired && hv("X-Client-Version").empty())
      return std::make_pair(400, std::string("fake-gateway: missing header X-Client-Version"));
    if (stream && hv("Accept") != "text/event-stream")
      return std::make_pair(400, std::string("fake-gateway: missing header Accept: text/event-stream"));
    return std::nullopt;
  }

  // Called on a server thread for the routed methods and paths. Each way out either fills res or
  // returns because the server is stopping.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // The two control paths are answered before a record is made, so they do not show up among the
    // recorded requests.
    if (req.path == "/__requests") {
      Json list = Json::array();
      for (const RecordedRequest& r : snapshot()) {
        Json h = Json::object();
        for (auto& [k, v] : r.headers) h[k] = v;
        list.push_back({{"method", r.method}, {"path", r.path}, {"headers", h}, {"body", r.body}, {"status", r.status}});
      }
      res.set_content(util::dumpJson(list), "application/json");
      return;
    }
    if (req.path == "/__script" && req.method == "POST") {
      auto s = parseGatewayScript(req.body);
      if (!s) {
        res.status = 400;
        res.set_content(s.error().message, "text/plain");
        return;
      }
      // Requests recorded so far and the window stay as they were. An answer already being sent
      // works on its own copy of the steps.
      setScript(std::move(*s));
      res.set_content("ok", "text/plain");
      return;
    }

    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    rec.bodySize = req.body.size();
    for (auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    bool chat = isChatPath(req.path);
    bool nativeTools = false;
    // A body that is not a JSON object counts as offering no tools, so it is matched with "text"
    // responses or those that leave "tools" out.
    if (auto body = util::parseJson(req.body); body && body->is_object()) {
      auto t = body->find("tools");
      nativeTools = t != body->end() && t->is_array() && !t->empty();
    }
    if (chat && req.method == "POST") {
      // Peeks without taking, because a request refused for its headers must leave its response
      // for the retry. When nothing fits, the version header is required.
      auto next = pick(req.path, chat, nativeTools, false);
      bool versionRequired = !next || util::jsonBool(*next, "require_client_version").value_or(true);
      if (auto bad = checkHeaders(req, isStreamPath(req.path), versionRequired)) {
        rec.status = bad->first;
        record(std::move(rec));
        res.status = bad->first;
        res.set_content(bad->second, "text/plain");
        return;
      }
    }
    // A request above the enforced window is refused before any answer is taken for it.
    const int64_t promptTokens = static_cast<int64_t>(req.body.size() / 4);
    // Read once under the lock, so the refusal and the reported token count further down work from
    // the same setting.
    int64_t limit = 0;
    {
      std::lock_guard lk(mu);
      limit = window;
    }
    // Only a count above the limit is refused. With a limit of 1000, a body of 4003 bytes counts
    // as 1000 and passes, while 4004 bytes count as 1001 and are refused.
    if (chat && req.method == "POST" && limit > 0 && promptTokens > limit) {
      rec.status = 400;
      record(std::move(rec));
      res.status = 400;
      Json err = {{"error",
                   {{"message", "context length exceeded: requested " + std::to_string(promptTokens) + " tokens"},
                    {"type", "invalid_request_error"},
                    {"code", "context_length_exceeded"}}}};
      res.set_content(err.dump(), "application/json");
      return;
    }
    // The responder sees the request with its full body but with status 0, since no answer has
    // been chosen yet.
    std::optional<Json> answer = pick(req.path, chat, nativeTools, true, &rec);
    if (answer && limit > 0) answer = withPromptTokens(*answer, promptTokens);
    if (!answer) {
      // A chat path with nothing left to answer gives 500, while an unscripted path gives 404 like
      // an unknown page.
      rec.status = chat ? 500 : 404;
      record(std::move(rec));
      res.status = chat ? 500 : 404;
      res.set_content("fake-gateway: no scripted response for " + req.path, "text/plain");
      return;
    }
    const Json& a = *answer;
    // Held whole first: the client waits for the status line (a slow gateway's first byte).
    if (int d = intOr(a, "delay_ms", 0); d > 0 && !pause(std::chrono::milliseconds(d))) return;
    int status = intOr(a, "status", 200);
    rec.status = status;
    // Recorded before the body goes out, so a stream still running is already listed. A request
    // held by "delay_ms" appears only after the delay, and not at all if the server stops during
    // it.
    record(std::move(rec));
    res.status = status;
    if (auto h = a.find("headers"); h != a.end() && h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        if (it->is_string()) res.set_header(it.key().c_str(), it->get<std::string>());
    // "events" wins over "json", and "json" over "body", when a response has more than one of
    // them.
    if (a.contains("events")) {
      auto steps = renderEvents(a);
      // The provider runs after handle has returned, so the steps must live on the heap and be
      // owned by the lambda. If rendering fails the stream is empty and ends normally.
      auto shared = std::make_shared<std::vector<ScriptStep>>(steps ? std::move(*steps) : std::vector<ScriptStep>{});
      res.set_chunked_content_provider(
          util::jsonStringOr(a, "content_type", "text/event-stream"), [this, shared](size_t, httplib::DataSink& sink) {
            // One call of the provider plays the whole script. Returning false makes the library
            // break off the connection, so the client sees a body without its end.
            for (const ScriptStep& s : *shared) {
              switch (s.kind) {
                case ScriptStep::Write:
                  if (!sink.write(s.bytes.data(), s.bytes.size())) return false;
                  break;
                case ScriptStep::Sleep:
                  if (!pause(std::chrono::milliseconds(s.sleepMs))) return false;
                  break;
                case ScriptStep::Drop:
                  return false;  // the connection closes without the end of the body
                case ScriptStep::Hang:
                  hang();
                  return false;
              }
            }
            // Sends the closing chunk. Without it the library would call the provider again and
            // the steps would be replayed.
            sink.done();
            return true;
          });
      return;
    }
    if (auto j = a.find("json"); j != a.end()) {
      res.set_content(j->dump(), "application/json");
      return;
    }
    res.set_content(util::jsonStringOr(a, "body", ""), util::jsonStringOr(a, "content_type", "text/plain"));
  }

  // Copies under the lock, so the caller can walk the list while workers add to it.
  std::vector<RecordedRequest> snapshot() const {
    std::lock_guard lk(mu);
    return recorded;
  }

  void setScript(GatewayScript s) {
    std::lock_guard lk(mu);
    script = std::move(s);
    // The fresh marks make a newly set script start from its first response.
    used.assign(script.responses.size(), false);
  }
};

FakeGateway::FakeGateway(GatewayScript script) : impl_(std::make_unique<Impl>()) {
  impl_->setScript(std::move(script));
  // The library gives up on a client that takes no bytes for 5 seconds, which a loaded machine
  // (or a sanitizer build) reading a large answer can reach; a client that is gone still fails
  // the next write at once.
  impl_->svr.set_write_timeout(30, 0);
  // The library's worker waits out its keep-alive time on an idle connection before it sees a
  // stop, and a stop joins them: with its 5 seconds every test that stops a gateway its client
  // still holds a connection to waited 5 seconds. A client reusing a connection after a second
  // opens a new one, as it would against any gateway that closed it.
  impl_->svr.set_keep_alive_timeout(1);
  // The methods share one handler, so a request to a path nobody scripted still reaches handle and
  // is recorded with its 404. Capturing this is sound because the class cannot be copied.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->svr.Post(R"(/.*)", h);
  impl_->svr.Get(R"(/.*)", h);
  impl_->svr.Put(R"(/.*)", h);
  impl_->svr.Delete(R"(/.*)", h);
}

// The thread must be joined before Impl goes away: destroying a joinable std::thread ends the
// program, and the workers use Impl's fields.
FakeGateway::~FakeGateway() { stop(); }

bool FakeGateway::start(int port) {
  // Every write goes out at once: a client that reuses its connection would otherwise wait on
  // the delayed acknowledgement of the previous answer's last small write.
  impl_->svr.set_tcp_nodelay(true);
  // Binding happens here rather than on the new thread, so a port in use is reported by the return
  // value and port_ is known before the first request.
  if (port == 0) {
    port_ = impl_->svr.bind_to_any_port("127.0.0.1");
  } else {
    port_ = impl_->svr.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) return false;
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  // Waits at least 500 times 2 ms, about a second, for the server to run, so a client can connect
  // as soon as start returns true.
  for (int i = 0; i < 500 && !impl_->svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return impl_->svr.is_running();
}

// The order matters: paused and hanging answers are woken first, because the join below waits for
// their workers. A second call finds nothing to join, so the destructor may follow an explicit
// stop. The flag stays set afterwards.
void FakeGateway::stop() {
  if (!impl_) return;
  {
    // Setting the flag under the waiters' mutex keeps a thread that has just tested it from going
    // to sleep and missing the notification.
    std::lock_guard lk(impl_->stopMu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Useful only after start has succeeded, since port_ is 0 before that.
std::string FakeGateway::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeGateway::baseURL() const { return origin() + "/api"; }

void FakeGateway::setScript(GatewayScript script) { impl_->setScript(std::move(script)); }

// The new script has no key, so a key set earlier is no longer checked. Without a "path" the
// response answers chat paths, and other paths still get 404.
void FakeGateway::answerEveryRequest(Json response) {
  GatewayScript script;
  script.defaultResponse = std::move(response);
  setScript(std::move(script));
}

// Keeps the existing marks, key and default. The response is added as given, without the checks
// that parseGatewayScript makes.
void FakeGateway::push(Json response) {
  std::lock_guard lk(impl_->mu);
  impl_->script.responses.push_back(std::move(response));
  impl_->used.push_back(false);
}

std::vector<RecordedRequest> FakeGateway::requests() const { return impl_->snapshot(); }

size_t FakeGateway::requestCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded.size();
}

// Only the list in memory is emptied; used marks and the record file stay.
void FakeGateway::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->recorded.clear();
}

void FakeGateway::enforceWindow(int64_t tokens) {
  std::lock_guard lk(impl_->mu);
  impl_->window = tokens;
}

void FakeGateway::setResponder(Responder responder) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(responder);
}

// Applies to requests recorded from now on; bodies already stored keep their length.
void FakeGateway::setRecordedBodyLimit(size_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->bodyLimit = bytes;
}

void FakeGateway::setRecordFile(std::string path) {
  std::lock_guard lk(impl_->mu);
  impl_->recordFile = std::move(path);
}

}  // namespace solvaren::fakes
