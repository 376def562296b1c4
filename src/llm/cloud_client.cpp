#include "llm/cloud_client.h"

#include <fmt/format.h>

#include "config/config.h"
#include "config/site.h"
#include "config/version.h"
#include "llm/cloud_internal.h"
#include "llm/dialect/dialect.h"
#include "llm/sse.h"
#include "llm/timeout_reader.h"
#include "util/background.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::llm {

using util::Json;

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
  // Turn after turn to the same gateway over one connection, where the gateway keeps it open.
  req.keepConnection = true;
  return req;
}

std::string invalidKeyText() { return "invalid API key. Get a new one at " + config::ProductSite(); }

util::Error stalledError(util::Duration limit, std::string_view model) {
  return util::Error(fmt::format("stream stalled: no data for {} (model={})", util::formatDuration(limit), model),
                     util::ErrorCode::Transient);
}

util::Status sendText(const util::Context& ctx, const std::shared_ptr<util::Channel<std::string>>& out,
                      std::string text) {
  if (!out) return util::ok();
  if (out->send(ctx, std::move(text))) return util::ok();
  if (ctx.done()) return util::fail(contextError(ctx));
  return util::fail("text channel closed");
}

std::string readErrorBody(const util::Context& ctx, util::HttpResponse& resp, util::Duration limit) {
  // A few bytes past the quote, so that the cut can fall on a character boundary.
  constexpr size_t kWanted = kErrorBodyQuoteBytes + 4;
  const auto due = std::chrono::steady_clock::now() + limit;
  std::string body;
  while (body.size() < kWanted) {
    util::Duration wait{};  // 0: no limit
    if (limit > util::Duration::zero()) {
      wait = due - std::chrono::steady_clock::now();
      if (wait <= util::Duration::zero()) break;
    }
    auto piece = resp.read(ctx, wait);
    if (!piece || !*piece) break;  // the end, a failure, or the limit passed: what came is the body
    body += **piece;
  }
  resp.close();
  if (body.size() <= kErrorBodyQuoteBytes) return body;
  return std::string(util::cutBytes(body, kErrorBodyQuoteBytes)) + "[... cut]";
}

util::Error noAnswerError(std::string_view requestFailed, util::Duration limit, std::string_view model) {
  return util::Error(
      fmt::format("{}: no answer within {} (model={})", requestFailed, util::formatDuration(limit), model),
      util::ErrorCode::Timeout);
}

util::Result<std::unique_ptr<util::HttpResponse>> openGateway(const util::Context& ctx, const std::string& url,
                                                              const std::string& apiKey, std::string body,
                                                              const AnswerWait& wait, std::string_view requestFailed,
                                                              bool updateNotice) {
  util::HttpRequest req = gatewayRequest(url, apiKey, std::move(body), wait.stream);
  (wait.stream ? req.headersTimeout : req.timeout) = wait.limit;
  auto opened = util::httpOpen(ctx, req);
  if (!opened) {
    if (ctx.done()) return util::fail(contextError(ctx));
    if (opened.error().is(util::ErrorCode::Timeout) && wait.limit > util::Duration::zero()) {
      return util::fail(wait.stream ? stalledError(wait.limit, wait.model)
                                    : noAnswerError(requestFailed, wait.limit, wait.model));
    }
    return util::fail(util::wrap(std::string(requestFailed), opened.error()));
  }
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  int status = resp->status();
  if (status == 426 && updateNotice) {
    resp->close();
    return util::fail(UpdateNotice());
  }
  if (status == 401) {
    resp->close();
    return util::fail(invalidKeyText());
  }
  return resp;
}

namespace {

// A plain JSON line of the gateway that carries an error: {"error": {"type", "message"}},
// {"error": "<message>"}, or an error object that only names its kind ({"error": {"code"}}).
// Its text is read as the dialects read theirs (a character that is not valid text is U+FFFD).
bool gatewayErrorLine(std::string_view line, EventLines& owner) {
  if (!line.starts_with("{")) return false;
  auto doc = dialect::readPayload(line);
  if (!doc || !doc->is_object()) return false;
  const util::Json& err = dialect::member(*doc, "error");
  const std::string msg = dialect::errorText(err);
  if (msg.empty()) return false;
  // The type goes before the message only when a message says more than the type.
  const std::string type = dialect::str(err, "message").empty() ? "" : dialect::str(err, "type");
  owner.gatewayError(type, msg, dialect::errorWord(err));
  return true;
}

// How much of a body's first line the error of a body that is no event stream quotes.
constexpr size_t kFirstLineQuoteBytes = 160;

// Whether a stream's first line belongs to an event stream: a comment, or a field the standard
// names (with or without its colon and value).
bool eventStreamLine(std::string_view line) {
  if (line.starts_with(":")) return true;
  const std::string_view field = line.substr(0, line.find(':'));
  return field == "data" || field == "event" || field == "id" || field == "retry";
}

}  // namespace

