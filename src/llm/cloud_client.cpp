#include "llm/cloud_client.h"

#include <atomic>
#include <map>

#include <fmt/format.h>

#include "config/config.h"
#include "config/site.h"
#include "config/version.h"
#include "llm/chat_chunk.h"
#include "llm/cloud_internal.h"
#include "llm/request_body.h"
#include "llm/retry.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "llm/wire_debug.h"
#include "llm/zq_normalize.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::llm {

using util::Json;

namespace {

constexpr size_t kStreamChannelCapacity = 100;
constexpr size_t kHttpErrorLogBytes = 500;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared pieces

namespace detail {

util::HttpRequest gatewayRequest(const std::string& url, const std::string& apiKey, std::string body, bool stream) {
  util::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-API-Key", apiKey},
                 {"X-Client-Version", config::ClientVersion()}};
  if (stream) req.headers.emplace_back("Accept", "text/event-stream");
  return req;
}

std::string invalidKeyText() { return "invalid API key. Get a new one at " + config::ProductSite(); }

util::Error stalledError(util::Duration limit, std::string_view model) {
  return util::Error(fmt::format("stream stalled: no data for {} (model={})", util::formatDuration(limit), model));
}

util::Status sendText(const util::Context& ctx, const std::shared_ptr<util::Channel<std::string>>& out,
                      std::string text) {
  if (!out) return util::ok();
  if (out->send(ctx, std::move(text))) return util::ok();
  if (ctx.done()) return util::fail(contextError(ctx));
  return util::fail("text channel closed");
}

std::string readErrorBody(const util::Context& ctx, util::HttpResponse& resp) {
  std::string body;
  for (;;) {
    auto piece = resp.read(ctx);
    if (!piece || !*piece) break;
    body += **piece;
  }
  resp.close();
  return body;
}

util::Result<std::unique_ptr<util::HttpResponse>> openGateway(const util::Context& ctx, const std::string& url,
                                                              const std::string& apiKey, std::string body,
                                                              bool stream) {
  auto opened = util::httpOpen(ctx, gatewayRequest(url, apiKey, std::move(body), stream));
  if (!opened) {
    if (ctx.done()) return util::fail(contextError(ctx));
    return util::fail(util::wrap("cloud request failed", opened.error()));
  }
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status == 426) {
    resp->close();
    return util::fail(UpdateNotice());
  }
  if (status == 401) {
    resp->close();
    return util::fail(invalidKeyText());
  }
  return resp;
}

util::Status readToolTurnLines(const util::Context& ctx, IdleTimeoutReader& reader, util::Duration next,
                               std::string_view model, const EventDataHandler& onData) {
  LineReader lines(reader);
  bool seen = false;
  std::optional<util::Error> readErr;
  for (;;) {
    auto got = lines.next(ctx);
    if (!got) {
      readErr = got.error();
      break;
    }
    if (!*got) break;
    if (ctx.done()) return util::fail(contextError(ctx));
    std::string_view line = **got;
    if (!seen && !util::trimSpace(line).empty()) {
      seen = true;
      reader.SetTimeout(next);
    }
    if (auto data = dataPayload(line)) {
      if (*data == kDonePayload) break;
      if (auto s = onData(*data, line); !s) return util::fail(s.error());
      continue;
    }
    if (line.starts_with("{")) {
      if (auto doc = util::parseJson(line); doc && doc->is_object()) {
        auto err = doc->find("error");
        if (err != doc->end()) {
          std::string msg = util::jsonStringOr(*err, "message", "");
          if (!msg.empty()) return util::fail("gateway: " + msg);
        }
      }
    }
  }
  if (readErr) {
    if (ctx.done()) return util::fail(contextError(ctx));
    if (isStreamIdleTimeout(*readErr)) return util::fail(stalledError(reader.timeout(), model));
    return util::fail(*readErr);
  }
  return util::ok();
}

}  // namespace detail

std::string InstallerScriptURL() { return config::ProductSite() + "/install.sh"; }

