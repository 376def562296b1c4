// "/agent": subagents driven by hand through a subagent manager made for this one command and
// shut down when it returns (every active subagent cancelled, the run history rewritten). A plan
// ("plan", a complex "delegate") stays known to the console: the plan itself is kept, by its id,
// until the console ends (not the manager it was made in, nor the run history that manager
// loaded), so "plan-status" finds it and "execute" runs it in that command's manager. Plan runs
// ("execute", a complex "delegate") outlive the command, never the console: they run under the
// console's agent context, their children's tool calls are cleared as the console's own calls
// are except that nobody is asked (a call that needs a question is refused), and endAgentWork
// stops them.
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>

#include "console/console.h"
#include "firewall/classify.h"
#include "governor/governor.h"
#include "llm/client.h"
#include "rationalizer/subagent_bridge.h"
#include "subagents/manager.h"
#include "subagents/text_format.h"
#include "tools/registry.h"
#include "util/background.h"
#include "util/task.h"
#include "util/utf8.h"
#include "util/log.h"

namespace solvaren::console {

// The link between the console and the work its /agent commands leave running. `mu` guards
// `console`, `managers`, `plans` and `lastRun`; background tasks print and clear calls only under
// it, and only while `console` is set. Nothing calls into a manager while holding it: a manager
// or plan is copied out and used after the lock is released (its children's clearing takes `mu`).
struct Console::AgentGate {
  std::mutex mu;
  Console* console = nullptr;
  util::Context ctx;  // ends with the console (or the process's background work)
  std::function<void()> cancel;
  std::vector<std::weak_ptr<subagents::Manager>> managers;  // with work left running
  // Each plan made in this console, by plan id; a run holds its manager only while it lasts.
  std::map<std::string, subagents::PlanPtr> plans;
  std::string lastRun;  // the plan most recently started here ("plan-status" without an id)
  util::WaitGroup runs;  // the "execute" tasks
};

namespace {

class RefuseAll : public agent::Approver {
 public:
  bool Approve(const std::string&, const std::string&, const std::string&) override { return false; }
};

std::string joinWords(const std::vector<std::string>& w, size_t from) {
  std::string s;
  for (size_t i = from; i < w.size(); ++i) s += (s.empty() ? "" : " ") + w[i];
  return s;
}

std::string repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Left-aligned in a field of `width` terminal columns (a wide character takes two).
std::string padRight(const std::string& s, size_t width) { return subagents::padRight(s, width); }

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, ',')) out.push_back(part);
  if (!s.empty() && s.back() == ',') out.emplace_back();
  return out;
}

const char* kAgentHelp =
    "Comando não reconhecido.\n"
    "Comandos disponíveis:\n"
    "  /agent list              - Lista subagents\n"
    "  /agent spawn <tipo> <t>  - Cria subagent\n"
    "  /agent status [id]       - Status do subagent\n"
    "  /agent pause <id>        - Pausa subagent\n"
    "  /agent resume <id>       - Retoma subagent\n"
    "  /agent cancel <id>       - Cancela subagent\n"
    "  /agent create            - Cria subagent customizado\n"
    "  /agent compete <tarefa>  - Inicia competição\n"
    "  /agent cost              - Mostra custos\n"
    "  /agent metrics           - Mostra métricas\n"
    "  Fase 4.1:\n"
    "  /agent plan <tarefa>     - Cria plano de execução\n"
    "  /agent execute <id>      - Executa plano\n"
    "  /agent plan-status [id]  - Status do plano\n"
    "  /agent delegate <tarefa> - Auto-delegação\n"
    "  /agent rules             - Regras de delegação\n"
    "  /agent messages          - Mensagens entre agents\n";

}  // namespace

void Console::endAgentWork() {
  auto gate = agentGate_;
  if (!gate) return;
  std::vector<std::weak_ptr<subagents::Manager>> managers;
  std::map<std::string, subagents::PlanPtr> plans;
  {
    std::lock_guard lk(gate->mu);
    managers.swap(gate->managers);
    plans.swap(gate->plans);
    gate->lastRun.clear();
  }
  gate->cancel();
  for (const auto& w : managers)
    if (auto m = w.lock()) m->Lifecycle()->ShutdownAll();
  // The plan runs look at their context between steps and end at once.
  gate->runs.wait();
  {
    std::lock_guard lk(gate->mu);
    gate->console = nullptr;
  }
}

size_t Console::agentManagersHeld() {
  auto gate = agentGate_;
  if (!gate) return 0;
  std::lock_guard lk(gate->mu);
  return gate->managers.size();
}