util::Error notTheAnswerAsked(std::string_view asked, std::string_view contentType, std::string_view line) {
  std::string quoted(util::cutBytes(line, kFirstLineQuoteBytes));
  if (quoted.size() < line.size()) quoted += "...";
  if (!util::validUtf8(quoted)) quoted = util::sanitizeUtf8(quoted);
  const std::string type = contentType.empty() ? "no Content-Type" : fmt::format("Content-Type: {}", contentType);
  return util::Error(fmt::format("cloud error (200): not {} ({}): {}", asked, type, quoted));
}

namespace {

// The body as the line reader sees it. Before each read that may have to wait, the owner
// flushes, so what arrived in one piece is handed on in one piece; and the wait lasts until the
// answer's next data is due: the idle limit after the last event that carried part of the answer
// (or after the answer began). What comes meanwhile that carries none (comments, blank lines,
// fields without data, a line still arriving, a service's keep-alive event: a ping, a chunk
// without choices) once the answer has begun keeps the line alive for another idle limit, but
// never beyond the keep-alive limit after the answer's last part: a gateway that keeps the connection busy for ever without
// answering stalls as a silent one does.
class PacedReader : public ByteReader {
 public:
  PacedReader(IdleTimeoutReader& r, EventLines& owner, util::Duration first, util::Duration keepAlive)
      : r_(r),
        owner_(owner),
        limit_(first),
        keepAlive_(keepAlive),
        last_(std::chrono::steady_clock::now()),
        due_(last_ + first) {}

  // The answer began (its first line that is not blank): the next limit, from now on.
  void began(util::Duration next) {
    limit_ = next;
    moved_ = began_ = true;
  }
  // An event that carried part of the answer came: the next one is due within the limit.
  void moved() { moved_ = true; }
  // The limit a stall is said with: the keep-alive limit when keep-alives held the wait that
  // long, else the idle limit (nothing at all came for that long).
  util::Duration stalledAfter() const {
    return keepAlive_ > limit_ && due_ - last_ >= keepAlive_ ? keepAlive_ : limit_;
  }

  util::Result<size_t> Read(const util::Context& ctx, char* buf, size_t n) override {
    if (!r_.Buffered()) {
      owner_.flush();
      util::Duration wait{};  // 0: no limit
      if (limit_ > util::Duration::zero()) {
        const auto now = std::chrono::steady_clock::now();
        if (moved_) {
          last_ = now;
          due_ = now + limit_;
        } else if (alive_ && began_ && keepAlive_ > limit_) {
          due_ = std::min(now + limit_, last_ + keepAlive_);
        }
        moved_ = alive_ = false;
        if (now >= due_) return util::fail(streamIdleTimeout());
        wait = std::chrono::duration_cast<util::Duration>(due_ - now);
      }
      r_.SetTimeout(wait);
    }
    auto got = r_.Read(ctx, buf, n);
    if (got && *got > 0) alive_ = true;
    return got;
  }

 private:
  IdleTimeoutReader& r_;
  EventLines& owner_;
  util::Duration limit_;
  util::Duration keepAlive_;
  std::chrono::steady_clock::time_point last_;  // the answer's last part (or the reading's start)
  std::chrono::steady_clock::time_point due_;
  bool moved_ = false;
  bool alive_ = false;  // bytes came since the last wait was set
  bool began_ = false;  // a line that is not blank came: before it, blank lines keep nothing waiting
};

}  // namespace

util::Error cutOffError(std::string_view model) {
  return util::Error(fmt::format("stream cut off: the gateway closed the answer before its end (model={})", model),
                     util::ErrorCode::Transient);
}

std::string eventAsDataLines(std::string_view data) {
  std::string out = "data: ";
  if (data.find('\n') == std::string_view::npos) out.append(data);
  else out += util::replaceAll(data, "\n", "\ndata: ");
  return out;
}

