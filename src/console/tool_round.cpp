// The console's tool round and its confirmation.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <fmt/format.h>
#include <ostream>

#include "audit/trail.h"
#include "console/console.h"
#include "firewall/classify.h"
#include "firewall/firewall.h"
#include "governor/governor.h"
#include "llm/client.h"
#include "llm/thinking.h"
#include "tools/approval.h"
#include "tools/registry.h"
#include "tools/resolve_call.h"
#include "util/strings.h"

namespace solvaren::console {

namespace {

constexpr int kMaxToolDepth = 10;

// What the model is told of a call the user stopped with Ctrl+C.
constexpr std::string_view kCallCancelled = "cancelado pelo usuário (Ctrl+C)";

// Asks about one call through the console's box, with the firewall's view of it.
class BoxApprover : public agent::Approver {
 public:
  BoxApprover(Console& c, firewall::Request r, firewall::Decision d) : c(c), r(std::move(r)), d(std::move(d)) {}
  // The runner's description ("<action> <what the call touches>") names the place as it will be
  // touched, the resolved one beside what was written when they differ.
  // A line under it says why the call is asked about at every level; the box shows it as the reason.
  // The risk shown is the question's: the mapped call's, never below what its action can do.
  bool Approve(const std::string&, const std::string& description, const std::string& risk) override {
    std::string touched;
    if (size_t sp = description.find(' '); sp != std::string::npos) touched = description.substr(sp + 1);
    firewall::Decision shown = d;
    if (!risk.empty()) shown.Risk = risk;
    if (size_t nl = touched.find('\n'); nl != std::string::npos) {
      shown.Reason = touched.substr(nl + 1);
      touched.resize(nl);
    }
    asked = true;
    // The clearing asks at the highest level only about a call nothing vouches for (the firewall's
    // every-level confirmation); no level answers that by itself.
    approved = c.confirmCall(r, shown, touched, true);
    return approved;
  }
  // The user was asked about the call, and what they answered.
  bool asked = false, approved = false;

