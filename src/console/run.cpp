// The console's set-up, its loop and one turn.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <iostream>
#include <set>
#include <utility>

#include "audit/trail.h"
#include "console/console.h"
#include "governor/governor.h"
#include "llm/client.h"
#include "llm/zq_xml_tools.h"
#include "memory/memory.h"
#include "memory/smart_context.h"
#include "platform/process.h"
#include "rationalizer/context/pruning.h"
#include "tools/registry.h"
#include "util/files.h"
#include "util/log.h"
#include "workspace/workspace.h"

namespace solvaren::console {

std::atomic<bool> debugTools{false};

namespace {

// The drawing layer's state as the engine sees it.
class StateSeam : public rationalizer::TerminalUI {
 public:
  explicit StateSeam(ui::State& s) : s(s) {}
  std::string Autonomy() override {
    std::shared_lock lk(s.mu);
    return s.Autonomy;
  }
  void SetAutonomy(const std::string& level) override {
    std::unique_lock lk(s.mu);
    s.Autonomy = level;
  }

 private:
  ui::State& s;
};

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

constexpr input::Key kCtrlF = 6;

// The keys the banner and the help announce at the prompt and the commands they run; Ctrl+F
// searches for the text typed, Ctrl+Q ends the input. (Ctrl+X at the prompt; during an answer it
// stops the answer.)
const std::vector<std::pair<input::Key, std::string>>& shortcutTable() {
  static const std::vector<std::pair<input::Key, std::string>> t{
      {2, "/model"}, {7, "/level"}, {20, "/think"}, {24, "/verbose"}, {15, "/agent list"}, {25, "/help"},
      {kCtrlF, "/search"}, {17, ""}};
  return t;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Console::Console(std::shared_ptr<rationalizer::Rationalizer> engine, Options opts)
    : engine_(std::move(engine)), opts_(std::move(opts)) {
  ui_ = std::make_unique<ui::UI>(out());
  lines_ = std::make_unique<input::LineSource>(opts_.inFd);
}

Console::~Console() {
  if (terminal_) terminal_->End();
  if (coutBuf_) {
    std::cout.flush();
    std::cout.rdbuf(std::exchange(coutBuf_, nullptr));
  }
  endAgentWork();
  input::Shared().StopStreaming();
  if (ui_) ui_->StopSpinner();
  engine_->services().setUI(nullptr);
}

std::ostream& Console::out() { return opts_.out ? *opts_.out : std::cout; }
std::ostream& Console::err() { return opts_.err ? *opts_.err : std::cerr; }
std::string Console::level() { return engine_->GetLevel(); }

void Console::appendMessage(const std::string& role, const std::string& content, types::MessageKind kind) {
  types::Message m;
  m.Role = role;
  m.Content = content;
  m.Timestamp = engine_->session().now();
  m.Level_ = level();
  m.Kind = kind;
  engine_->session().append(std::move(m));
}

void Console::addMemory(const std::string& role, const std::string& content) {
  auto mem = engine_->services().memory();
  if (!mem) return;
  types::ContextEntry e;
  e.ID = fmt::format("{}-{}", role, nowNanos());
  e.Content = content;
  e.CreatedAt = engine_->session().now();
  e.Tags = {role, level()};
  // The entry is in memory whatever happens; a digest that cannot be written is said once.
  if (auto st = mem->Add(std::move(e)); !st && !memoryWarned_.exchange(true))
    showFromBackground(fmt::format("[Aviso: memória não salva: {}]\n", ui::Visible(st.error().message)));
}

std::vector<llm::ToolDef> Console::toolDefs() {
  // Only what the tool round can run: the registry's own tools. Tools the engine's turn loop
  // answers itself (questions to the user, subagents, plans) have no place in this loop.
  std::vector<llm::ToolDef> defs;
  auto reg = engine_->services().registry();
  if (!reg) return defs;
  std::set<std::string> described;
  for (const auto& s : reg->Schemas()) {
    if (!reg->Get(s.Name) || !described.insert(s.Name).second) continue;
    defs.push_back(llm::ToolDef{s.Name, s.Description, s.Parameters});
  }
  for (const auto& t : reg->List()) {
    if (described.insert(t.Name).second)
      defs.push_back(llm::ToolDef{t.Name, t.Description, util::Json{{"type", "object"}}});
  }
  return defs;
}

std::string Console::systemMessage() {
  // The model gets no native tools here, so the prompt carries the textual call format and the
  // tools the round runs; a skill's instructions join it for the skill's run.
  std::string text = llm::injectXMLToolFormat(engine_->buildSystemPrompt(), toolDefs());
  if (auto ws = engine_->services().workspace()) text += ws->GetContext();
  if (!skillText_.empty()) text += "\n\n" + skillText_;
  return text;
}

util::Status Console::Run() {
  auto& sv = engine_->services();
  const auto& cfg = sv.config();
  // A configuration the model client refuses (no key) is said before anything starts: no thread,
  // no change to the terminal.
  if (auto st = llm::CheckClientConfig(sv.llmConfig()); !st)
    return util::fail(util::wrap("creating LLM client", st.error()));
  // The terminal is the session's from here to finish: raw, pasting in brackets, its signals ours.
  terminal_ = std::make_unique<input::Terminal>(*lines_, STDOUT_FILENO);
  if (!opts_.out) {
    // Colours and drawing only where a terminal shows them, colours only when wanted.
    const bool screen = isatty(STDOUT_FILENO) == 1 && !input::terminalIsDumb();
    if (!screen || !input::colorsWanted()) {
      plainOut_ = std::make_unique<ui::PlainOutput>(
          std::cout.rdbuf(), screen ? ui::PlainOutput::Drop::Colours : ui::PlainOutput::Drop::AllEscapes);
      coutBuf_ = std::cout.rdbuf(plainOut_.get());
    }
    ui_->animate = screen;
  }

  // The governor's own thread is started before the model client begins loading the HTTP
  // library in the background: a thread started while a library is being loaded waits for the
  // whole of that loading (the loader's lock), and the work below would wait with it.
  const int maxTok = cfg.Orchestrator.MaxTokensPerMin, maxWorkers = cfg.Orchestrator.MaxWorkers;
  auto gov = governor::InitGlobal({.Tokens = maxTok, .Workers = maxWorkers});

  // 1-2: model client and memory store.
  auto client = llm::NewClient(sv.llmConfig());
  if (!client) return util::fail(util::wrap("creating LLM client", client.error()));
  sv.setClient(*client);
  auto mem = memory::New(cfg.Memory);
  if (!mem) return util::fail(util::wrap("creating memory system", mem.error()));
  sv.setMemory(std::shared_ptr<memory::Memory>(std::move(*mem)));

  // 3: tools.
  std::shared_ptr<tools::Registry> reg = tools::NewRegistry();
  if (!cfg.Cloud.Endpoint.empty() && !cfg.Cloud.APIKey.empty()) reg->SetCloudConfig(cfg.Cloud.Endpoint, cfg.Cloud.APIKey);
  sv.setRegistry(reg);
  out() << fmt::format("[Tools carregadas: {} disponíveis]\n", toolDefs().size());

  // 4: audit trail.
  // The trail tells its first event that could not be written (a full disk) once; the end of the
  // session says whether it is whole.
  auto toldOnce = [this](const util::Error& e) {
    showFromBackground(fmt::format("[Aviso: Audit trail não gravado: {}]\n", ui::Visible(e.message)));
  };
  if (auto a = audit::New(audit::TrailConfig{
          .StoragePath = opts_.auditDir, .SessionID = engine_->SessionID(), .OnWriteFailure = toldOnce})) {
    sv.setAudit(*a);
    out() << "[Audit trail ativo]\n";
  } else {
    out() << fmt::format("[Aviso: Audit trail não inicializado: {}]\n", a.error().message);
  }

  // 5: governor, also the process-wide one, with the kill callback.
  sv.setGovernor(gov);
  gov->OnKill([this](const std::string& reason) {
    out() << fmt::format("\n[KILL SWITCH ATIVADO: {}]\n", ui::Visible(reason)) << std::flush;
    killsAnnounced_.fetch_add(1);
    if (auto a = engine_->services().audit()) {
      audit::Event e;
      e.Type = "kill_switch";
      e.Severity = "critical";
      e.Actor = "system";
      e.Action = "kill_switch_activated";
      e.Metadata = util::Json{{"reason", reason}};
      e.Success = true;
      util::ignoreResult(a->Log(std::move(e)), audit::kToldByTheTrail);
    }
  });
  out() << fmt::format("[Governor ativo: {} tokens/min, {} workers max]\n", maxTok, maxWorkers);

  // 6: firewall.
  firewall_ = firewall::New();
  firewall_->SetAutonomousMode(false);
  firewall_->SetConfirmFunc([this](const firewall::Request& r, const firewall::Decision& d) { return confirmAction(r, d); });
  sv.setFirewall(firewall_);

  // 7: drawing layer.
  {
    std::unique_lock lk(ui_->state.mu);
    ui_->state.Model = sv.modelName();
    ui_->state.Provider = cfg.LLM.Provider;
    ui_->state.Level = level();
    ui_->state.Autonomy = "medium";
    ui_->state.ThinkingMode = "compact";
    ui_->state.CurrentPhase = "idle";
    ui_->state.SessionID = engine_->SessionID();
  }
  showContextUse();
  sv.setUI(std::make_shared<StateSeam>(ui_->state));
  engine_->SetAutonomy(1);
  rationalizer::setTerminalVerbosityHook([](int v) { ui::VerboseLevel = v < 0 ? 0 : v > 2 ? 2 : v; });
  // The engine's saved verbosity starts as the one this session shows, so a session without a
  // saved state saves what it used; a saved state replaces both below.
  engine_->SetVerbose(ui::VerboseLevel);

  // 8: workspace.
  std::string dir = opts_.workDir;
  if (auto ws = workspace::New(dir)) {
    std::shared_ptr<workspace::Workspace> w = *ws;
    sv.setWorkspace(w);
    if (w->Exists()) out() << fmt::format("[Workspace: {}]\n", w->Path);
    reg->SetWorkspaceRoot(w->Path);
    out() << std::flush;
    engine_->loadWorkspaceFirewallRules();
  } else {
    out() << fmt::format("[Aviso: Workspace não inicializado: {}]\n", ws.error().message);
  }

  // 9: context manager.
  auto ws = sv.workspace();
  const bool globalMemory = !ws || !ws->Exists();
  if (globalMemory) {
    std::shared_ptr<memory::SmartContextManager> sc = memory::NewSmartContextManager("");
    sc->SetSummarizeFunc([this](const std::string& text, int) -> util::Result<std::string> {
      auto cl = engine_->services().client();
      if (!cl) return util::fail("LLM client not initialized");
      return cl->Summarize(util::Context::background(), text);
    });
    sv.setSmartContext(std::move(sc));
    out() << "[Context Manager ativo: memória global (sem workspace)]\n";
  } else {
    out() << "[Context Manager: usando apenas contexto do workspace]\n";
  }
  out() << std::flush;

  // 10-11: project configuration and the saved session. A restored model gets its own client,
  // so requests go to the model the status bar shows.
  const std::string modelBefore = sv.modelName();
  engine_->loadProjectConfig();
  engine_->loadSessionState();
  if (sv.modelName() != modelBefore) {
    if (auto c = llm::NewClient(sv.llmConfig())) sv.setClient(*c);
  }
  {
    std::unique_lock lk(ui_->state.mu);
    ui_->state.Model = sv.modelName();
    ui_->state.Level = level();
  }
  showContextUse();

  // 12: the system message.
  {
    types::Message m;
    m.Role = "system";
    m.Content = systemMessage();
    m.Timestamp = engine_->session().now();
    engine_->session().append(std::move(m));
  }

  // 13-14: banner, status bar, global memory.
  ui_->Welcome();
  out() << ui_->StatusBar() << "\n";
  if (globalMemory) {
    if (auto m = sv.memory()) {
      auto entries = m->GetContext("", 100);
      if (!entries.empty()) ui_->PrintInfo(fmt::format("Memória global carregada: {} entradas", entries.size()));
    }
  }
  out() << std::flush;

  // 15: history.
  history_ = input::Reader::New(opts_.historyPath);

  std::string draft;  // what was typed before a shortcut key ran its command
  while (!ending()) {
    using Kind = input::Edited::Kind;
    auto read = readInput(ui_->Prompt(), true, std::exchange(draft, ""));
    if (read.kind == Kind::End || read.kind == Kind::Interrupt || ending()) break;
    if (read.kind == Kind::TooLong) {
      ui_->PrintError(fmt::format("linha maior que {} bytes ignorada", input::LineSource::kMaxLine));
      continue;
    }
    if (read.kind == Kind::Shortcut) {
      const std::string cmd = shortcutCommand(read.key, read.text);
      if (cmd.empty()) break;
      if (read.key != kCtrlF) draft = read.text;
      handleCommand(cmd);
      continue;
    }
    std::string line = trim(read.text);
    if (line.empty()) continue;
    if (lines_->isTerminal()) history_->addHistory(line);
    // A pasted text is a message even when it starts with "/".
    if (!read.pasted && line.starts_with("/") && handleCommand(line)) continue;
    failureShown_ = false;
    // Said once: where it happened, else here.
    if (auto st = processInput(line); !st && !failureShown_)
      err() << "Error: " << ui::Visible(st.error().message) << "\n" << std::flush;
  }

  out() << "\n" << std::flush;
  // What could not be saved is said by finish; the program's status tells it (endedUnsaved).
  util::ignoreResult(finish(), "finish says what it could not save, and endedUnsaved tells the exit status");
  return util::ok();
}

util::Status Console::finish() {
  if (finished_) return finishStatus_;
  finished_ = true;
  endAgentWork();
  // The programs the session started in the background end with it, however it ends.
  platform::endBackgroundProcesses();
  out() << std::flush;
  // Each says what it could not save.
  util::Status context = engine_->saveSessionContext(true, &contextSaved_);
  util::Status history = util::ok();
  if (history_) {
    history = history_->Close();
    if (!history)
      out() << fmt::format("[Aviso: histórico de entrada não salvo: {}]\n", ui::Visible(history.error().message))
            << std::flush;
  }
  finishStatus_ = !context ? context : history;
  if (terminal_) {
    endSignal_ = terminal_->endSignal();
    terminal_->End();
  }
  if (coutBuf_) {
    std::cout.flush();
    std::cout.rdbuf(std::exchange(coutBuf_, nullptr));
  }
  return finishStatus_;
}

bool Console::ending() const { return terminal_ && terminal_->ending(); }

std::unique_ptr<input::Terminal::InterruptScope> Console::onInterrupt(std::function<void()> stop) {
  if (!terminal_) return nullptr;
  return terminal_->OnInterrupt(std::move(stop));
}

input::Edited Console::readInput(const std::string& prompt, bool atPrompt, const std::string& initial) {
  const bool editor = terminal_ ? terminal_->raw() : lines_->isTerminal();
  if (editor) {
    input::EditOptions o;
    o.prompt = prompt;
    if (terminal_) {
      input::Terminal* t = terminal_.get();
      o.columns = [t] { return t->columns(); };
    } else {
      o.width = ui::GetTerminalWidth();
    }
    o.initial = initial;
    o.plain = terminal_ && !terminal_->draws();
    if (atPrompt) {
      o.history = history_.get();
      o.clearOnInterrupt = true;
      for (const auto& entry : shortcutTable()) o.shortcuts.push_back(entry.first);
    }
    // The keys are the editor's while it reads; everything else is busy again after.
    if (terminal_) {
      terminal_->SetState(input::Terminal::State::Editing);
      o.notices = [this] {
        std::lock_guard lk(noticeMu_);
        return std::exchange(notices_, "");
      };
      std::lock_guard lk(noticeMu_);
      editing_ = true;
    }
    auto read = input::EditLine(*lines_, terminal_ ? terminal_->screen() : out(), o);
    if (terminal_) {
      terminal_->SetState(input::Terminal::State::Busy);
      // What came after the editor last looked is written below the line it ended.
      std::lock_guard lk(noticeMu_);
      editing_ = false;
      if (!notices_.empty()) out() << std::exchange(notices_, "") << std::flush;
    }
    return read;
  }
  if (terminal_) terminal_->SetState(input::Terminal::State::Editing);
  (terminal_ && terminal_->terminal() ? terminal_->screen() : out()) << prompt << std::flush;
  auto read = lines_->ReadLine();
  if (terminal_) terminal_->SetState(input::Terminal::State::Busy);
  switch (read.kind) {
    case input::LineSource::Kind::Line: return {input::Edited::Kind::Line, std::move(read.text)};
    case input::LineSource::Kind::TooLong: return {input::Edited::Kind::TooLong, ""};
    case input::LineSource::Kind::End: break;
  }
  return {input::Edited::Kind::End, ""};
}

void Console::showFromBackground(const std::string& text) {
  std::lock_guard lk(noticeMu_);
  if (editing_) {
    notices_ += text;
    lines_->Wake();
    return;
  }
  out() << text << std::flush;
}

std::string Console::shortcutCommand(input::Key key, const std::string& typed) {
  if (key == kCtrlF) {
    std::string t = trim(typed);
    return t.empty() ? "/search" : "/search " + t;
  }
  for (const auto& [k, cmd] : shortcutTable())
    if (k == key) return cmd;
  return "";
}

bool Console::stopKeyPressed(const util::ChannelPtr<input::Key>& keys) {
  auto k = keys->tryRecv();
  return k && (*k == input::kCtrlX || *k == input::kCtrlC);
}

void Console::detectLevel(const std::string& text) {
  std::string lv = levelForText(text);
  if (lv.empty() || lv == level()) return;
  engine_->SetLevel(lv);
  // The engine rewrote the system message for the new level: the console's own goes back, so
  // the next request still teaches the tool-call format.
  restoreSystemMessage();
  out() << fmt::format("[Nível detectado: {}]\n", lv);
}

util::Status Console::processInput(const std::string& line) {
  auto& sv = engine_->services();
  auto& keys = input::Shared();
  ui_->state.SetProcessing(true);
  struct TurnEnd {
    Console* c;
    ~TurnEnd() {
      input::Shared().StopStreaming();
      c->ui_->state.SetProcessing(false);
      // A skill's instructions served this turn, the skill's run.
      if (!c->skillText_.empty()) {
        c->skillText_.clear();
        c->restoreSystemMessage();
      }
    }
  } turnEnd{this};

  appendMessage("user", line, types::KindPlain);
  addMemory("user", line);
  if (sv.config().Rationalizer.AutoDetectLevel) {
    std::string before = level();
    detectLevel(line);
    if (level() != before) {
      std::unique_lock lk(ui_->state.mu);
      ui_->state.Level = level();
    }
  }

  const std::string model = sv.modelName();
  ui_->StartSpinner(fmt::format("Pensando... ({})", model));
  const auto start = std::chrono::steady_clock::now();
  auto trail = sv.audit();
  auto client = sv.client();
  if (!client) {
    ui_->SpinnerError("LLM client not initialized");
    return shownFailure(util::Error("LLM client not initialized"));
  }
  if (trail) {
    int64_t bytes = 0;
    for (const auto& m : engine_->session().snapshot()) bytes += static_cast<int64_t>(m.Content.size());
    util::ignoreResult(trail->LogLLMRequest(model, bytes / 4, level()), audit::kToldByTheTrail);
  }
  // Ctrl+C stops the turn from here on: while the gateway is asked and its first byte awaited
  // (the spinner), and while the answer streams.
  auto [turnCtx, stopTurn] = util::Context::withCancel(util::Context::background());
  std::atomic<bool> interrupted{false};
  auto interruptScope = onInterrupt([&interrupted, stop = stopTurn] {
    interrupted.store(true);
    stop();
  });
  auto stopped = [&] {
    ui_->StopSpinner();
    out() << "\n" << ui::Color(33, "[Cancelado]") << "\n" << std::flush;
    return util::ok();
  };
  auto [ctx, cancel] = util::Context::withCancel(turnCtx);
  bool compacted = false;
  auto events = askModel(ctx, compacted);
  if (interrupted.load()) {
    cancel();
    return stopped();
  }
  if (!events) {
    cancel();
    // Too long even after a compaction: said in words; the user's message stays.
    if (events.error().is(util::ErrorCode::ContextTooLong)) {
      ui_->SpinnerError(rationalizer::kContextTooLongMessage);
      return util::ok();
    }
    ui_->SpinnerError(ui::Visible(events.error().message));
    return shownFailure(events.error());
  }
  ui_->StopSpinner();
  keys.StartStreaming(lines_.get());
  auto keyCh = keys.Events();
  out() << "\n";
  ui::StreamWriter writer(out(), ui::GetTerminalWidth());
  CallFilter filter(CallFilter::Mode::Turn, [&](std::string_view t) { writer.Write(t); });
  auto onClosed = [&](std::string_view block) {
    if (!debugTools) return;
    auto calls = tools::ParseToolCalls(block);
    if (!calls.empty())
      out() << ui::Color(90, "○ " + ui::Visible(tools::FormatToolCallShort(calls[0].Name, calls[0].Params))) << " ";
  };

  llm::StreamCounts counts;  // of the answer being read
  bool cancelled = false;
  bool shown = false;  // the answer has shown something
  for (;;) {
    if (stopKeyPressed(keyCh) || interrupted.load()) {
      cancel();
      keys.DrainEvents();
      cancelled = true;
      break;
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
    if (ev->Type == "done") break;
    if (ev->Type == "error" && !shown && ev->Error && compactAfterRefusal(*ev->Error, compacted)) {
      cancel();
      std::tie(ctx, cancel) = util::Context::withCancel(turnCtx);
      events = askModel(ctx, compacted);
      counts = {};
      if (interrupted.load()) {
        cancel();
        cancelled = true;
        break;
      }
      if (!events) {
        const bool tooLong = events.error().is(util::ErrorCode::ContextTooLong);
        out() << "\n";
        ui_->PrintError(tooLong ? rationalizer::kContextTooLongMessage : ui::Visible(events.error().message));
        keys.StopStreaming();
        cancel();
        return tooLong ? util::ok() : shownFailure(events.error());
      }
      continue;
    }
    if (ev->Type == "error") {
      std::string text = ev->Error ? ev->Error->message : "stream error";
      const bool tooLong = ev->Error && ev->Error->is(util::ErrorCode::ContextTooLong);
      // The text that came before the failure is shown whole before the failure is said.
      if (!filter.End()) writer.Flush();
      out() << "\n";
      ui_->PrintError(tooLong ? std::string(rationalizer::kContextTooLongMessage) : ui::Visible(text));
      keys.StopStreaming();
      cancel();
      if (tooLong) return util::ok();
      return shownFailure(ev->Error ? *ev->Error : util::Error(text));
    }
    counts.take(*ev);
    if (ev->Type == "content") {
      shown = true;
      filter.Chunk(ev->Content, onClosed);
    }
  }
  cancel();
  if (cancelled) {
    out() << "\n" << ui::Color(33, "[Cancelado]") << "\n" << std::flush;
    return util::ok();
  }

  const bool inBlock = filter.End();
  if (!inBlock) writer.Flush();
  if (!inBlock) out() << "\n";
  out() << std::flush;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string& answer = filter.answer();
  int tokensIn = counts.TokensIn, tokensOut = counts.TokensOut;
  if (tokensIn == 0) tokensIn = client->CountTokens(line).value_or(0);
  if (tokensOut == 0) tokensOut = client->CountTokens(answer).value_or(0);
  if (trail)
    util::ignoreResult(trail->LogLLMResponse(model, tokensIn, tokensOut, elapsed, true, ""), audit::kToldByTheTrail);
  if (ui::VerboseLevel >= 1)
    out() << ui::Color(90, fmt::format("[tokens: {} in / {} out | cost: ${:.4f}]", tokensIn, tokensOut,
                                       estimateCost(model, tokensIn, tokensOut)))
          << "\n";
  if (auto g = sv.governor()) {
    g->ReportTokens(tokensIn + tokensOut);
    g->ReportSpend(tokensIn + tokensOut, estimateCost(model, tokensIn, tokensOut));
  }
  ui_->PrintStep("Resposta recebida em " + ui::roundedMs(elapsed));

  ui_->state.SetPhase("memory");
  appendMessage("assistant", answer, types::KindPlain);
  addMemory("assistant", answer);

  util::Status result = util::ok();
  auto calls = tools::ParseToolCalls(answer);
  interruptScope.reset();
  if (!calls.empty() && !ending()) {
    keys.StopStreaming();
    ui_->state.SetPhase("tool");
    result = executeTools(util::Context::background(), calls);
  }
  const int64_t limit = sv.contextLimits().limit;
  engine_->session().edit([&](std::vector<types::Message>& m) { rationalizer::pruneMessages(m, limit); });
  showContextUse();
  return result;
}

util::Status Console::shownFailure(util::Error e) {
  failureShown_ = true;
  return util::fail(std::move(e));
}

void Console::showContextUse() {
  const auto [used, limit] = engine_->GetContextStats();
  std::unique_lock lk(ui_->state.mu);
  ui_->state.TokensUsed = used;
  ui_->state.TokensLimit = limit;
}

util::Result<util::ChannelPtr<llm::StreamEvent>> Console::askModel(const util::Context& ctx, bool& compacted) {
  auto client = engine_->services().client();
  if (!client) return util::fail("LLM client not initialized");
  engine_->fitContext(ctx);  // what it tidied is not needed here; a compaction's failure is logged by it
  auto events = client->ChatStream(ctx, engine_->session().snapshot());
  if (events || !compactAfterRefusal(events.error(), compacted)) return events;
  return client->ChatStream(ctx, engine_->session().snapshot());
}

bool Console::compactAfterRefusal(const util::Error& e, bool& compacted) {
  if (compacted || !e.is(util::ErrorCode::ContextTooLong)) return false;
  compacted = true;
  const auto c = engine_->compactContext(util::Context::background());
  util::logf("[console] context too long, compacted {}→{} tokens, retrying: {}", c.before, c.after, e.message);
  return true;
}

}  // namespace solvaren::console