agent::Clearance Console::clearChildCall(const types::ToolCall& call, const util::Context& ctx) {
  auto& sv = engine_->services();
  if (auto gov = sv.governor(); gov && gov->IsKilled()) {
    agent::Clearance blocked;
    blocked.verdict = agent::Clearance::Verdict::Blocked;
    blocked.reason = "execução bloqueada: " + gov->GetKillReason();
    return blocked;
  }
  util::Json params = call.Params.is_object() ? call.Params : util::Json::object();
  auto cls = firewall::ClassifyTool(call.Name, params);
  bool high = false;
  {
    std::shared_lock lk(ui_->state.mu);
    high = ui_->state.Autonomy == "high";
  }
  firewall::Request req{call.Name, cls.action, cls.target, params, engine_->SessionID(), high};
  // The rules' view only: the runner's clearing below weighs the repositories a git line reads.
  req.WeighRepositories = false;
  firewall::Decision dec = firewall_ ? firewall_->Check(req) : firewall::Decision{};
  const bool ruleConfirms = dec.Permission == firewall::kConfirm || dec.Permission == firewall::kConfirmSensitive;
  agent::ToolRun run;
  run.ctx = ctx;
  run.sessionID = engine_->SessionID();
  auto reg = sv.registry();
  run.workspaceRoot = reg ? reg->WorkspaceRoot() : "";
  run.registryOnly = true;
  run.approver = std::make_shared<RefuseAll>();
  std::shared_ptr<rationalizer::Rationalizer> engine = engine_;
  run.autonomy = [engine, ruleConfirms, high] { return ruleConfirms && !high ? 0 : engine->GetAutonomy(); };
  types::ToolCall tc;
  tc.Name = call.Name;
  tc.Params = params;
  return engine_->runner().Clear(tc, run);
}