util::Status readEventLines(const util::Context& ctx, IdleTimeoutReader& reader, util::Duration next,
                            util::Duration keepAlive, std::string_view model, std::string_view contentType,
                            EventLines& owner) {
  PacedReader body(reader, owner, reader.timeout(), keepAlive);
  EventStream events(body);
  bool seen = false;
  size_t taken = 0;  // bytes of the lines so far, line endings included
  for (;;) {
    auto got = events.next(ctx);
    if (!got) {
      if (ctx.done()) return util::fail(contextError(ctx));
      if (isStreamIdleTimeout(got.error())) return util::fail(stalledError(body.stalledAfter(), model));
      return util::fail(got.error());
    }
    if (!*got) {
      owner.bodyEnded();
      return util::ok();
    }
    if (ctx.done()) return util::fail(contextError(ctx));
    const EventStream::Step& step = **got;
    std::string_view line = step.line;
    taken += line.size() + 1;
    if (taken > kStreamAnswerBytes) {
      return util::fail(fmt::format("the answer of model {} is longer than the {} bytes an answer may have", model,
                                    kStreamAnswerBytes));
    }
    if (!seen && !util::trimSpace(line).empty()) {
      seen = true;
      body.began(next);
      const std::string_view first = util::trimSpace(line);
      // A proxy's page or a whole JSON answer in place of the stream: said as what it is, not
      // read as an answer without text.
      if (!eventStreamLine(first)) {
        if (gatewayErrorLine(line, owner)) return util::ok();
        return util::fail(notTheAnswerAsked("an event stream", contentType, first));
      }
    }
    if (step.event) {
      std::string_view data = step.event->data;
      // A payload that begins as an object (nearly every one) is no end marker.
      if (!data.starts_with('{') && util::trimSpace(data) == kDonePayload) {
        owner.done();
        return util::ok();
      }
      const uint64_t before = owner.progress();
      if (!owner.data(data)) return util::ok();
      if (owner.progress() != before) body.moved();
      continue;
    }
    if (gatewayErrorLine(line, owner)) return util::ok();
  }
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
  // Keys never travel over plain http to another machine (util::secureEndpoint). Schemes are
  // compared without regard to case ("HTTP://" is plain http too).
  auto hasScheme = [&](std::string_view scheme) {
    return ep.size() >= scheme.size() && util::asciiLower(std::string_view(ep).substr(0, scheme.size())) == scheme;
  };
  ep = util::secureEndpoint(ep);
  if (hasScheme("https://") && ep.ends_with(":8080")) ep.resize(ep.size() - 5);
  const std::string& former = config::FormerGatewayBase();
  if (auto pos = ep.find(former); pos != std::string::npos) ep.replace(pos, former.size(), config::DefaultGatewayBase());
  std::string id = model, key = model;
  if (const ModelDef* row = GetModel(model)) {
    id = row->ID;
    key = row->Key;
  }
  // The HTTP library is loaded by the first request of a process. A client is made to make
  // requests, so loading starts now, beside whatever the program does before its first request
  // (the user typing a message), and that request finds it ready.
  util::goBackground([] {
    util::ignoreResult(util::httpPreload(), "the first request loads the library itself, and says when it cannot");
  });
  return std::make_shared<CloudClient>(apiKey, ep, id, key, maxTokens, temperature);
}

util::Status CheckClientConfig(const config::LLMConfig& cfg) {
  if (cfg.CloudAPIKey.empty()) {
    return util::fail(fmt::format("cloud API key is required for model {} — set cloud.api_key in ~/.solvaren/config.yaml",
                                  cfg.Model));
  }
  return util::ok();
}

util::Result<std::shared_ptr<Client>> NewClient(const config::LLMConfig& cfg) {
  std::string model = cfg.Model;
  if (const ModelDef* row = GetModel(cfg.Model)) model = row->ID;
  if (auto st = CheckClientConfig(cfg); !st) return util::fail(st.error());
  std::string endpoint = cfg.CloudEndpoint.empty() ? config::DefaultGatewayBase() : cfg.CloudEndpoint;
  auto c = NewCloudClient(cfg.CloudAPIKey, endpoint, model, cfg.MaxTokens, cfg.Temperature);
  if (!c) return util::fail(c.error());
  return std::shared_ptr<Client>(std::move(*c));
}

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

}  // namespace solvaren::llm
