// The plan debate's task and its fixed texts. One call of StreamIterate makes one output
// channel, one second-model client and one task; the task is the channel's only writer and
// closes it when it ends. The model requests run one after another; the conversation is touched
// only once, at the end, through the session's own operation.
#include "rationalizer/iterate.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "llm/client.h"
#include "rationalizer/plans.h"
#include "rationalizer/rationalizer.h"
#include "util/files.h"
#include "util/place.h"
#include "util/log.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

const char* const kDebateReviewPrompt =
    "Analise criticamente este plano de implementação. Aponte falhas lógicas, riscos ignorados, alternativas "
    "melhores e passos faltando. Responda em bullets e marque cada ponto com [BLOCKER] [RISK] [NICE]. Para cada "
    "ponto, dê uma correção concreta. Seja direto e específico, sem elogios vagos.";

const char* const kDebateEvalPrompt =
    "Avalie a crítica acima ao seu plano. Se concordar totalmente, comece com [AGREE]. Senão, comece com [REVISE] "
    "e liste:\n- Aceito: (bullets)\n- Contesto: (bullets)\n- Mudanças propostas no plano: (bullets concretos)";

const char* const kDebateFinalPrompt =
    "Consolide o debate acima em um PLANO FINAL executável. Incorpore os pontos válidos. Use Markdown com passos "
    "numerados. Inclua riscos e mitigações e critérios de aceitação como lista de bullets. Este é o plano que será "
    "executado.";

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kAgreeMarker = "[AGREE]";

}  // namespace

std::string evaluationInput(const std::string& plan, const std::string& review) {
  return fmt::format("PLANO:\n\n{}\n\nCRÍTICA:\n\n{}", plan, review);
}

bool evaluationAgrees(std::string_view evaluation) {
  std::string_view text = util::trimPrefix(util::trimSpace(evaluation), kByteOrderMark);
  return util::toUpper(text.substr(0, std::min(text.size(), kAgreeMarker.size()))) == kAgreeMarker;
}

std::string debateDisplayName(const std::string& name) {
  const llm::ModelDef* row = llm::GetModel(name);
  return row ? row->DisplayName : name;
}

std::string reviewHeading(const std::string& displayName, int round) {
  return fmt::format("### 🟢 {} — Crítica (Round {}/{})\n\n", displayName, round, kDebateRounds);
}

std::string evalHeading(int round) {
  return fmt::format("### 🟣 Opus — Resposta (Round {}/{})\n\n", round, kDebateRounds);
}

std::string finalHeading() { return "### 🟣 Opus — Plano Final\n\n"; }

std::string consolidationInput(const std::string& plan, const std::vector<DebateTurn>& turns) {
  std::string out = "## Plano Original\n\n" + plan + "\n\n## Debate\n\n";
  for (const DebateTurn& t : turns) out += fmt::format("### {} — Round {} ({})\n\n{}\n\n", t.Model, t.Round, t.Kind, t.Text);
  return out;
}

std::string debateTranscript(const std::string& name, const std::string& displayName, util::WallTime when,
                             const std::string& plan, const std::vector<DebateTurn>& turns) {
  std::string out = fmt::format("# Debate — /iterate {}\nData: {}\n\n", name, util::formatLocal(when, "%Y-%m-%d %H:%M:%S"));
  out += "## Plano Original\n\n" + plan + "\n\n---\n\n";
  for (const DebateTurn& t : turns) {
    if (t.Kind == "review") out += reviewHeading(displayName, t.Round);
    else if (t.Kind == "eval") out += evalHeading(t.Round);
    else out += finalHeading();
    out += t.Text + "\n\n---\n\n";
  }
  return out;
}

std::string transcriptFileName(util::WallTime when) { return fmt::format("ITERATE-{}.md", planStamp(when)); }

namespace {

// One debate, run on its own task.
class Debate {
 public:
  Debate(Services& services, Session& session, util::Context ctx, TextChannel out, std::shared_ptr<llm::Client> own,
         std::shared_ptr<llm::Client> second, std::string name, std::string plan, int64_t planIndex)
      : services(services),
        session(session),
        ctx(std::move(ctx)),
        out(std::move(out)),
        own(std::move(own)),
        second(std::move(second)),
        name(std::move(name)),
        displayName(debateDisplayName(this->name)),
        plan(std::move(plan)),
        planIndex(planIndex) {}