void Console::handleAgentCommand(const std::vector<std::string>& words) {
  if (!agentGate_) {
    agentGate_ = std::make_shared<AgentGate>();
    agentGate_->console = this;
    std::tie(agentGate_->ctx, agentGate_->cancel) = util::Context::withCancel(util::backgroundContext());
  }
  auto gate = agentGate_;
  auto& sv = engine_->services();

  // A child's call: refused once the console has ended, else cleared by clearChildCall.
  subagents::ClearCall clear = [gate](const types::ToolCall& call, const util::Context& ctx,
                                      const subagents::Subagent&) {
    std::lock_guard lk(gate->mu);
    if (!gate->console || gate->ctx.done() || ctx.done()) {
      agent::Clearance refused;
      refused.verdict = agent::Clearance::Verdict::Denied;
      return refused;
    }
    return gate->console->clearChildCall(call, ctx);
  };

  auto mgr = subagents::NewManager(sv.workspacePath(), std::nullopt, sv.client(), sv.registry(),
                                   std::make_shared<rationalizer::rationalizerEventReporter>(sv.eventBus()), nullptr,
                                   std::move(clear), engine_->childContextFit());
  // A manager left with a plan run under way ("execute", a complex "delegate") only writes the
  // history here: cancelling its active subagents would cut the run's current step short.
  // endAgentWork stops it.
  struct ShutdownAtEnd {
    std::shared_ptr<subagents::Manager> m;
    bool runLeft = false;
    ~ShutdownAtEnd() {
      if (!runLeft) {
        m->Shutdown();
      } else if (auto saved = m->GetRegistry()->Save(); !saved) {
        util::logf("[subagents] the run history could not be saved: {}", saved.error().message);
      }
    }
  } shutdownAtEnd{mgr};
  auto keepUntilConsoleEnds = [&] {
    std::lock_guard lk(gate->mu);
    // The managers of runs that have ended are gone: their entries go too, so a long session's
    // list holds the runs under way and no more.
    std::erase_if(gate->managers, [](const std::weak_ptr<subagents::Manager>& m) { return m.expired(); });
    gate->managers.push_back(mgr);
  };
  // The plan is kept by its id from now on.
  auto keepForPlan = [&](const subagents::PlanPtr& plan, bool started) {
    std::lock_guard lk(gate->mu);
    if (!gate->console) return;  // the console has ended: nothing is kept
    gate->plans[plan->ID] = plan;
    if (started) gate->lastRun = plan->ID;
  };
  // The kept plan with that id, if any.
  auto keptPlan = [&](const std::string& planID) -> subagents::PlanPtr {
    std::lock_guard lk(gate->mu);
    auto it = gate->plans.find(planID);
    return it == gate->plans.end() ? nullptr : it->second;
  };

  auto& o = out();
  const std::string sub = words.empty() ? "list" : words[0];
  const std::string id = words.size() > 1 ? words[1] : "";
  const std::string task = joinWords(words, 1);
  auto V = [](std::string_view s) { return ui::Visible(s); };
  auto lifecycleOp = [&](const char* usage, util::Status (subagents::Manager::*op)(const std::string&),
                         const char* done) {
    if (id.empty()) {
      o << usage << "\n";
    } else if (auto st = ((*mgr).*op)(id); !st) {
      o << fmt::format("✗ Erro: {}\n", V(st.error().message));
    } else {
      o << done << "\n";
    }
  };

  if (sub == "list" || sub == "ls") {
    o << V(mgr->FormatList());
  } else if (sub == "spawn") {
    if (words.size() < 3) {
      o << "Use: /agent spawn <tipo> <tarefa>\n"
           "Tipos disponíveis: analyzer, implementer, tester, reviewer, refactorer, documenter\n";
    } else {
      const std::string spawnTask = joinWords(words, 2);
      if (auto s = mgr->Spawn(words[1], spawnTask); !s) {
        o << fmt::format("✗ Erro ao criar subagent: {}\n", V(s.error().message));
      } else {
        const auto& a = **s;
        o << fmt::format("\n[Subagent: {}]\nTipo: {}\nTarefa: {}\nStatus: {}\n", V(a.ID), V(a.Type), V(spawnTask),
                         V(a.GetStatus()));
        o << fmt::format("\n✓ Subagent criado. Use /agent status {} para acompanhar.\n",
                         V(util::firstRunes(a.ID, 8)));
      }
    }
  } else if (sub == "status") {
    if (!id.empty()) {
      o << lineEnded(V(mgr->FormatStatus(id)));
    } else {
      auto active = mgr->List();
      if (active.empty()) o << "Nenhum subagent ativo\n";
      for (const auto& s : active) o << V(mgr->FormatStatus(s->ID));
    }
  } else if (sub == "pause") {
    lifecycleOp("Use: /agent pause <id>", &subagents::Manager::Pause, "✓ Subagent pausado");
  } else if (sub == "resume") {
    lifecycleOp("Use: /agent resume <id>", &subagents::Manager::Resume, "✓ Subagent retomado");
  } else if (sub == "cancel") {
    lifecycleOp("Use: /agent cancel <id>", &subagents::Manager::Cancel, "✓ Subagent cancelado");
  } else if (sub == "kill") {
    lifecycleOp("Use: /agent kill <id>", &subagents::Manager::Kill, "✓ Subagent terminado");
  } else if (sub == "create") {
    o << "\nCriando novo subagent...\n" << repeat("─", 25) << "\n" << std::flush;
    const auto name = readAnswer("Nome: ");
    std::optional<std::string> description, mode;
    if (!name) {
      // cancelled
    } else if (name->empty()) {
      o << "✗ Nome é obrigatório\n";
    } else if (!(description = readAnswer("Descrição: "))) {
    } else if (!(mode = readAnswer("Modo [platform/module/routine] (default: routine): "))) {
    } else {
      if (description->empty()) *description = "Subagent " + *name;
      if (mode->empty()) *mode = "routine";
      if (*mode != "platform" && *mode != "module" && *mode != "routine") {
        o << "✗ Modo inválido\n";
      } else if (auto st = mgr->Create(*name, *description, *mode); !st) {
        o << fmt::format("✗ Erro: {}\n", V(st.error().message));
      } else {
        o << fmt::format("\n✓ Subagent '{}' criado em:\n  {}/\n  └── SUBAGENT.yaml\n\nEdite SUBAGENT.yaml para personalizar.\n",
                         V(*name), V(sv.workspacePath() + "/.solvaren/subagents/" + *name));
      }
    }
  } else if (sub == "compete") {
    if (words.size() < 2) {
      o << "Use: /agent compete <tarefa> [--models modelo1,modelo2]\n";
    } else {
      std::vector<std::string> models;
      bool modelsGiven = false;
      std::string competeTask;
      for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--models" && i + 1 < words.size()) {
          models = splitComma(words[++i]);
          modelsGiven = true;
        } else {
          competeTask += (competeTask.empty() ? "" : " ") + words[i];
        }
      }
      if (!modelsGiven)
        for (const auto& m : llm::Models()) models.push_back(m.Key);
      if (competeTask.empty()) {
        o << "Tarefa é obrigatória\n";
      } else if (auto comp = mgr->Compete(competeTask, models); !comp) {
        o << fmt::format("✗ Erro: {}\n", V(comp.error().message));
      } else {
        const std::string bar = repeat("═", 55);
        // Every row meets the frame: 54 columns of text and a blank between the bars.
        auto row = [](const std::string& text) { return "║" + padRight(text, 54) + " ║\n"; };
        std::string shownTask = competeTask.size() > 44 ? std::string(util::cutBytes(competeTask, 41)) + "..." : competeTask;
        o << "\n╔" << bar << "╗\n"
          << row("  COMPETIÇÃO INICIADA")
          << "╠" << bar << "╣\n"
          << row("  Tarefa: " + V(shownTask))
          << row("  Competidores: " + std::to_string(comp->size()))
          << "╠" << bar << "╣\n";
        for (const auto& s : *comp)
          o << row("  [pending] " + padRight(V(util::firstRunes(s->ID, 15)), 15) + " │ " + V(s->Model));
        o << "╚" << bar << "╝\n\nUse /agent status para acompanhar.\n";
      }
    }
  } else if (sub == "cost") {
    o << V(mgr->FormatCost());
  } else if (sub == "metrics") {
    o << V(mgr->FormatMetrics());
  } else if (sub == "plan") {
    if (task.empty()) {
      o << "Use: /agent plan <tarefa>\n";
    } else {
      auto plan = mgr->Orchestrator()->CreatePlan(task);
      keepForPlan(plan, false);
      o << V(subagents::Orchestrator::FormatPlan(*plan));
      o << fmt::format("\nUse /agent execute {} para executar o plano.\n", V(plan->ID));
    }
  } else if (sub == "execute" || sub == "exec") {
    if (id.empty()) {
      o << "Use: /agent execute <plan-id>\n";
    } else {
      o << fmt::format("Executando plano {}...\n", V(id)) << std::flush;
      // This command's manager runs it, taking the kept plan when this console made it (else it
      // does not know the id and says so); the run keeps the manager while it lasts.
      if (auto plan = keptPlan(id)) {
        mgr->Orchestrator()->Adopt(plan);
        std::lock_guard lk(gate->mu);
        gate->lastRun = id;
      }
      keepUntilConsoleEnds();
      shutdownAtEnd.runLeft = true;
      // Said before the run starts: a run that ends at once prints its result after this line.
      o << "Plano iniciado em background. Use /agent plan-status para acompanhar.\n" << std::flush;
      gate->runs.add();
      util::goBackground([gate, mgr, id] {
        auto st = mgr->Orchestrator()->Execute(gate->ctx, id);
        {
          std::lock_guard lk(gate->mu);
          if (gate->console) {
            gate->console->showFromBackground(st ? std::string("✓ Plano concluído com sucesso!\n")
                                                     : fmt::format("✗ Plano falhou: {}\n",
                                                                   ui::Visible(st.error().message)));
          }
        }
        gate->runs.done();
      });
    }
  } else if (sub == "plan-status" || sub == "ps") {
    std::string planID = id;
    if (planID.empty()) {
      std::lock_guard lk(gate->mu);
      planID = gate->lastRun;
    }
    subagents::PlanPtr plan;
    if (!planID.empty()) plan = keptPlan(planID);
    if (!plan) o << "Nenhum plano encontrado.\n";
    else o << V(subagents::Orchestrator::FormatPlan(*plan));
  } else if (sub == "delegate" || sub == "del") {
    if (task.empty()) {
      o << "Use: /agent delegate <tarefa>\n";
    } else if (auto rule = mgr->Delegator()->ShouldDelegate(task); !rule) {
      o << "Nenhuma regra de delegação corresponde à tarefa.\n"
           "Use /agent spawn <tipo> <tarefa> para criar manualmente.\n";
    } else {
      o << fmt::format("Delegando para {} (regra: {})...\n", V(rule->AgentType), V(rule->Name)) << std::flush;
      auto outcome = mgr->Delegator()->AutoDelegate(gate->ctx, task);
      if (!outcome) {
        o << fmt::format("✗ Erro: {}\n", V(outcome.error().message));
      } else if (outcome->plan) {
        keepUntilConsoleEnds();
        keepForPlan(outcome->plan, true);
        shutdownAtEnd.runLeft = true;
        o << fmt::format("✓ Plano criado: {} ({} steps)\n", V(outcome->plan->ID), outcome->plan->Steps().size());
      } else if (outcome->subagent) {
        o << fmt::format("✓ Subagent criado: {}\n", V(outcome->subagent->ID));
      }
    }
  } else if (sub == "rules") {
    o << V(mgr->Delegator()->FormatRules());
  } else if (sub == "messages" || sub == "msg") {
    auto stats = mgr->Messenger()->Stats();
    o << fmt::format("\nMensagens: {} broadcasts, {} canais\n", stats["broadcasts"], stats["channels"]);
  } else {
    o << kAgentHelp;
  }
  o << std::flush;
}

}  // namespace solvaren::console