 private:
  Console& c;
  firewall::Request r;
  firewall::Decision d;
};

bool highAutonomy(ui::State& s) {
  std::shared_lock lk(s.mu);
  return s.Autonomy == "high";
}

}  // namespace

bool Console::confirmAction(const firewall::Request& request, const firewall::Decision& decision) {
  return confirmCall(request, decision, "");
}

bool Console::confirmCall(const firewall::Request& request, const firewall::Decision& decision,
                          const std::string& touched, bool everyLevel) {
  if (highAutonomy(ui_->state) && !everyLevel && !decision.EveryLevel) {
    ui_->PrintStep("Auto-aprovado (autonomia: high): " + ui::Visible(request.Tool));
    return true;
  }
  // What the call touches: as the runner describes it, else as the approval text of the mapped
  // call describes it (both are the same text: tools::approvalText).
  std::string target = touched;
  if (target.empty()) {
    auto reg = engine_->services().registry();
    if (auto mapped = tools::ResolveCall(request.Tool, request.Params, reg ? reg->WorkspaceRoot() : "")) {
      const std::string text = tools::approvalText(*mapped);
      if (size_t sp = text.find(' '); sp != std::string::npos) target = text.substr(sp + 1);
    }
  }
  if (target.empty()) target = request.Target;
  // Nothing may draw over the question, and only what is typed after it is shown answers it.
  ui_->StopSpinner();
  ui_->ConfirmBox(request.Tool, request.Action, target, decision.Risk, decision.Reason);
  lines_->Discard();
  auto read = readInput("Permitir execução? [s/N]: ", false);
  std::string a = read.kind == input::Edited::Kind::Line ? read.text : "";
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  size_t b = a.find_first_not_of(" \t\r\n"), e = a.find_last_not_of(" \t\r\n");
  a = b == std::string::npos ? "" : a.substr(b, e - b + 1);
  const bool ok = a == "s" || a == "sim" || a == "y" || a == "yes";
  if (auto trail = engine_->services().audit()) {
    audit::Event ev;
    ev.Type = "tool_call";
    ev.Severity = ok ? "warning" : "info";
    ev.Actor = "user";
    ev.Action = ok ? "confirmed_execution" : "denied_execution";
    ev.Target = request.Tool;
    ev.Metadata = util::Json{{"target", target}, {"risk", decision.Risk}};
    ev.Success = true;
    util::ignoreResult(trail->Log(std::move(ev)), audit::kToldByTheTrail);
  }
  return ok;
}

util::Status Console::executeTools(const util::Context& ctx, const std::vector<tools::ToolCall>& calls) {
  auto& sv = engine_->services();
  auto gov = sv.governor();
  if (gov && gov->IsKilled()) return util::fail("execução bloqueada: " + gov->GetKillReason());
  auto trail = sv.audit();
  auto reg = sv.registry();
  const int verbose = ui::VerboseLevel;
  std::string results = "\n\n=== Resultados das Ferramentas ===\n";
  const int n = static_cast<int>(calls.size());

  for (int i = 0; i < n; ++i) {
    const auto& call = calls[i];
    const std::string name = call.Name;
    const std::string shownName = ui::Visible(name);
    if (ending()) break;
    if (gov && gov->IsKilled()) {
      out() << ui::Color(31, "⊘ EXECUÇÃO INTERROMPIDA") << ": Kill switch ativo\n";
      results += "\n[EXECUÇÃO INTERROMPIDA: Kill switch ativo]\n";
      break;
    }
    // One clearance per call through the tool runner: the firewall, the shell analysis, and one
    // question when the autonomy rule or a confirming firewall rule asks for it.
    util::Json params = call.Params.is_object() ? call.Params : util::Json::object();
    auto cls = firewall::ClassifyTool(name, params);
    const bool high = highAutonomy(ui_->state);
    firewall::Request req{name, cls.action, cls.target, params, engine_->SessionID(), high};
    // The rules' view only: the runner's clearing below weighs the repositories a git line reads.
    req.WeighRepositories = false;
    firewall::Decision dec = firewall_ ? firewall_->Check(req) : firewall::Decision{};
    const bool ruleConfirms =
        dec.Permission == firewall::kConfirm || dec.Permission == firewall::kConfirmSensitive;
    agent::ToolRun run;
    run.ctx = ctx;
    run.sessionID = engine_->SessionID();
    run.workspaceRoot = reg ? reg->WorkspaceRoot() : "";
    run.registryOnly = true;
    auto approver = std::make_shared<BoxApprover>(*this, req, dec);
    run.approver = approver;
    run.autonomy = [this, ruleConfirms, high] { return ruleConfirms && !high ? 0 : engine_->GetAutonomy(); };
    types::ToolCall tc;
    tc.Name = name;
    tc.Params = params;
    auto clr = engine_->runner().Clear(tc, run);
    // A call nothing vouches for was asked about even at high autonomy.
    if (clr.allowed() && ruleConfirms && high && !approver->asked)
      ui_->PrintStep("Auto-aprovado (autonomia: high): " + shownName);

    if (clr.verdict == agent::Clearance::Verdict::Blocked && !clr.byFirewall) {
      // Refused whatever the answer (the shell analysis, the tool's own refusal): that call's
      // error, said without a question; nothing runs.
      out() << ui::Color(31, "✗") << " " << shownName << ": " << ui::Visible(clr.reason) << "\n" << std::flush;
      results += fmt::format("\n{}: ERROR - {}\n", name, clr.reason);
      if (trail)
        util::ignoreResult(trail->LogToolCall(name, params, nullptr, util::Duration::zero(), false, clr.reason),
                           audit::kToldByTheTrail);
      continue;
    }
    if (!clr.allowed()) {
      // The user's refusal is said as theirs, not as the rule that made the console ask.
      std::string reason = approver->asked && !approver->approved ? ""
                           : clr.verdict == agent::Clearance::Verdict::Denied ? dec.Reason
                                                                               : clr.reason;
      if (reason.empty()) reason = "negado pelo usuário";
      const std::string text = "bloqueado: " + reason;
      out() << "\033[33m⊘ " << shownName << "\033[0m bloqueado\n" << std::flush;
      results += fmt::format("\n{}: BLOCKED - {}\n", name, text);
      if (trail)
        util::ignoreResult(trail->LogToolCall(name, params, nullptr, util::Duration::zero(), false, text),
                           audit::kToldByTheTrail);
      continue;
    }

    // What is shown running is the call as mapped: the tool and the arguments that run.
    const std::string runTool = clr.tool.empty() ? name : clr.tool;
    const util::Json& runArgs = clr.args.is_object() ? clr.args : params;
    const std::string announce = ui::FormatToolExecution(runTool, runArgs, i + 1, n);
    if (verbose == 2) out() << announce << "\n" << std::flush;
    else if (verbose == 1) ui_->StartSpinner(announce);
    else out() << announce << std::flush;
    const auto start = std::chrono::steady_clock::now();
    // Ctrl+C stops this call (a program it started, with its whole process group); the round
    // goes on with the call's result marked cancelled.
    auto [callCtx, stopCall] = util::Context::withCancel(ctx);
    std::atomic<bool> callStopped{false};
    auto interruptScope = onInterrupt([&callStopped, stop = stopCall] {
      callStopped.store(true);
      stop();
    });
    // What runs is the call the clearing mapped and judged, not the text the model wrote.
    util::Result<tools::Result> res =
        !clr.reason.empty() ? util::Result<tools::Result>(util::fail(clr.reason))
        : reg ? reg->ExecuteMapped(callCtx, runTool, runArgs, clr.confinedTo)
              : util::Result<tools::Result>(util::fail("no tool registry"));
    interruptScope.reset();
    stopCall();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (callStopped.load()) {
      if (verbose == 1) ui_->SpinnerError(shownName + " cancelado");
      else out() << " " << ui::Color(33, "⊘ cancelado") << "\n" << std::flush;
      results += fmt::format("\n{}: CANCELLED - {}\n", name, kCallCancelled);
      if (trail)
        util::ignoreResult(trail->LogToolCall(name, params, nullptr, elapsed, false, std::string(kCallCancelled)),
                           audit::kToldByTheTrail);
      continue;
    }
    if (!res) {
      if (verbose == 1) ui_->SpinnerError(shownName + " falhou");
      else out() << " " << ui::Color(31, "✗") << "\n";
      results += fmt::format("\n{}: ERROR - {}\n", name, res.error().message);
      if (trail)
        util::ignoreResult(trail->LogToolCall(name, params, nullptr, elapsed, false, res.error().message),
                           audit::kToldByTheTrail);
      continue;
    }
    if (trail)
      util::ignoreResult(trail->LogToolCall(name, params, util::Json::parse(util::dumpJson(tools::toJson(*res))),
                                            elapsed, res->Success, res->Error),
                         audit::kToldByTheTrail);
    if (res->Success) {
      if (verbose == 1) {
        ui_->SpinnerSuccess(fmt::format("{} ({})", shownName, ui::roundedMs(elapsed)));
      } else if (verbose == 2) {
        out() << ui::Color(32, "✓") << " " << shownName << " (" << ui::roundedMs(elapsed) << ")\n";
        std::string_view o = res->Output;
        for (size_t p = 0; p <= o.size();) {
          size_t e = o.find('\n', p);
          std::string_view line = o.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
          if (!line.empty()) out() << "  " << ui::Color(90, ui::Visible(line)) << "\n";
          if (e == std::string_view::npos) break;
          p = e + 1;
        }
      } else {
        out() << " " << ui::Color(32, "✓") << "\n";
      }
    } else {
      if (verbose == 1) ui_->SpinnerError(shownName + ": " + ui::Visible(res->Error));
      else out() << " " << ui::Color(31, "✗") << " " << ui::Visible(res->Error) << "\n";
    }
    out() << std::flush;
    results += tools::FormatToolResult(name, params, *res);
  }

  appendMessage("user", results, types::KindToolResults);
  if (ending()) return util::ok();

  ui_->StartSpinner("Processando resultados...");
  auto client = sv.client();
  if (!client) {
    ui_->SpinnerError("LLM client not initialized");
    return shownFailure(util::Error("LLM client not initialized"));
  }
  // Ctrl+C stops the follow-up: while it is asked for and awaited, and while it streams.
  auto [roundCtx, stopRound] = util::Context::withCancel(ctx);
  std::atomic<bool> interrupted{false};
  auto interruptScope = onInterrupt([&interrupted, stop = stopRound] {
    interrupted.store(true);
    stop();
  });
  auto [child, cancel] = util::Context::withCancel(roundCtx);
  bool compacted = false;
  auto events = askModel(child, compacted);
  if (interrupted.load()) {
    cancel();
    ui_->StopSpinner();
    out() << "\n" << ui::Color(33, "[Cancelado]") << "\n" << std::flush;
    return util::ok();
  }
  if (!events) {
    cancel();
    // Too long even after a compaction: said in words; the results stay in the conversation.
    if (events.error().is(util::ErrorCode::ContextTooLong)) {
      ui_->SpinnerError(rationalizer::kContextTooLongMessage);
      return util::ok();
    }
    ui_->SpinnerError(ui::Visible(events.error().message));
    return shownFailure(events.error());
  }
  ui_->StopSpinner();
  // Ctrl+X (or Ctrl+C) stops the follow-up as it stops the turn's answer.
  auto& keys = input::Shared();
  keys.StartStreaming(lines_.get());
  struct StreamEnd {
    ~StreamEnd() { input::Shared().StopStreaming(); }
  } streamEnd;
  auto keyCh = keys.Events();
  out() << "\n" << std::flush;
  // Broken into lines between words at the terminal's width, as the turn's answer is.
  ui::StreamWriter writer(out(), ui::GetTerminalWidth());
  CallFilter filter(CallFilter::Mode::Round, [&](std::string_view t) { writer.Write(t); });
  // A closed block shows as its call's short form, never as its mark-up: at verbosity 1 the
  // first call, at 2 every call.
  auto onClosed = [&](std::string_view block) {
    const int v = ui::VerboseLevel;
    if (v < 1) return;
    writer.Flush();  // the text before the call comes first
    auto c = tools::ParseToolCalls(block);
    for (size_t k = 0; k < c.size() && (v == 2 || k == 0); ++k)
      out() << ui::Color(90, "○ " + ui::Visible(tools::FormatToolCallShort(c[k].Name, c[k].Params))) << " ";
  };
  bool shown = false;  // the follow-up has shown something
  llm::StreamCounts counts;  // of the answer being read
  for (;;) {
    if (stopKeyPressed(keyCh) || interrupted.load()) {
      cancel();
      keys.DrainEvents();
      out() << "\n" << ui::Color(33, "[Cancelado]") << "\n" << std::flush;
      return util::ok();
    }
    bool timedOut = false;
    auto ev = (*events)->recvFor(util::Context::background(), std::chrono::milliseconds(50), &timedOut);
    // Stopped meanwhile: whatever the stopped stream said last (its end, "context canceled") is
    // the stop's, not an error.
    if (interrupted.load()) continue;
    if (!ev) {
      if (timedOut) continue;
      break;  // closed
    }
    if (ev->Type == "error" && !shown && ev->Error && compactAfterRefusal(*ev->Error, compacted)) {
      cancel();
      std::tie(child, cancel) = util::Context::withCancel(roundCtx);
      events = askModel(child, compacted);
      counts = {};
      if (!events) {
        cancel();
        const bool tooLong = events.error().is(util::ErrorCode::ContextTooLong);
        out() << "\n";
        ui_->PrintError(tooLong ? rationalizer::kContextTooLongMessage : ui::Visible(events.error().message));
        return tooLong ? util::ok() : shownFailure(events.error());
      }
      continue;
    }
    if (ev->Type == "error") {
      cancel();
      // The text that came before the failure is shown whole; the failure follows on its own line,
      // said where it happens, as the turn's answer says it.
      filter.End();
      writer.Flush();
      const util::Error e = ev->Error ? *ev->Error : util::Error("stream error");
      out() << "\n" << std::flush;
      if (e.is(util::ErrorCode::ContextTooLong)) {
        ui_->PrintError(rationalizer::kContextTooLongMessage);
        return util::ok();
      }
      ui_->PrintError(ui::Visible(e.message));
      return shownFailure(e);
    }
    counts.take(*ev);
    if (ev->Type == "content") {
      shown = true;
      filter.Chunk(ev->Content, onClosed);
    }
  }
  keys.StopStreaming();
  cancel();
  filter.End();
  writer.Flush();
  out() << "\n" << std::flush;
  llm::thinking::End("Resposta processada");
  const std::string answer = filter.answer();
  int tokensIn = counts.TokensIn, tokensOut = counts.TokensOut;
  // The round's answer counts towards the session as the turn's does.
  if (tokensIn == 0) tokensIn = client->CountTokens(results).value_or(0);
  if (tokensOut == 0) tokensOut = client->CountTokens(answer).value_or(0);
  if (gov) {
    gov->ReportTokens(tokensIn + tokensOut);
    gov->ReportSpend(tokensIn + tokensOut, estimateCost(sv.modelName(), tokensIn, tokensOut));
  }
  appendMessage("assistant", answer, types::KindPlain);
  interruptScope.reset();

  auto next = tools::ParseToolCalls(answer);
  if (next.empty()) return util::ok();
  auto& session = engine_->session();
  session.setToolDepth(session.toolDepth() + 1);
  if (session.toolDepth() > kMaxToolDepth) {
    session.setToolDepth(0);
    return util::fail(fmt::format("tool call depth limit exceeded (max {})", kMaxToolDepth));
  }
  auto st = executeTools(ctx, next);
  if (session.toolDepth() > 0) session.setToolDepth(session.toolDepth() - 1);
  return st;
}

}  // namespace solvaren::console