std::string UpdateNotice() {
  std::string bar = util::repeat("═", 60);
  std::string out = "\n";
  out += "╔" + bar + "╗\n";
  out += "║              ATUALIZAÇÃO OBRIGATÓRIA                       ║\n";
  out += "╠" + bar + "╣\n";
  out += "║  Sua versão (" + config::ClientVersion() + ") não é mais suportada.\n";
  out += "║" + std::string(60, ' ') + "║\n";
  out += "║  Execute para atualizar:                                   ║\n";
  out += "║  curl -fsSL " + InstallerScriptURL() + " | bash\n";
  out += "╚" + bar + "╝\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction

util::Result<std::shared_ptr<CloudClient>> NewCloudClient(const std::string& apiKey, const std::string& endpoint,
                                                          const std::string& model, int maxTokens, double temperature) {
  if (apiKey.empty()) return util::fail("API key is required. Get one at " + config::ProductSite());
  std::string ep = endpoint.empty() ? config::DefaultGatewayBase() : endpoint;
  // Keys never travel over plain http to another machine. Schemes are compared without regard
  // to case ("HTTP://" is plain http too).
  auto hasScheme = [&](std::string_view scheme) {
    return ep.size() >= scheme.size() && util::asciiLower(std::string_view(ep).substr(0, scheme.size())) == scheme;
  };
  if (hasScheme("http://") && !util::isLocalhost(ep)) ep = "https://" + ep.substr(7);
  if (hasScheme("https://") && ep.ends_with(":8080")) ep.resize(ep.size() - 5);
  const std::string& former = config::FormerGatewayBase();
  if (auto pos = ep.find(former); pos != std::string::npos) ep.replace(pos, former.size(), config::DefaultGatewayBase());
  std::string id = model, key = model;
  if (const ModelDef* row = GetModel(model)) {
    id = row->ID;
    key = row->Key;
  }
  return std::make_shared<CloudClient>(apiKey, ep, id, key, maxTokens, temperature);
}

util::Result<std::shared_ptr<Client>> NewClient(const config::LLMConfig& cfg) {
  std::string model = cfg.Model;
  if (const ModelDef* row = GetModel(cfg.Model)) model = row->ID;
  if (cfg.CloudAPIKey.empty()) {
    return util::fail(fmt::format("cloud API key is required for model {} — set cloud.api_key in ~/.solvaren/config.yaml",
                                  cfg.Model));
  }
  std::string endpoint = cfg.CloudEndpoint.empty() ? config::DefaultGatewayBase() : cfg.CloudEndpoint;
  auto c = NewCloudClient(cfg.CloudAPIKey, endpoint, model, cfg.MaxTokens, cfg.Temperature);
  if (!c) return util::fail(c.error());
  return std::shared_ptr<Client>(std::move(*c));
}

struct CloudClient::StreamTask {
  std::function<void()> cancel;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

CloudClient::CloudClient(std::string apiKey, std::string apiEndpoint, std::string model, std::string modelKey,
                         int maxTokens, double temperature)
    : apiKey_(std::move(apiKey)),
      apiEndpoint_(std::move(apiEndpoint)),
      model_(std::move(model)),
      modelKey_(std::move(modelKey)),
      maxTokens_(maxTokens),
      temperature_(temperature) {}

CloudClient::~CloudClient() { reapStreams(true); }

void CloudClient::reapStreams(bool all) {
  std::list<std::unique_ptr<StreamTask>> done;
  {
    std::lock_guard lk(streamsMu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (all || (*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) {
    if (all) t->cancel();
    if (t->thread.joinable()) t->thread.join();
  }
}

std::string CloudClient::Model() const {
  std::lock_guard lk(mu);
  return model_;
}

void CloudClient::SetModel(std::string_view name) {
  std::lock_guard lk(mu);
  if (const ModelDef* row = GetModel(name)) {
    model_ = row->ID;
    modelKey_ = row->Key;
  } else {
    model_ = std::string(name);
    modelKey_ = std::string(name);
  }
}

void CloudClient::SetPendingSkill(util::Json skill) {
  std::lock_guard lk(mu);
  pendingSkill_ = std::move(skill);
}

util::Json CloudClient::consumePendingSkill() {
  std::lock_guard lk(mu);
  return std::exchange(pendingSkill_, util::Json());
}

ModelSelection CloudClient::selection() const {
  std::lock_guard lk(mu);
  return {model_, modelKey_, GetModel(modelKey_)};
}

const ModelDef* CloudClient::modelDef() const { return selection().row; }

std::string CloudClient::baseFor(const ModelSelection& sel) const {
  if (!sel.row || sel.row->Route != "zq") return apiEndpoint_;
  if (apiEndpoint_.size() > 3 && apiEndpoint_.ends_with("/api"))
    return apiEndpoint_.substr(0, apiEndpoint_.size() - 4) + "/zq";
  return config::DefaultZqBase();
}

std::string CloudClient::zqEndpoint() const { return baseFor(selection()); }

void CloudClient::SetTimings(CloudTimings t) { timings_ = std::move(t); }

const util::Clock& CloudClient::clock() const { return timings_.Clock ? *timings_.Clock : *util::Clock::real(); }

util::Duration CloudClient::firstIdle(const ModelSelection& sel) const {
  return sel.row && sel.row->Provider == "openai" ? timings_.OpenAIFirstIdle : timings_.FirstIdle;
}

util::Duration CloudClient::nextIdle(const ModelSelection& sel) const {
  return sel.row && sel.row->Provider == "openai" ? timings_.OpenAINextIdle : timings_.NextIdle;
}

util::Result<int> CloudClient::CountTokens(std::string_view text) { return static_cast<int>(text.size() / 4); }

// ---------------------------------------------------------------------------------------------
// The streamed tool turn

util::Result<ToolResponse> CloudClient::ChatWithTools(const util::Context& ctx,
                                                      const std::vector<types::Message>& messages,
                                                      const std::vector<ToolDef>& tools,
                                                      const std::shared_ptr<util::Channel<std::string>>& out,
                                                      ChatOptions opts) {
  ModelSelection sel = selection();
  int maxTok = opts.MaxTokens > 0 ? opts.MaxTokens : maxTokens_;
  if (sel.row && sel.row->APIDialect == kDialectThinking)
    return chatWithToolsThinking(ctx, sel, messages, tools, out, maxTok);

  Conversation conv = blockConversation(messages);
  bool sendTools = !tools.empty();
  if (sel.row && sel.row->Route == "zq" && !tools.empty()) {
    if (!sel.row->SupportsTools && sel.row->ToolFormat == "xml") {
      conv.system = prepareSystemPromptForZQ(sel.model, conv.system, tools);
      sendTools = false;
    } else if (sel.row->APIDialect == kDialectOpenAIChat) {
      conv.system = prepareSystemPromptForZQ(sel.model, conv.system, tools);
    }
  }
  if (sel.row && sel.row->CachingDialect == "anthropic") addCacheBreakpoint(conv.entries);
  BodyParams params{sel.model, sel.row, maxTok, temperature_, consumePendingSkill()};
  Json body = buildRequestBodyAny(params, conv.system, conv.entries, true);
  std::string dialect = bodyDialect(sel.row);
  if (sendTools) addToolsMember(body, dialect, tools);
  if (dialect == kDialectOpenAIResponses) {
    const Json& input = body["input"];
    util::logf("[cloud] OpenAI ChatWithTools: model={} tools={} input_type={} instructions_len={}", sel.model,
               sendTools ? tools.size() : 0, input.is_string() ? "string" : "array", conv.system.size());
  }
  std::string text = util::dumpJsonHtmlSafe(body);

  RetrySpec spec;
  spec.tag = "[cloud]";
  spec.attempt = [&](int) { return chatWithToolsOnce(ctx, sel, text, out); };
  spec.isEmpty = [](const ToolResponse& r) { return r.Text.empty() && r.ToolCalls.empty(); };
  spec.emptyLogLine = [](int attempt, const ToolResponse& r) {
    return fmt::format("[cloud] empty response attempt {}/{} (tokensIn={} tokensOut={} stop={} model={})", attempt,
                       kMaxAttempts, r.TokensIn, r.TokensOut, r.StopReason, r.Model);
  };
  auto result = retryToolTurn(ctx, clock(), spec);
  if (!result) return result;
  ToolResponse& r = *result;
  if (r.CacheRead > 0 || r.CacheCreation > 0) {
    double sum = static_cast<double>(r.CacheRead) + r.TokensIn + r.CacheCreation;
    double share = sum < 1 ? 0 : static_cast<double>(r.CacheRead) / sum * 100;
    util::logf("[cloud] cache: read={} create={} total_in={} ({:.0f}% cached)", r.CacheRead, r.CacheCreation,
               r.TokensIn, share);
  }
  if (sel.row && sel.row->Route == "zq") NormalizeToolResponse(sel.model, &r);
  wireLogFinal(sel.model, &r);
  return result;
}

namespace {

struct chatCompletionsToolCall {
  std::string ID;
  std::string Name;
  std::string Args;
};

// A JSON object read from an argument text, or {"_raw": text}.
Json paramsFromArguments(const std::string& args) {
  if (auto j = util::parseJson(args); j && j->is_object()) return std::move(*j);
  return Json{{"_raw", args}};
}

int jsonIntOr(const Json& j, const char* key) {
  auto v = util::jsonInt(j, key);
  return v ? static_cast<int>(*v) : 0;
}

const Json& jmember(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string jstr(const Json& j, const char* key) { return util::jsonStringOr(j, key, ""); }

}  // namespace

util::Result<ToolResponse> CloudClient::chatWithToolsOnce(const util::Context& ctx, const ModelSelection& sel,
                                                          const std::string& body,
                                                          const std::shared_ptr<util::Channel<std::string>>& out) {
  std::string url = baseFor(sel) + "/v2/chat/stream";
  auto opened = detail::openGateway(ctx, url, apiKey_, body, true);
  if (!opened) return util::fail(opened.error());
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status != 200) {
    std::string text = detail::readErrorBody(ctx, *resp);
    util::logf("[cloud] ChatWithTools HTTP error: status={} body={}", status, truncateLog(text, kHttpErrorLogBytes));
    return util::fail(fmt::format("cloud error ({}): {}", status, text));
  }

  ToolResponse r;
  r.Model = sel.model;
  const std::string dialect = bodyDialect(sel.row);
  const bool zq = sel.row && sel.row->Route == "zq";
  streamFilter filter;
  if (zq) wireLogRequest(sel.model, dialectName(sel.row), body, "", -1);
  IdleTimeoutReader reader(httpBody(std::move(resp), url), firstIdle(sel));

  std::map<int64_t, chatCompletionsToolCall> accs;
  std::vector<int64_t> order;
  std::string curID, curName, curArgs;
  bool inToolBlock = false;
  ChatChunk chunk;

  auto emit = [&](std::string text) { return detail::sendText(ctx, out, std::move(text)); };

  auto handleChat = [&](std::string_view payload) -> util::Status {
    if (!parseChatChunk(payload, chunk)) return util::ok();
    if (chunk.HasError && !chunk.ErrorMessage.empty()) return util::fail("zq: " + chunk.ErrorMessage);
    if (chunk.HasUsage) {
      r.TokensIn = static_cast<int>(chunk.PromptTokens);
      r.TokensOut = static_cast<int>(chunk.CompletionTokens);
    }
    for (ChatChoice& c : chunk.Choices) {
      if (!c.Content.empty()) {
        r.Text += c.Content;
        if (zq) {
          std::string shown = filter.Push(c.Content);
          if (!shown.empty())
            if (auto s = emit(std::move(shown)); !s) return s;
        } else if (auto s = emit(c.Content); !s) {
          return s;
        }
      }
      for (ChatToolPiece& t : c.ToolCalls) {
        auto [it, fresh] = accs.try_emplace(t.Index);
        if (fresh) order.push_back(t.Index);
        if (!t.ID.empty()) it->second.ID = t.ID;
        if (!t.Name.empty()) it->second.Name = t.Name;
        if (!t.Arguments.empty()) it->second.Args += t.Arguments;
      }
      if (!c.FinishReason.empty()) {
        r.StopReason = c.FinishReason == "length"       ? kStopMaxTokens
                       : c.FinishReason == "tool_calls" ? kStopToolUse
                                                        : kStopEndTurn;
      }
    }
    return util::ok();
  };

  auto handleResponses = [&](std::string_view payload) -> util::Status {
    auto doc = util::parseJson(payload);
    if (!doc || !doc->is_object()) return util::ok();
    const Json& j = *doc;
    const Json& err = jmember(j, "error");
    if (err.is_object() && !jstr(err, "message").empty()) return util::fail("openai: " + jstr(err, "message"));
    std::string type = jstr(j, "type");
    if (type == "response.failed") {
      return util::fail("openai: " + (err.is_object() ? jstr(err, "message") : std::string("openai request failed")));
    }
    if (type == "response.completed") {
      const Json& resp = jmember(j, "response");
      const Json& usage = jmember(resp, "usage");
      r.TokensIn = jsonIntOr(usage, "input_tokens");
      r.TokensOut = jsonIntOr(usage, "output_tokens");
      r.StopReason = jstr(resp, "status") == "incomplete" ? kStopMaxTokens : kStopEndTurn;
      if (!r.ToolCalls.empty()) r.StopReason = kStopToolUse;
    } else if (type == "response.incomplete") {
      r.TokensOut = jsonIntOr(jmember(jmember(j, "response"), "usage"), "output_tokens");
      r.StopReason = kStopMaxTokens;
    } else if (type == "response.output_item.added") {
      const Json& item = jmember(j, "item");
      if (jstr(item, "type") == "function_call") {
        curID = jstr(item, "call_id");
        curName = jstr(item, "name");
        curArgs.clear();
      }
    } else if (type == "response.output_text.delta") {
      std::string d = sanitizeOpenAIDelta(jstr(j, "delta"));
      if (!d.empty()) {
        r.Text += d;
        if (auto s = emit(std::move(d)); !s) return s;
      }
    } else if (type == "response.function_call_arguments.delta") {
      curArgs += jstr(j, "delta");
    } else if (type == "response.function_call_arguments.done") {
      r.ToolCalls.push_back(ToolCall{curID, curName, paramsFromArguments(curArgs)});
      curArgs.clear();
    }
    return util::ok();
  };

  auto handleAnthropic = [&](std::string_view payload) -> util::Status {
    auto doc = util::parseJson(payload);
    if (!doc || !doc->is_object()) return util::ok();
    const Json& j = *doc;
    std::string msg = jstr(jmember(j, "error"), "message");
    if (!msg.empty()) return util::fail("stream error: " + msg);
    std::string type = jstr(j, "type");
    if (type == "message_start") {
      const Json& usage = jmember(jmember(j, "message"), "usage");
      int in = jsonIntOr(usage, "input_tokens");
      if (in > 0) r.TokensIn = in;
      r.CacheCreation = jsonIntOr(usage, "cache_creation_input_tokens");
      r.CacheRead = jsonIntOr(usage, "cache_read_input_tokens");
    } else if (type == "message_delta") {
      std::string stop = jstr(jmember(j, "delta"), "stop_reason");
      if (!stop.empty()) r.StopReason = stop;
      int outTok = jsonIntOr(jmember(j, "usage"), "output_tokens");
      if (outTok > 0) r.TokensOut = outTok;
    } else if (type == "content_block_start") {
      const Json& block = jmember(j, "content_block");
      if (jstr(block, "type") == "tool_use") {
        curID = jstr(block, "id");
        curName = jstr(block, "name");
        curArgs.clear();
        inToolBlock = true;
      }
    } else if (type == "content_block_delta") {
      const Json& delta = jmember(j, "delta");
      std::string dtype = jstr(delta, "type");
      if (dtype == "text_delta") {
        std::string t = jstr(delta, "text");
        if (!t.empty()) {
          r.Text += t;
          if (auto s = emit(std::move(t)); !s) return s;
        }
      } else if (dtype == "input_json_delta") {
        curArgs += jstr(delta, "partial_json");
      }
    } else if (type == "content_block_stop") {
      if (inToolBlock) {
        r.ToolCalls.push_back(ToolCall{curID, curName, paramsFromArguments(curArgs)});
        curArgs.clear();
      }
      inToolBlock = false;
    }
    return util::ok();
  };

  int seq = 0;
  auto onData = [&](std::string_view payload, std::string_view line) -> util::Status {
    if (zq) wireLogRawDelta(sel.model, ++seq, line);
    return dialect == kDialectOpenAIChat        ? handleChat(payload)
           : dialect == kDialectOpenAIResponses ? handleResponses(payload)
                                                : handleAnthropic(payload);
  };
  if (auto s = detail::readToolTurnLines(ctx, reader, nextIdle(sel), sel.model, onData); !s)
    return util::fail(s.error());
  if (zq) {
    std::string rest = filter.Flush();
    if (!rest.empty())
      if (auto s = emit(std::move(rest)); !s) return util::fail(s.error());
  }
  if (dialect == kDialectOpenAIChat) {
    for (int64_t idx : order) {
      chatCompletionsToolCall& a = accs[idx];
      if (a.Name.empty()) continue;
      std::string id = a.ID.empty() ? fmt::format("call_zq_{}", idx) : a.ID;
      r.ToolCalls.push_back(ToolCall{id, a.Name, paramsFromArguments(a.Args)});
    }
  }
  if (r.StopReason.empty()) r.StopReason = r.ToolCalls.empty() ? kStopEndTurn : kStopToolUse;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Plain chat

util::Result<Response> CloudClient::Chat(const util::Context& ctx, const std::vector<types::Message>& messages) {
  ModelSelection sel = selection();
  Conversation conv = plainConversation(messages);
  BodyParams params{sel.model, sel.row, maxTokens_, temperature_, consumePendingSkill()};
  std::string body = util::dumpJsonHtmlSafe(buildRequestBody(params, conv.system, conv.entries, false));
  std::string url = baseFor(sel) + "/v1/chat";
  auto opened = detail::openGateway(ctx, url, apiKey_, std::move(body), false);
  if (!opened) return util::fail(opened.error());
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status == 403) {
    resp->close();
    return util::fail("API key inactive or limit exceeded");
  }
  if (status == 200) {
    auto text = resp->readAll(ctx);
    resp->close();
    if (!text) return util::fail(text.error());
    if (bodyDialect(sel.row) == kDialectOpenAIResponses) return parseOpenAIChatResponse(*text, sel.model);
    return parseAnthropicChatResponse(*text, sel.model);
  }
  std::string text = detail::readErrorBody(ctx, *resp);
  return util::fail(fmt::format("cloud error ({}): {}", status, text));
}

util::Result<Response> parseAnthropicChatResponse(std::string_view body, const std::string& model) {
  auto doc = util::parseJson(body);
  if (!doc) return util::fail(doc.error());
  const Json& j = *doc;
  if (!j.is_object() && !j.is_null()) return util::fail("cannot read the answer: not an object");
  const Json& content = jmember(j, "content");
  const Json& err = jmember(j, "error");
  if (!content.is_null() && !content.is_array()) return util::fail("cannot read the answer: content is not a list");
  if (!err.is_null() && !err.is_string()) return util::fail("cannot read the answer: error is not a text");
  if (err.is_string() && !err.get_ref<const std::string&>().empty())
    return util::fail("cloud error: " + err.get<std::string>());
  Response r;
  r.Model = model;
  if (content.is_array() && !content.empty()) {
    const Json& first = content[0];
    const Json& text = jmember(first, "text");
    if (!text.is_null() && !text.is_string()) return util::fail("cannot read the answer: text is not a text");
    if (text.is_string()) r.Content = text.get<std::string>();
  }
  return r;
}

util::Result<Response> parseOpenAIChatResponse(std::string_view body, const std::string& model) {
  auto doc = util::parseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    std::string why = doc ? std::string("not an object") : doc.error().message;
    return util::fail(fmt::format("openai parse error: {}, body: {}", why, body));
  }
  const Json& j = *doc;
  const Json& err = jmember(j, "error");
  if (!err.is_null()) return util::fail("openai error: " + jstr(err, "message"));
  Response r;
  r.Model = model;
  const Json& output = jmember(j, "output");
  if (output.is_array()) {
    for (const Json& item : output) {
      if (jstr(item, "type") != "message") continue;
      const Json& parts = jmember(item, "content");
      if (!parts.is_array()) continue;
      for (const Json& part : parts)
        if (jstr(part, "type") == "output_text") r.Content += jstr(part, "text");
    }
  }
  const Json& usage = jmember(j, "usage");
  r.TokensIn = jsonIntOr(usage, "input_tokens");
  r.TokensOut = jsonIntOr(usage, "output_tokens");
  return r;
}

util::Result<std::string> CloudClient::Summarize(const util::Context& ctx, std::string_view text) {
  std::string prompt =
      "Summarize the following conversation context into a concise but complete summary.\n"
      "\n"
      "RULES:\n"
      "1. Preserve ALL important information: decisions made, files modified, problems solved, current state\n"
      "2. Use bullet points for clarity\n"
      "3. Keep technical details (paths, commands, versions)\n"
      "4. Maximum 2000 tokens\n"
      "5. Structure: Project Info → Changes Made → Current State → Pending Tasks\n"
      "\n"
      "CONTENT TO SUMMARIZE:\n";
  prompt += text;
  prompt += "\n\nSUMMARY:";
  types::Message m;
  m.Role = "user";
  m.Content = std::move(prompt);
  auto r = Chat(ctx, {m});
  if (!r) return util::fail(r.error());
  return r->Content;
}

// ---------------------------------------------------------------------------------------------
// Streamed chat

namespace {

StreamEvent event(const char* type) {
  StreamEvent e;
  e.Type = type;
  return e;
}

// Events of one payload. Returns true when the stream is finished.
using EventSink = std::function<bool(StreamEvent)>;  // false: the consumer is gone

bool parseChatCompletionsSSE(std::string_view payload, const EventSink& send, bool& stop) {
  ChatChunk chunk;
  if (!parseChatChunk(payload, chunk)) return false;
  if (chunk.HasError && !chunk.ErrorMessage.empty()) {
    StreamEvent e = event("error");
    e.Error = util::Error(chunk.ErrorMessage);
    stop = !send(std::move(e));
    return true;
  }
  for (ChatChoice& c : chunk.Choices) {
    if (!c.Content.empty()) {
      StreamEvent e = event("content");
      e.Content = std::move(c.Content);
      if (!send(std::move(e))) return stop = true;
    }
    if (!c.ReasoningContent.empty())
      if (!send(event("reasoning"))) return stop = true;
    if (!c.FinishReason.empty()) {
      StreamEvent e = event("stop_reason");
      e.StopReason = c.FinishReason == "length"       ? kStopMaxTokens
                     : c.FinishReason == "tool_calls" ? kStopToolUse
                                                      : kStopEndTurn;
      e.TokensOut = chunk.HasUsage ? static_cast<int>(chunk.CompletionTokens) : 0;
      if (!send(std::move(e))) return stop = true;
    }
  }
  if (chunk.HasUsage) {
    StreamEvent e = event("usage");
    e.TokensIn = static_cast<int>(chunk.PromptTokens);
    if (!send(std::move(e))) return stop = true;
  }
  return false;
}

bool parseOpenAISSE(std::string_view payload, const EventSink& send, bool& stop) {
  auto doc = util::parseJson(payload);
  if (!doc || !doc->is_object()) return false;
  const Json& j = *doc;
  auto failEvent = [&](std::string text) {
    StreamEvent e = event("error");
    e.Error = util::Error(std::move(text));
    if (!send(std::move(e))) stop = true;
  };
  const Json& err = jmember(j, "error");
  if (err.is_object() && !jstr(err, "message").empty()) failEvent("openai: " + jstr(err, "message"));
  if (stop) return true;
  std::string type = jstr(j, "type");
  if (type == "response.failed") {
    failEvent("openai: " + (err.is_object() ? jstr(err, "message") : std::string("openai request failed")));
  } else if (type == "response.completed") {
    const Json& resp = jmember(j, "response");
    const Json& usage = jmember(resp, "usage");
    int in = jsonIntOr(usage, "input_tokens");
    if (in > 0) {
      StreamEvent e = event("usage");
      e.TokensIn = in;
      if (!send(std::move(e))) return stop = true;
    }
    StreamEvent e = event("stop_reason");
    e.StopReason = jstr(resp, "status") == "incomplete" ? kStopMaxTokens : kStopEndTurn;
    e.TokensOut = jsonIntOr(usage, "output_tokens");
    if (!send(std::move(e)) || !send(event("done"))) return stop = true;
  } else if (type == "response.incomplete") {
    StreamEvent e = event("stop_reason");
    e.StopReason = kStopMaxTokens;
    e.TokensOut = jsonIntOr(jmember(jmember(j, "response"), "usage"), "output_tokens");
    if (!send(std::move(e)) || !send(event("done"))) return stop = true;
  } else if (type == "response.output_item.added") {
    if (jstr(jmember(j, "item"), "type") == "reasoning" && !send(event("reasoning"))) return stop = true;
  } else if (type == "response.output_text.delta") {
    std::string d = sanitizeOpenAIDelta(jstr(j, "delta"));
    if (!d.empty()) {
      StreamEvent e = event("content");
      e.Content = std::move(d);
      if (!send(std::move(e))) return stop = true;
    }
  }
  return stop;  // this dialect reads on to "[DONE]" or the end of the body
}

bool parseAnthropicSSE(std::string_view payload, const EventSink& send, bool& stop) {
  auto doc = util::parseJson(payload);
  if (!doc || !doc->is_object()) return false;
  const Json& j = *doc;
  std::string msg = jstr(jmember(j, "error"), "message");
  if (!msg.empty()) {
    StreamEvent e = event("error");
    e.Error = util::Error(msg);
    stop = !send(std::move(e));
    return true;
  }
  std::string type = jstr(j, "type");
  if (type == "message_start") {
    const Json& usage = jmember(jmember(j, "message"), "usage");
    int in = jsonIntOr(usage, "input_tokens");
    if (in > 0) {
      StreamEvent e = event("usage");
      e.TokensIn = in;
      if (!send(std::move(e))) return stop = true;
      int read = jsonIntOr(usage, "cache_read_input_tokens");
      int created = jsonIntOr(usage, "cache_creation_input_tokens");
      if (read > 0 || created > 0) {
        StreamEvent c = event("cache_info");
        c.Content = fmt::format("cache_read:{},cache_create:{}", read, created);
        if (!send(std::move(c))) return stop = true;
      }
    }
  } else if (type == "message_delta") {
    std::string reason = jstr(jmember(j, "delta"), "stop_reason");
    if (!reason.empty()) {
      StreamEvent e = event("stop_reason");
      e.StopReason = reason;
      e.TokensOut = jsonIntOr(jmember(j, "usage"), "output_tokens");
      if (!send(std::move(e))) return stop = true;
    }
  } else if (type == "content_block_delta") {
    std::string t = jstr(jmember(j, "delta"), "text");
    if (!t.empty()) {
      StreamEvent e = event("content");
      e.Content = std::move(t);
      if (!send(std::move(e))) return stop = true;
    }
  } else if (type == "message_stop") {
    if (!send(event("done"))) stop = true;
    return true;
  }
  return false;
}

}  // namespace

util::Result<util::ChannelPtr<StreamEvent>> CloudClient::ChatStream(const util::Context& ctx,
                                                                    const std::vector<types::Message>& messages) {
  ModelSelection sel = selection();
  Conversation conv = plainConversation(messages);
  BodyParams params{sel.model, sel.row, maxTokens_, temperature_, consumePendingSkill()};
  std::string body = util::dumpJsonHtmlSafe(buildRequestBody(params, conv.system, conv.entries, true));
  std::string url = baseFor(sel) + "/v1/chat/stream";
  auto opened = detail::openGateway(ctx, url, apiKey_, std::move(body), true);
  if (!opened) return util::fail(opened.error());
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status != 200) {
    std::string text = detail::readErrorBody(ctx, *resp);
    return util::fail(fmt::format("cloud error ({}): {}", status, text));
  }

  auto ch = util::Channel<StreamEvent>::make(kStreamChannelCapacity);
  std::string dialect = bodyDialect(sel.row);
  reapStreams(false);
  auto task = std::make_unique<StreamTask>();
  auto [tctx, cancel] = util::Context::withCancel(ctx);
  task->cancel = cancel;
  StreamTask* raw = task.get();
  util::Duration first = firstIdle(sel), next = nextIdle(sel);
  auto source = httpBody(std::move(resp), url);
  raw->thread = std::jthread([raw, tctx, ch, dialect, first, next, model = sel.model,
                              source = std::move(source)]() mutable {
    {
      // A send also gives up when the caller's context ends, so a consumer that stops reading
      // leaves no task or connection behind.
      EventSink send = [&](StreamEvent e) { return ch->send(tctx, std::move(e)); };
      IdleTimeoutReader reader(std::move(source), first);
      LineReader lines(reader);
      bool seen = false;
      for (;;) {
        auto l = lines.next(tctx);
        if (!l) {
          StreamEvent e = event("error");
          e.Error = isStreamIdleTimeout(l.error()) ? detail::stalledError(reader.timeout(), model) : l.error();
          send(std::move(e));
          break;
        }
        if (!*l) break;
        std::string_view line = **l;
        if (!seen && !util::trimSpace(line).empty()) {
          seen = true;
          reader.SetTimeout(next);
        }
        if (auto payload = dataPayload(line)) {
          if (*payload == kDonePayload) {
            send(event("done"));
            break;
          }
          bool stop = false;
          bool finished = dialect == kDialectOpenAIChat || dialect == kDialectThinking
                              ? parseChatCompletionsSSE(*payload, send, stop)
                          : dialect == kDialectOpenAIResponses ? parseOpenAISSE(*payload, send, stop)
                                                               : parseAnthropicSSE(*payload, send, stop);
          if (finished || stop) break;
          continue;
        }
        if (line.starts_with("{")) {
          if (auto doc = util::parseJson(line)) {
            const Json& err = jmember(*doc, "error");
            std::string msg = jstr(err, "message");
            if (!msg.empty()) {
              StreamEvent e = event("error");
              e.Error = util::Error(jstr(err, "type") + ": " + msg);
              send(std::move(e));
              break;
            }
          }
        }
      }
      (void)reader.Close();
    }
    ch->close();
    raw->finished = true;
  });
  {
    std::lock_guard lk(streamsMu_);
    streams_.push_back(std::move(task));
  }
  return ch;
}

}  // namespace solvaren::llm
