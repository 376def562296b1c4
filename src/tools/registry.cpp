#include "tools/registry.h"

#include "tools/deferred.h"
#include "tools/result_store.h"
#include "tools/schema.h"

namespace solvaren::tools {

const std::array<ToolTraits, kRegisteredToolCount> kRegisteredTools = {{
    {"Read", true, false, "Lê arquivo com suporte a paginação (offset/limit em linhas)"},
    {"Create", false, false, "Cria um novo arquivo com o conteúdo especificado (usa Write internamente)"},
    {"Write", false, false,
     "Escreve arquivo atomicamente (tmp + rename). Suporta expected_hash para evitar race conditions."},
    {"Append", false, true, "Adiciona conteúdo ao final de arquivo existente (cria se não existir)"},
    {"Edit", false, false, "Edita um arquivo substituindo texto"},
    {"MultiEdit", false, false, "Faz múltiplas substituições em um arquivo em uma única operação"},
    {"Stat", true, true, "Retorna informações sobre arquivo (tamanho, permissões, tipo, hash opcional)"},
    {"Move", false, true, "Move ou renomeia arquivo/diretório"},
    {"Copy", false, true, "Copia arquivo ou diretório"},
    {"Delete", false, true, "Remove arquivo ou diretório (requer confirm=true para diretórios)"},
    {"Mkdir", false, true, "Cria diretório (cria pais automaticamente)"},
    {"Tail", true, true, "Lê últimas N linhas de um arquivo (para logs)"},
    {"BatchWrite", false, true, "Cria múltiplos arquivos atomicamente em uma única operação"},
    {"Execute", false, false, "Executa comando (suporta program+args nativo, shell fallback, background, sessão)"},
    {"BashOutput", true, true, "Lê output de processo background. Suporta filter (regex) para filtrar linhas."},
    {"KillProcess", false, true, "Mata um processo pelo PID"},
    {"LS", true, false, "Lista diretório com informações úteis"},
    {"Grep", true, false, "Busca padrão em arquivos (usa ripgrep). Suporta context, type filter, glob, multiline"},
    {"Glob", true, false, "Busca arquivos por padrão (ex: **/*.go, src/**/*.ts)"},
    {"Find", true, false, "Encontra arquivos por nome (alias para Glob)"},
    {"Explore", true, false,
     "Explores a project directory: walks filesystem, builds tree with file counts per directory, identifies "
     "and reads key files (README, go.mod, etc). Returns structured overview. Use instead of multiple "
     "LS/Glob/Read calls."},
    {"WebSearch", true, true, "Search the web. Uses Tavily/Brave via gateway (primary) with DuckDuckGo fallback."},
    {"WebFetch", true, true,
     "Baixa conteúdo de URL. Suporta 'prompt' para instrução de extração e 'selector' para CSS selectors."},
    {"NotebookRead", true, true,
     "Lê notebook Jupyter (.ipynb) e retorna conteúdo formatado com cells numeradas e outputs"},
    {"NotebookWrite", false, true, "Cria notebook Jupyter (.ipynb) com cells definidas"},
    {"NotebookEdit", false, true, "Edita cell individual de notebook Jupyter (.ipynb): replace, insert ou delete"},
    {"TodoWrite", true, false, "Gerencia lista de tarefas para manter contexto em tarefas longas"},
    {"GenerateImage", false, true, "Gera imagens a partir de descrição usando Nano Banana Pro"},
    {"ToolSearch", true, false,
     "Search for available tools by name or keyword. Use 'select:Name' for exact match or keywords for search."},
    {"Sleep", true, true, "Pause execution for a specified number of seconds (max 300)."},
    {"TaskCreate", true, true, "Create a new task to track progress."},
    {"TaskUpdate", true, true, "Update a task's status, subject, or owner."},
    {"TaskGet", true, true, "Get details of a specific task."},
    {"TaskList", true, true, "List all tasks."},
    {"TaskStop", false, true, "Stop/cancel a running task."},
    {"TaskOutput", false, true, "Get the output of a completed task."},
    {"EnterPlanMode", true, true,
     "Switch to plan mode. In plan mode only read-only tools are available. Use to analyze before making changes."},
    {"ExitPlanMode", true, true, "Exit plan mode and return to execution mode where all tools are available."},
    {"EnterWorktree", false, true,
     "Create an isolated git worktree for safe parallel work. Changes are on a separate branch."},
    {"ExitWorktree", false, true, "Exit and clean up a git worktree session."},
    {"SendMessage", true, true, "Send a message to another agent or teammate. Use '*' to broadcast to all."},
}};

const ToolTraits* registeredTraits(std::string_view name) {
  for (const auto& t : kRegisteredTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

namespace {

// Answers for a registered name whose tool is not in this build: the fixed traits, and a failed
// result for every call so nothing pretends to have run.
class UnavailableTool final : public Tool, public ConcurrencyChecker, public Deferrable {
 public:
  explicit UnavailableTool(const ToolTraits& t) : traits_(t) {}
  std::string Name() const override { return std::string(traits_.name); }
  std::string Description() const override { return std::string(traits_.description); }
  util::Result<Result> Execute(const util::Context&, const Params&) override {
    return Result::failure(std::string(traits_.name) + " is not available in this build");
  }
  bool IsConcurrencySafe(const Params&) const override { return traits_.concurrencySafe; }
  bool ShouldDefer() const override { return traits_.deferrable; }

 private:
  const ToolTraits& traits_;
};

constexpr size_t kSavingsBytesPerToken = 4;

}  // namespace

std::unique_ptr<Tool> makeUnavailableTool(std::string_view name) {
  const ToolTraits* t = registeredTraits(name);
  if (t == nullptr) return nullptr;
  return std::make_unique<UnavailableTool>(*t);
}

Registry::Registry() = default;

void Registry::Register(std::unique_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  auto it = byName_.find(name);
  if (it != byName_.end()) {
    for (auto& slot : tools_) {
      if (slot.get() == it->second) {
        slot = std::move(tool);
        it->second = slot.get();
        return;
      }
    }
  }
  tools_.push_back(std::move(tool));
  byName_[name] = tools_.back().get();
}

void Registry::sortByTable() {
  std::vector<std::unique_ptr<Tool>> sorted;
  sorted.reserve(tools_.size());
  for (const auto& traits : kRegisteredTools) {
    for (auto& slot : tools_) {
      if (slot && slot->Name() == traits.name) sorted.push_back(std::move(slot));
    }
  }
  for (auto& slot : tools_) {
    if (slot) sorted.push_back(std::move(slot));
  }
  tools_ = std::move(sorted);
}

Tool* Registry::Get(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second;
}

std::vector<ToolInfo> Registry::List() const {
  std::vector<ToolInfo> out;
  out.reserve(tools_.size());
  for (const auto& t : tools_) out.push_back({t->Name(), t->Description()});
  return out;
}

std::map<std::string, std::string> Registry::CollectLongPrompts() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, tool] : byName_) {
    std::string guide = longPrompt(*tool);
    if (!guide.empty()) out[name] = std::move(guide);
  }
  return out;
}