  // Runs the rounds, the consolidation and the closing steps; returns early, with nothing
  // written and nothing changed, when the context ends at a check or a heading.
  void run() {
    std::vector<DebateTurn> turns;
    for (int round = 1; round <= kDebateRounds; ++round) {
      if (ctx.done()) return;
      if (!send("\n\n---\n" + reviewHeading(displayName, round))) return;
      activity(fmt::format("{} reviewing (round {}/{})", name, round, kDebateRounds));
      std::string review = ask(*second, kDebateReviewPrompt, plan);
      turns.push_back({name, round, "review", review});

      if (ctx.done()) return;
      if (!send("\n\n---\n" + evalHeading(round))) return;
      activity(fmt::format("{} evaluating (round {}/{})", kDebateEngineModel, round, kDebateRounds));
      std::string eval = ask(*own, kDebateEvalPrompt, evaluationInput(plan, review));
      turns.push_back({kDebateEngineModel, round, "eval", eval});
      if (evaluationAgrees(eval)) {
        if (!send("\n\n✅ *Opus concordou — pulando para consolidação*\n")) return;
        break;
      }
    }

    if (ctx.done()) return;
    if (!send("\n\n---\n" + finalHeading())) return;
    activity(fmt::format("{} consolidating", kDebateEngineModel));
    // A cancellation during this request leaves a partial plan, which is still kept below.
    bool cutShort = false;
    std::string final = ask(*own, kDebateFinalPrompt, consolidationInput(plan, turns), &cutShort);
    turns.push_back({kDebateEngineModel, 0, "final", final});

    const util::WallTime now = services.clock().now();
    const std::string fileName = transcriptFileName(now);
    // Written beneath the project (a link inside it followed, one that leads out refused).
    util::Status saved = util::writeBeneath(services.workspacePath(), util::joinPath(kDebateDocsDir, fileName),
                                            debateTranscript(name, displayName, now, plan, turns), util::kFileMode);
    if (!saved) send(fmt::format("\n\n⚠️ Erro ao salvar transcript: {}\n", saved.error().message));
    else send(fmt::format("\n\n📄 Transcript salvo em: docs/{}\n", fileName));

    // A final plan the gateway cut short is no plan: the conversation keeps the one it had.
    if (!final.empty() && !cutShort && planIndex >= 0) session.replacePlanMessage(planIndex, final);
    services.events().Emit("done", "success", "Iterate", "debate concluído");
  }

 private:
  // Waits for room in the channel or for the end of the context; false when the context ended.
  // Once the context has ended nothing more is sent, even where the channel has room: a request
  // failing because of the cancellation is no news to the caller who cancelled.
  bool send(std::string text) {
    if (ctx.done()) return false;
    return out->send(ctx, std::move(text));
  }

  void activity(const std::string& detail) { services.events().Emit("thinking", "running", "Iterate", detail); }

  // One request to a model; its answer as far as it came. Its text is streamed as it arrives;
  // a failed request, or a failure reported inside the stream, leaves a line in the stream, and
  // sets *failed when given.
  std::string ask(llm::Client& client, const char* system, const std::string& content, bool* failed = nullptr) {
    std::vector<types::Message> messages(2);
    messages[0].Role = "system";
    messages[0].Content = system;
    messages[1].Role = "user";
    messages[1].Content = content;
    messages[0].Timestamp = messages[1].Timestamp = services.clock().now();
    // The request's own context: once this answer is collected, the client's reader stops too.
    auto [requestCtx, endRequest] = util::Context::withCancel(ctx);
    std::string answer;
    auto events = client.ChatStream(requestCtx, messages);
    if (!events) {
      send(fmt::format("\n⚠️ Erro no stream: {}\n", events.error().message));
      endRequest();
      return answer;
    }
    while (auto ev = (*events)->recv(requestCtx)) {
      if (ev->Type == "content") {
        answer += ev->Content;
        if (!send(ev->Content)) break;
      } else if (ev->Type == "error") {
        if (failed) *failed = true;
        send(fmt::format("\n⚠️ {}\n", ev->Error ? ev->Error->message : ev->Content));
      } else if (ev->Type == "done") {
        break;
      }
    }
    endRequest();
    return answer;
  }

  Services& services;
  Session& session;
  const util::Context ctx;
  const TextChannel out;
  const std::shared_ptr<llm::Client> own;
  const std::shared_ptr<llm::Client> second;
  const std::string name;
  const std::string displayName;
  const std::string plan;
  const int64_t planIndex;
};

}  // namespace

util::Result<agent::TextStream> Rationalizer::StreamIterate(const util::Context& ctx, const std::string& secondModel) {
  auto own = services_.client();
  if (!own) return util::fail("LLM client not initialized");
  auto [planIndex, plan] = session_.lastPlan();
  if (plan.empty()) return util::fail("nenhum plano encontrado para iterar");

  // The second model's client sees only what it needs of the configuration.
  const config::LLMConfig current = services_.llmConfig();
  config::LLMConfig secondCfg;
  secondCfg.Model = secondModel;
  secondCfg.CloudEndpoint = services_.config().Cloud.Endpoint;
  secondCfg.CloudAPIKey = services_.config().Cloud.APIKey;
  secondCfg.MaxTokens = current.MaxTokens;
  secondCfg.Temperature = current.Temperature;
  auto second = services_.clientFactory()(secondCfg);
  if (!second)
    return util::fail(util::Error(fmt::format("erro ao criar client secundário ({}): {}", secondModel, second.error().message),
                                  second.error().code));

  auto out = util::Channel<std::string>::make(kDebateChannelCapacity);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The debate's own context: the caller's cancellation reaches it, and so does the engine's end.
  auto [debateCtx, cancelDebate] = util::Context::withCancel(ctx);
  auto debate = std::make_shared<Debate>(services_, session_, debateCtx, out, std::move(own), std::move(*second),
                                         secondModel, std::move(plan), planIndex);
  std::jthread task([debate, out, cancel = cancelDebate, finished] {
    try {
      debate->run();
    } catch (const std::exception& e) {
      util::logf("[iterate] debate failed: {}", e.what());
    }
    out->close();
    cancel();  // releases the debate's context from the caller's
    finished->store(true);
  });
  {
    std::lock_guard lk(workersMu);
    std::erase_if(debates, [](Worker& w) {
      if (!w.finished->load()) return false;
      if (w.thread.joinable()) w.thread.join();
      return true;
    });
    debates.push_back(Worker{std::move(task), finished, cancelDebate});
  }
  return out;
}

}  // namespace solvaren::rationalizer
