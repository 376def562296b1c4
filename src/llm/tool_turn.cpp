#include "llm/tool_turn.h"

#include <set>

#include <fmt/format.h>

#include "llm/cloud_client.h"
#include "llm/cloud_internal.h"
#include "llm/request_body.h"
#include "llm/retry.h"
#include "llm/timeout_reader.h"
#include "llm/wire_debug.h"
#include "util/log.h"

namespace solvaren::llm {

using dialect::EventKind;

namespace {

constexpr size_t kHttpErrorLogBytes = 500;

// The lines of one attempt: each data payload through the decoder into the answer.
class TurnLines : public detail::EventLines {
 public:
  TurnLines(dialect::Decoder& decoder, TurnAssembler& turn, bool wire, std::string_view model)
      : decoder_(decoder), turn_(turn), wire_(wire), model_(model) {}

  bool data(std::string_view payload) override {
    if (wire_ && wireEnabled()) wireLogRawDelta(model_, ++seq_, detail::eventAsDataLines(payload));
    decoder_.decode(payload, turn_);
    return turn_.ok();
  }
  uint64_t progress() const override { return decoder_.progress(); }
  void flush() override { turn_.flush(); }
  void gatewayError(std::string_view, std::string_view message, std::string_view code) override {
    turn_.fail(util::Error("gateway: " + std::string(message), classifyGatewayError(code, message)));
  }
  void bodyEnded() override {
    if (!decoder_.ended()) turn_.fail(detail::cutOffError(model_));
  }