std::vector<ToolSchema> Registry::Schemas() const { return toolSchemas(); }

util::Result<Result> Registry::Execute(const util::Context& ctx, std::string_view name, Params& params) {
  Tool* tool = Get(name);
  if (tool == nullptr) return util::fail("tool not found: " + std::string(name));

  std::string root = WorkspaceRoot();
  if (!root.empty()) {
    if (!params.is_object()) params = Params::object();
    params["_workspace_root"] = root;
  }

  auto res = tool->Execute(ctx, params);
  if (!res) return res;
  Result& r = *res;
  if (!r.Success || r.Output.empty()) return res;

  PersistOutcome stored = PersistIfLarge(r.Output, name, root);
  if (!stored.error && stored.text != r.Output) r.Output = std::move(stored.text);

  if (name != "Read" && name != "Explore") {
    // The limiter's text is the output whatever its length (its notice may make a text just over
    // the limit a little longer); the note tells only of a real saving.
    size_t before = r.Output.size();
    r.Output = limiter.LimitOutput(r.Output, name);
    if (r.Output.size() < before) {
      size_t saved = (before - r.Output.size()) / kSavingsBytesPerToken;
      r.Output += "\n[Token savings: ~" + std::to_string(saved) + " tokens]";
    }
  }
  return res;
}

void Registry::SetWorkspaceRoot(std::string path) {
  std::lock_guard lock(mu);
  workspaceRoot_ = std::move(path);
}

std::string Registry::WorkspaceRoot() const {
  std::lock_guard lock(mu);
  return workspaceRoot_;
}

void Registry::SetOutputLimiterEnabled(bool on) { limiter.SetEnabled(on); }

void Registry::SetSearchService(const std::string& endpoint, const std::string& apiKey) {
  if (auto* r = dynamic_cast<SearchServiceReceiver*>(Get("WebSearch"))) r->SetSearchService(endpoint, apiKey);
}

void Registry::SetCloudConfig(const std::string& endpoint, const std::string& apiKey) {
  if (auto* r = dynamic_cast<CloudConfigReceiver*>(Get("GenerateImage"))) r->SetCloudConfig(endpoint, apiKey);
}

void RegisterExtendedTools(Registry& registry) {
  auto search = std::make_unique<ToolSearchTool>();
  ToolSearchTool* searchTool = search.get();
  registry.Register(std::move(search));

  // Index every deferrable tool that has a schema, by its own description.
  for (const auto& traits : kRegisteredTools) {
    Tool* tool = registry.Get(traits.name);
    if (tool == nullptr || !shouldDefer(*tool)) continue;
    std::string name = tool->Name();
    bool hasSchema = false;
    for (const auto& s : toolSchemas()) {
      if (s.Name == name) {
        hasSchema = true;
        break;
      }
    }
    if (!hasSchema) continue;
    searchTool->index().Register(std::make_shared<DeferredTool>(name, tool->Description(), [name] {
      for (auto& s : toolSchemas()) {
        if (s.Name == name) return s;
      }
      return ToolSchema{};
    }));
  }
}

}  // namespace solvaren::tools