 private:
  dialect::Decoder& decoder_;
  TurnAssembler& turn_;
  const bool wire_;
  std::string_view model_;
  int seq_ = 0;  // event lines of this attempt
};

void logCacheShare(const ToolResponse& r) {
  if (r.CacheRead <= 0 && r.CacheCreation <= 0) return;
  double sum = static_cast<double>(r.CacheRead) + r.TokensIn + r.CacheCreation;
  double share = sum < 1 ? 0 : static_cast<double>(r.CacheRead) / sum * 100;
  util::logf("[cloud] cache: read={} create={} total_in={} ({:.0f}% cached)", r.CacheRead, r.CacheCreation, r.TokensIn,
             share);
}

RetrySpec retrySpec(const TurnProfile& p, const std::string& model) {
  RetrySpec spec;
  if (p.thinking) {
    spec.tag = "[cloud/zqcode]";
    spec.isEmpty = [](const ToolResponse& r) { return r.Text.empty() && r.Reasoning.empty() && r.ToolCalls.empty(); };
    spec.emptyLogLine = [model](int attempt, const ToolResponse& r) {
      return fmt::format("[cloud/zqcode] empty response attempt {}/{} (model={} stop={} in={} out={})", attempt,
                         kMaxAttempts, model, r.StopReason, r.TokensIn, r.TokensOut);
    };
  } else {
    spec.tag = "[cloud]";
    spec.isEmpty = [](const ToolResponse& r) { return r.Text.empty() && r.ToolCalls.empty(); };
    spec.emptyLogLine = [](int attempt, const ToolResponse& r) {
      return fmt::format("[cloud] empty response attempt {}/{} (tokensIn={} tokensOut={} stop={} model={})", attempt,
                         kMaxAttempts, r.TokensIn, r.TokensOut, r.StopReason, r.Model);
    };
  }
  return spec;
}

// Each call of the answer gets an id no other call of it has: a call without one, or with the id
// of a call before it (a gateway repeating ids, or one the client gives a call of its own), gets
// its id (or "call") with the first "_<n>" that makes it unique. Every result then goes back
// under its own call's id.
void giveEveryCallItsOwnId(std::vector<types::ToolCall>& calls) {
  std::set<std::string> taken;
  for (const types::ToolCall& c : calls) taken.insert(c.ID);
  std::set<std::string> used;
  for (types::ToolCall& c : calls) {
    if (!c.ID.empty() && used.insert(c.ID).second) continue;
    const std::string base = c.ID.empty() ? "call" : c.ID;
    for (size_t n = 1;; ++n) {
      std::string id = fmt::format("{}_{}", base, n);
      if (taken.contains(id)) continue;
      taken.insert(id);
      used.insert(id);
      c.ID = std::move(id);
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TurnAssembler::TurnAssembler(const dialect::Dialect& d, bool filter, const util::Context& ctx,
                             std::shared_ptr<util::Channel<std::string>> out, std::string model,
                             std::string* shownBefore)
    : dialect_(d), filter_(filter), ctx_(ctx), out_(std::move(out)), before_(shownBefore) {
  r_.Model = std::move(model);
}

void TurnAssembler::on(const dialect::Event& e) {
  if (failure_) return;
  switch (e.kind) {
    case EventKind::Text:
      r_.Text += e.text;
      show(e.text);
      break;
    case EventKind::Reasoning:
      if (dialect_.keepsReasoning()) r_.Reasoning += e.text;
      break;
    case EventKind::ToolCall:
      if (r_.ToolCalls.size() < types::kMaxCallsPerAnswer) r_.ToolCalls.push_back(*e.call);
      break;
    case EventKind::Usage:
      count(e.usage);
      break;
    case EventKind::Stop:
      r_.StopReason = e.text;
      break;
    case EventKind::Error:
      failure_ = util::Error(dialect_.turnError(e.text), classifyGatewayError(e.code, e.text));
      break;
    case EventKind::LooseText:
    case EventKind::Done:
      break;
  }
}

void TurnAssembler::fail(util::Error e) {
  if (!failure_) failure_ = std::move(e);
}

void TurnAssembler::show(std::string_view text) {
  // The filter shows the same text whether it is given the pieces one by one or together, so it
  // reads what came since the last flush in one go.
  if (filter_) unfiltered_ += text;
  else pending_ += text;
}

void TurnAssembler::filterGathered() {
  if (unfiltered_.empty()) return;
  pending_ += shown_.Push(unfiltered_);
  unfiltered_.clear();
}

void TurnAssembler::flush() {
  filterGathered();
  if (pending_.empty()) return;
  std::string piece = std::move(pending_);
  pending_.clear();
  const size_t at = mine_.size();
  mine_ += piece;
  // Until the attempt departs from what was shown before, its text so far repeats it, and once
  // its text is the longer, what was shown is a beginning of it: each flush compares and keeps
  // only its own piece, so a long answer costs no more per piece than a short one.
  if (before_ && !departed_ && at < before_->size()) {
    const size_t overlap = std::min(piece.size(), before_->size() - at);
    if (before_->compare(at, overlap, piece, 0, overlap) != 0) {
      departed_ = true;
      piece = "\n\n" + mine_;
      *before_ = mine_;
    } else if (mine_.size() <= before_->size()) {
      return;  // seen already
    } else {
      piece.erase(0, overlap);  // only what goes beyond
    }
  }
  if (before_ && mine_.size() > before_->size()) before_->append(mine_, before_->size());
  if (auto s = detail::sendText(ctx_, out_, std::move(piece)); !s) fail(s.error());
}

void TurnAssembler::count(const dialect::Usage& u) {
  tally_.add(u);
  r_.TokensIn = tally_.in;
  r_.TokensOut = tally_.out;
  r_.CacheRead = tally_.cacheRead;
  r_.CacheCreation = tally_.cacheCreation;
}

void TurnAssembler::release() {
  filterGathered();
  // At the normal end what the filter holds back is text too, unless it is inside a tool-call
  // block. After a failure it stays unshown: it may be the start of a call the connection cut, and
  // shown, a retry writing the same answer would depart from it and show the answer again.
  if (filter_ && !failure_) pending_ += shown_.Flush();
  flush();
}

util::Result<ToolResponse> TurnAssembler::finish(dialect::Decoder& decoder) {
  // The text that came before a failure is shown, as it would have been while streaming.
  release();
  if (failure_) return util::fail(*failure_);
  decoder.finish(*this);
  flush();
  return std::move(r_);
}

// ---------------------------------------------------------------------------------------------

TurnProfile CloudClient::turnProfile(const ModelSelection& sel) const {
  TurnProfile p;
  p.dialect = &dialect::forRow(sel.row);
  p.thinking = p.dialect->name() == kDialectThinking;
  const bool zq = sel.row && sel.row->Route == "zq";
  // The textual tool-call format: always in the thinking dialect, else on the vendor's route (its
  // markup is filtered out of the chat-completions stream).
  p.filter = p.thinking || (zq && p.dialect->name() == kDialectOpenAIChat);
  p.normalize = p.thinking || zq;
  p.wire = p.thinking || zq;
  p.firstIdle = p.thinking ? timings_.ThinkingFirstIdle : firstIdle(sel);
  p.nextIdle = p.thinking ? timings_.ThinkingNextIdle : nextIdle(sel);
  return p;
}

util::Result<ToolResponse> CloudClient::ChatWithTools(const util::Context& ctx,
                                                      const std::vector<types::Message>& messages,
                                                      const ToolSet& tools,
                                                      const std::shared_ptr<util::Channel<std::string>>& out,
                                                      ChatOptions opts) {
  const ModelSelection sel = selection();
  const TurnProfile p = turnProfile(sel);
  // The pending skill is used up by this body, whichever skill it carries.
  util::Json skill = consumePendingSkill();
  if (!opts.Skill.is_null()) skill = std::move(opts.Skill);
  BodyParams params{sel.model, sel.row, opts.MaxTokens > 0 ? opts.MaxTokens : maxTokens_, temperature_,
                    std::move(skill)};
  // Written once, sent unchanged by every attempt.
  const std::vector<types::Message> marked = markedConversation(messages);
  const std::string body = p.dialect->toolTurnText({std::move(params), marked, tools});

  RetrySpec spec = retrySpec(p, sel.model);
  // A retry after text was shown shows only what it adds to it.
  std::string shown;
  spec.attempt = [&](int, std::optional<util::Duration>& retryAfter) {
    return attempt(ctx, sel, p, body, out, &shown, &retryAfter);
  };
  spec.budget = timings_.RetryBudget;
  spec.onRetry = std::move(opts.OnRetry);
  auto result = retryToolTurn(ctx, clock(), spec);
  if (!result) return result;
  logCacheShare(*result);
  if (p.normalize) NormalizeToolResponse(sel.model, &*result);
  giveEveryCallItsOwnId(result->ToolCalls);
  wireLogFinal(sel.model, &*result);
  return result;
}

util::Result<ToolResponse> CloudClient::chatWithToolsOnce(const util::Context& ctx, const ModelSelection& sel,
                                                          const std::string& body,
                                                          const std::shared_ptr<util::Channel<std::string>>& out) {
  return attempt(ctx, sel, turnProfile(sel), body, out);
}

util::Result<std::unique_ptr<util::HttpResponse>> CloudClient::openTurn(const util::Context& ctx,
                                                                         const std::string& url,
                                                                         const std::string& body,
                                                                         const TurnProfile& p,
                                                                         std::string_view model,
                                                                         std::optional<util::Duration>* retryAfter) {
  const detail::AnswerWait wait{true, p.firstIdle, model};
  auto opened = p.thinking ? detail::openGateway(ctx, url, apiKey_, body, wait, "zqcode request failed", false)
                           : detail::openGateway(ctx, url, apiKey_, body, wait);
  if (!opened) return opened;
  std::unique_ptr<util::HttpResponse> resp = std::move(*opened);
  const int status = resp->status();
  if (status == 200) return resp;
  if (retryAfter) *retryAfter = parseRetryAfter(resp->header("Retry-After"), clock().now());
  std::string text = detail::readErrorBody(ctx, *resp, p.firstIdle);
  util::logf("{}: status={} body={}", p.thinking ? "[cloud/zqcode] HTTP error" : "[cloud] ChatWithTools HTTP error",
             status, truncateLog(text, kHttpErrorLogBytes));
  return util::fail(statusError(status, std::move(text)));
}

util::Result<ToolResponse> CloudClient::attempt(const util::Context& ctx, const ModelSelection& sel,
                                                const TurnProfile& p, const std::string& body,
                                                const std::shared_ptr<util::Channel<std::string>>& out,
                                                std::string* shownBefore,
                                                std::optional<util::Duration>* retryAfter) {
  const std::string url = baseFor(sel) + "/v2/chat/stream";
  auto opened = openTurn(ctx, url, body, p, sel.model, retryAfter);
  if (!opened) return util::fail(opened.error());
  if (p.wire) wireLogRequest(sel.model, dialectName(sel.row), body, "", -1);
  const std::string contentType = (*opened)->header("Content-Type");
  IdleTimeoutReader reader(httpBody(std::move(*opened), url), p.firstIdle);
  std::unique_ptr<dialect::Decoder> decoder = p.dialect->decoder();
  TurnAssembler turn(*p.dialect, p.filter, ctx, out, sel.model, shownBefore);
  TurnLines lines(*decoder, turn, p.wire, sel.model);
  if (auto s = detail::readEventLines(ctx, reader, p.nextIdle, timings_.KeepAliveLimit, sel.model, contentType, lines); !s) {
    turn.fail(s.error());
    turn.release();
    return util::fail(s.error());
  }
  return turn.finish(*decoder);
}

}  // namespace solvaren::llm
