// The translation tables. The texts the program reads are fixed; the rest describe the terminal
// console's screens in both languages.
#include <array>
#include <utility>

#include "i18n/i18n.h"

namespace solvaren::i18n {

// Builds the English and the Portuguese text tables and finds a single text in either of them by
// its key. Both builders fill an empty Translations field by field, including the nested TUI part,
// and return it by value. Two constant lists pair each key with a pointer to a struct member, and
// Text walks these lists and applies the matching pointer to the table it is given. The lists hold
// no text, so one lookup serves both languages. Nothing here keeps changing state, and no function
// has to be called before another.
Translations getEnglish() {
  // All fields, those of TUI too, start as empty strings, so a field without an assignment below
  // stays empty and raises no error. Text would then return an empty string for its key rather
  // than nullopt, which is kept for keys that are in neither list.
  Translations t;
  t.WelcomeTitle = "Solvaren — AI-powered development assistant";
  t.WelcomeSubtitle = "Type a request, or /help for the commands";
  t.ShortcutsHint = "Ctrl+H for shortcuts · /help for commands";
  // Texts with %d or %s are printf-style patterns, stored here unfilled: %d stands for a whole
  // number, %s for a string. The Portuguese text of the same field has the same placeholders in
  // the same order, so one set of arguments fits both languages. Change the number, type or order
  // of placeholders only in both tables together and in the code that fills them.
  t.ToolsLoaded = "%d tools loaded";
  t.AuditActive = "Audit trail active";
  t.GovernorActive = "Governor active";
  t.MemoryLoaded = "Memory loaded";
  t.KillSwitchActive = "Kill switch active";
  t.SimplifiedInput = "Simplified input mode";
  t.ProjectDetected = "Project detected: %s";
  t.Goodbye = "Goodbye!";
  t.AllowExecution = "Allow execution?";
  t.AutoApproved = "Auto-approved";
  t.KeyboardShortcuts = "Keyboard Shortcuts (Ctrl+):";
  t.QuickShortcuts = "Quick shortcuts (type + Enter):";
  t.Commands = "Commands (/):";
  t.Projects = "Projects:";
  t.Security = "Security:";
  t.ModelBrain = "Model";
  t.LevelGrade = "Level";
  t.AutonomyJudge = "Autonomy";
  t.ThinkingMode = "Thinking";
  t.VerboseInfo = "Verbose";
  t.FullStatus = "Full status";
  t.FindSearch = "Search";
  // The spaces line up the dashes when these lines are printed one below the other in a
  // fixed-width font. The command part fills 23 columns: "/project list" has 13 characters and 10
  // spaces, "/project switch <name>" has 22 and 1. A longer command would mean padding all the
  // lines of the group again.
  t.ProjectList = "/project list          - List projects";
  t.ProjectNew = "/project new <name>    - Create project";
  t.ProjectSwitch = "/project switch <name> - Switch project";
  t.ProjectDelete = "/project delete <name> - Delete project";
  t.ProjectInfo = "/project info          - Project details";
  t.ProjectPref = "/project pref <k> <v>  - Set a preference";
  t.SyncCloud = "/sync                  - Sync memory to cloud";
  t.ProjectsTitle = "PROJECTS";
  t.CurrentProject = "Current project: %s";
  t.GlobalScope = "(global)";
  t.GlobalMemoryPath = "Global memory: %s";
  t.ProjectCreated = "Project created: %s";
  t.ProjectActivated = "Project activated: %s";
  t.ProjectDeleted = "Project deleted: %s";
  t.ProjectNotFound = "Project not found: %s";
  t.ProjectOverridesGlobal = "Project settings override the global ones";
  t.UseProjectList = "Use /project list to see the projects";
  t.UsingGlobalMemory = "Using global memory";
  t.NoPreferencesSet = "No preferences set";
  t.ProjectPreferences = "Project preferences";
  t.EffectivePreferences = "Effective preferences";
  // The first %s takes the preference's name and the second its value, the same order as <k> <v>
  // in the /project pref line above. Both are strings, so swapped arguments would still format
  // without an error and merely read wrongly.
  t.PreferenceSaved = "Preference saved: %s = %s";
  t.ProjectSystemNotInit = "Project system not initialized";
  t.SyncTitle = "SYNC MEMORY → CLOUD";
  t.SyncSending = "Sending to cloud...";
  t.SyncSuccess = "Memory synced successfully!";
  t.SyncUnavailable = "Sync is not available: memory stays on this machine.";
  t.MemoryNotInit = "Memory not initialized";
  t.StatusTitle = "STATUS";
  t.CurrentModel = "Model: %s";
  t.CurrentLevel = "Level: %s";
  t.CurrentAutonomy = "Autonomy: %s";
  t.TokensUsed = "Tokens used: %d";
  t.VerboseLevel = "Verbose: %s";
  t.BestReasoning = "best reasoning";
  t.Balanced = "balanced";
  t.CodeFocused = "code focused";
  // Each level text is a short name, a dash and an explanation in one string. The whole string is
  // for display: the name before the dash is translated in the Portuguese table, so it can't serve
  // as a fixed identifier for the level.
  t.LevelDefault = "default — general tasks";
  t.LevelRoutine = "routine — small, well-known changes";
  t.LevelArchitecture = "architecture — design and structure";
  t.LevelPlatform = "platform — infrastructure and operations";
  // These three lines tell the user when to expect a question before a tool runs. They are only
  // descriptions: rewording one changes no behaviour, so a change to what an autonomy level does
  // needs the matching text changed in both tables.
  t.AutoLow = "low — ask before every tool";
  t.AutoMedium = "medium — ask before writing, deleting or running";
  t.AutoHigh = "high — never ask";
  t.ThinkQuiet = "quiet";
  t.ThinkCompact = "compact";
  t.ThinkVerbose = "verbose";
  t.VerboseOff = "off";
  t.VerboseNormal = "normal";
  t.VerboseDebug = "debug";
  t.SelectModel = "Select the model:";
  t.SelectLevel = "Select the level:";
  t.SelectAutonomy = "Select the autonomy:";
  t.SelectThinking = "Select the thinking display:";
  t.SelectVerbose = "Select the verbosity:";
  t.SelectOrchestrator = "Select the orchestrator mode:";
  t.PressToSelect = "↑/↓ to move, Enter to select, Esc to cancel";
  t.Cancelled = "Cancelled";
  t.ChangedTo = "Changed to: %s";
  t.MemoryTitle = "MEMORY";
  t.MemoryHot = "Hot";
  t.MemoryWarm = "Warm";
  t.MemoryCold = "Cold";
  t.MemoryExchange = "Exchanges";
  t.SessionCleared = "Session cleared";
  t.LanguageChanged = "Language changed to: %s";
  t.LanguageUsage = "Usage: /lang [en|pt]";
  t.AvailableLangs = "Available: en (English), pt (Portuguese)";
  t.TUI.Initializing = "Initializing...";
  t.TUI.Pasting = "Pasting...";
  // Singular and plural are separate fields because the noun changes with the count, as it does in
  // Portuguese (mensagem, mensagens). Both carry %d, so the caller picks the field by the count
  // and passes the number either way: 1 gives "1 message pending", 3 gives "3 messages pending".
  t.TUI.PendingOne = "%d message pending";
  t.TUI.PendingMany = "%d messages pending";
  t.TUI.ModeExecute = "EXECUTE";
  t.TUI.ModePlan = "PLAN";
  t.TUI.ModeAsk = "ASK";
  t.TUI.EscInterrupt = "Esc to interrupt";
  t.TUI.EnterSend = "Enter to send";
  t.TUI.InputHint = "Type your request...";
  t.TUI.HelpText = "/help for the commands";
  t.TUI.MenuNav = "↑/↓ navigate · Enter select · Esc close";
  t.TUI.ApprovalTitle = "APPROVAL REQUIRED";
  t.TUI.ApprovalTool = "Tool: %s";
  t.TUI.ApprovalAction = "Action: %s";
  t.TUI.ApprovalRisk = "Risk: %s";
  // The letter in brackets is part of the text and differs by language: approval shows [Y] here
  // and [S] in Portuguese, while denial shows [N] in both. Code that reads the key has to agree
  // with the label of the current language.
  t.TUI.ApprovalYes = "[Y] Approve";
  t.TUI.ApprovalNo = "[N] Deny";
  t.TUI.ApprovalEsc = "Esc to deny";
  t.TUI.PlanTitle = "PLAN READY";
  t.TUI.PlanMessage = "Review the plan before it runs.";
  t.TUI.PlanApprove = "[A] Approve";
  t.TUI.PlanEdit = "[E] Give feedback";
  t.TUI.PlanCancel = "[C] Cancel";
  t.TUI.PlanApproved = "Plan approved";
  t.TUI.PlanCancelled = "Plan cancelled";
  // The trailing space is deliberate layout: the text is a prompt, and what follows it on the same
  // line would otherwise touch the colon. The same holds for ErrorPrefix.
  t.TUI.PlanFeedback = "Feedback: ";
  t.TUI.TasksTitle = "TASKS";
  t.TUI.TasksMore = "... and %d more";
  t.TUI.UnknownCmd = "Unknown command: %s";
  t.TUI.UseHelp = "Use /help to see the commands";
  t.TUI.NoWorkspace = "No workspace";
  t.TUI.NoSkills = "No skills available";
  t.TUI.PlanActivated = "Plan mode activated";
  t.TUI.ExecActivated = "Execute mode activated";
  t.TUI.AskActivated = "Ask mode activated";
  // The command lines of the TUI part use a narrower column than the /project lines: 11 characters
  // before the dash. "/help" is 5 characters plus 6 spaces, "/autonomy" is 9 plus 2. A command of
  // more than 10 characters would leave no space before the dash.
  t.TUI.CmdHelp = "/help      - Show this help";
  t.TUI.CmdModel = "/model     - Change the model";
  t.TUI.CmdLevel = "/level     - Change the level";
  t.TUI.CmdAutonomy = "/autonomy  - Change the autonomy";
  t.TUI.CmdVerbose = "/verbose   - Change the verbosity";
  t.TUI.CmdThinking = "/thinking  - Change the thinking display";
  t.TUI.CmdPlan = "/plan      - Plan mode";
  t.TUI.CmdExec = "/exec      - Execute mode";
  t.TUI.CmdAsk = "/ask       - Ask mode";
  t.TUI.CmdClear = "/clear     - Clear the conversation";
  t.TUI.CmdStatus = "/status    - Show the status";
  t.TUI.CmdVersion = "/version   - Show the version";
  t.TUI.CmdProject = "/project   - Manage projects";
  t.TUI.CmdSkills = "/skills    - List the skills";
  t.TUI.CmdInit = "/init      - Initialize the workspace";
  t.TUI.CmdQuit = "/quit      - Quit";
  t.TUI.CmdLang = "/lang      - Change the language";
  t.TUI.CmdFeedback = "/feedback  - Send feedback";
  t.TUI.CmdIterate = "/iterate   - Debate a plan";
  t.TUI.ErrorPrefix = "Error: ";
  t.TUI.StreamError = "Stream error: %s";
  t.TUI.VersionUnknown = "unknown version";
  t.TUI.PastedText = "[Pasted text: %d lines]";
  t.TUI.ApprovedTool = "✓ Approved: %s";
  t.TUI.DeniedTool = "✗ Denied: %s";
  // The id comes first and the task's text second. With id 7 and the text "Write tests" the result
  // is "Task created (id=7): Write tests". The id is a %s, so it has to be passed as a string even
  // when it looks like a number.
  t.TUI.TaskCreated = "Task created (id=%s): %s";
  t.TUI.TaskUpdated = "Task %s updated to %s";
  t.TUI.TaskDeleted = "Task %s removed";
  // %s takes the action that was not recognised, and the bracket lists the words to use instead. A
  // new or renamed action has to be added to this list in both tables, since nothing derives it
  // from the code that handles actions.
  t.TUI.UnknownTaskAction = "unknown action: %s (use create/update/delete/clear/list)";
  t.TUI.ToolFailures = "%d tool failures in a row";
  t.TUI.SafetyLimit = "Safety limit reached";
  // Unlike the labels around it, this is worded as an instruction to carry out the plan, not as a
  // notice to the user; the notice is PlanApproved. Rewording it may therefore change more than
  // what a screen shows.
  t.TUI.PlanSystemApproved = "[SYSTEM] Plan approved by the user. Execute it.";
  t.TUI.PlanFeedbackHint = "Type your feedback and press Enter";
  return t;
}

// Fills the same fields as getEnglish, in the same order, which makes the two functions easy to
// compare side by side. There is no fallback from one table to the other: a field assigned only in
// getEnglish would be empty in Portuguese, not English. A new text therefore needs a line in both
// functions, besides its field in the struct and its entry in the key list.
Translations getPortuguese() {
  Translations t;
  t.WelcomeTitle = "Solvaren — assistente de desenvolvimento com IA";
  t.WelcomeSubtitle = "Digite um pedido, ou /help para os comandos";
  t.ShortcutsHint = "Ctrl+H para atalhos · /help para comandos";
  t.ToolsLoaded = "%d ferramentas carregadas";
  t.AuditActive = "Trilha de auditoria ativa";
  t.GovernorActive = "Governador ativo";
  t.MemoryLoaded = "Memória carregada";
  t.KillSwitchActive = "Kill switch ativo";
  t.SimplifiedInput = "Modo de entrada simplificado";
  t.ProjectDetected = "Projeto detectado: %s";
  t.Goodbye = "Até logo!";
  t.AllowExecution = "Permitir execução?";
  t.AutoApproved = "Aprovado automaticamente";
  t.KeyboardShortcuts = "Atalhos de Teclado (Ctrl+):";
  t.QuickShortcuts = "Atalhos rápidos (digitar + Enter):";
  t.Commands = "Comandos (/):";
  t.Projects = "Projetos:";
  t.Security = "Segurança:";
  t.ModelBrain = "Modelo";
  // Accented letters take more than one byte in UTF-8, so the size of a std::string is larger than
  // the number of columns on screen: "Nível" is 5 letters but 6 bytes. Code that pads, cuts or
  // centres these texts must count characters, not bytes. The same goes for the arrows and dashes
  // in both tables.
  t.LevelGrade = "Nível";
  t.AutonomyJudge = "Autonomia";
  t.ThinkingMode = "Pensamento";
  t.VerboseInfo = "Verbose";
  t.FullStatus = "Status completo";
  t.FindSearch = "Buscar";
  t.ProjectList = "/project list          - Listar projetos";
  // Command words stay in English because they are what the user types; only the placeholder and
  // the explanation are translated. <nome> is as long as <name>, so the padding is the same as in
  // the English table.
  t.ProjectNew = "/project new <nome>    - Criar projeto";
  t.ProjectSwitch = "/project switch <nome> - Trocar de projeto";
  t.ProjectDelete = "/project delete <nome> - Excluir projeto";
  t.ProjectInfo = "/project info          - Detalhes do projeto";
  t.ProjectPref = "/project pref <k> <v>  - Definir preferência";
  t.SyncCloud = "/sync                  - Sincronizar com cloud";
  t.ProjectsTitle = "PROJETOS";
  t.CurrentProject = "Projeto atual: %s";
  t.GlobalScope = "(global)";
  t.GlobalMemoryPath = "Memória global: %s";
  t.ProjectCreated = "Projeto criado: %s";
  t.ProjectActivated = "Projeto ativado: %s";
  t.ProjectDeleted = "Projeto excluído: %s";
  t.ProjectNotFound = "Projeto não encontrado: %s";
  t.ProjectOverridesGlobal = "As configurações do projeto substituem as globais";
  t.UseProjectList = "Use /project list para ver os projetos";
  t.UsingGlobalMemory = "Usando memória global";
  t.NoPreferencesSet = "Nenhuma preferência definida";
  t.ProjectPreferences = "Preferências do projeto";
  t.EffectivePreferences = "Preferências efetivas";
  t.PreferenceSaved = "Preferência salva: %s = %s";
  t.ProjectSystemNotInit = "Sistema de projetos não inicializado";
  t.SyncTitle = "SYNC MEMÓRIA → CLOUD";
  t.SyncSending = "Enviando para cloud...";
  t.SyncSuccess = "Memória sincronizada com sucesso!";
  t.SyncUnavailable = "Sincronização indisponível: a memória fica nesta máquina.";
  t.MemoryNotInit = "Memória não inicializada";
  t.StatusTitle = "STATUS";
  t.CurrentModel = "Modelo: %s";
  t.CurrentLevel = "Nível: %s";
  t.CurrentAutonomy = "Autonomia: %s";
  t.TokensUsed = "Tokens usados: %d";
  t.VerboseLevel = "Verbose: %s";
  t.BestReasoning = "melhor raciocínio";
  t.Balanced = "equilibrado";
  t.CodeFocused = "focado em código";
  // The short name is translated along with the explanation, so "default" becomes "padrão".
  // Comparing this text with a level's English name would fail in Portuguese.
  t.LevelDefault = "padrão — tarefas gerais";
  t.LevelRoutine = "rotina — mudanças pequenas e conhecidas";
  t.LevelArchitecture = "arquitetura — design e estrutura";
  t.LevelPlatform = "plataforma — infraestrutura e operações";
  t.AutoLow = "baixa — perguntar antes de cada ferramenta";
  t.AutoMedium = "média — perguntar antes de escrever, apagar ou executar";
  t.AutoHigh = "alta — nunca perguntar";
  t.ThinkQuiet = "silencioso";
  t.ThinkCompact = "compacto";
  t.ThinkVerbose = "detalhado";
  t.VerboseOff = "desligado";
  t.VerboseNormal = "normal";
  t.VerboseDebug = "depuração";
  t.SelectModel = "Selecione o modelo:";
  t.SelectLevel = "Selecione o nível:";
  t.SelectAutonomy = "Selecione a autonomia:";
  t.SelectThinking = "Selecione a exibição do pensamento:";
  t.SelectVerbose = "Selecione o nível de detalhe:";
  t.SelectOrchestrator = "Selecione o modo do orquestrador:";
  t.PressToSelect = "↑/↓ para mover, Enter para selecionar, Esc para cancelar";
  t.Cancelled = "Cancelado";
  t.ChangedTo = "Alterado para: %s";
  t.MemoryTitle = "MEMÓRIA";
  t.MemoryHot = "Quente";
  t.MemoryWarm = "Morna";
  t.MemoryCold = "Fria";
  t.MemoryExchange = "Trocas";
  t.SessionCleared = "Sessão limpa";
  t.LanguageChanged = "Idioma alterado para: %s";
  // The codes en and pt are the same in both languages, as they are the arguments of the command.
  // This line and the next one are plain text, so offering a further language means editing both
  // of them in each table.
  t.LanguageUsage = "Uso: /lang [en|pt]";
  t.AvailableLangs = "Disponível: en (English), pt (Português)";
  t.TUI.Initializing = "Inicializando...";
  t.TUI.Pasting = "Colando...";
  t.TUI.PendingOne = "%d mensagem pendente";
  t.TUI.PendingMany = "%d mensagens pendentes";
  t.TUI.ModeExecute = "EXECUTAR";
  t.TUI.ModePlan = "PLANO";
  t.TUI.ModeAsk = "PERGUNTA";
  t.TUI.EscInterrupt = "Esc para interromper";
  t.TUI.EnterSend = "Enter para enviar";
  t.TUI.InputHint = "Digite seu pedido...";
  t.TUI.HelpText = "/help para os comandos";
  t.TUI.MenuNav = "↑/↓ navegar · Enter selecionar · Esc fechar";
  t.TUI.ApprovalTitle = "APROVAÇÃO NECESSÁRIA";
  t.TUI.ApprovalTool = "Ferramenta: %s";
  t.TUI.ApprovalAction = "Ação: %s";
  t.TUI.ApprovalRisk = "Risco: %s";
  // S stands for "Sim", the Portuguese yes, where the English label shows Y. The letters of the
  // plan choices below, A, E and C, are the same in both tables.
  t.TUI.ApprovalYes = "[S] Aprovar";
  t.TUI.ApprovalNo = "[N] Negar";
  t.TUI.ApprovalEsc = "Esc para negar";
  t.TUI.PlanTitle = "PLANO PRONTO";
  t.TUI.PlanMessage = "Revise o plano antes da execução.";
  t.TUI.PlanApprove = "[A] Aprovar";
  t.TUI.PlanEdit = "[E] Dar feedback";
  t.TUI.PlanCancel = "[C] Cancelar";
  t.TUI.PlanApproved = "Plano aprovado";
  t.TUI.PlanCancelled = "Plano cancelado";
  t.TUI.PlanFeedback = "Feedback: ";
  t.TUI.TasksTitle = "TAREFAS";
  // The number moves to the end of the phrase here, while English has it in the middle. This is
  // why the whole phrase is one pattern: joining fixed pieces around a number would force one word
  // order on both languages.
  t.TUI.TasksMore = "... e mais %d";
  t.TUI.UnknownCmd = "Comando desconhecido: %s";
  t.TUI.UseHelp = "Use /help para ver os comandos";
  t.TUI.NoWorkspace = "Nenhum workspace";
  t.TUI.NoSkills = "Nenhuma skill disponível";
  t.TUI.PlanActivated = "Modo plano ativado";
  t.TUI.ExecActivated = "Modo execução ativado";
  t.TUI.AskActivated = "Modo pergunta ativado";
  t.TUI.CmdHelp = "/help      - Mostrar esta ajuda";
  t.TUI.CmdModel = "/model     - Trocar o modelo";
  t.TUI.CmdLevel = "/level     - Trocar o nível";
  t.TUI.CmdAutonomy = "/autonomy  - Trocar a autonomia";
  t.TUI.CmdVerbose = "/verbose   - Trocar o nível de detalhe";
  t.TUI.CmdThinking = "/thinking  - Trocar a exibição do pensamento";
  t.TUI.CmdPlan = "/plan      - Modo plano";
  t.TUI.CmdExec = "/exec      - Modo execução";
  t.TUI.CmdAsk = "/ask       - Modo pergunta";
  t.TUI.CmdClear = "/clear     - Limpar a conversa";
  t.TUI.CmdStatus = "/status    - Mostrar o status";
  t.TUI.CmdVersion = "/version   - Mostrar a versão";
  t.TUI.CmdProject = "/project   - Gerenciar projetos";
  t.TUI.CmdSkills = "/skills    - Listar as skills";
  t.TUI.CmdInit = "/init      - Inicializar o workspace";
  t.TUI.CmdQuit = "/quit      - Sair";
  t.TUI.CmdLang = "/lang      - Trocar o idioma";
  t.TUI.CmdFeedback = "/feedback  - Enviar feedback";
  t.TUI.CmdIterate = "/iterate   - Debater um plano";
  t.TUI.ErrorPrefix = "Erro: ";
  t.TUI.StreamError = "Erro no stream: %s";
  t.TUI.VersionUnknown = "versão desconhecida";
  t.TUI.PastedText = "[Texto colado: %d linhas]";
  t.TUI.ApprovedTool = "✓ Aprovado: %s";
  t.TUI.DeniedTool = "✗ Negado: %s";
  t.TUI.TaskCreated = "Tarefa criada (id=%s): %s";
  t.TUI.TaskUpdated = "Tarefa %s atualizada para %s";
  t.TUI.TaskDeleted = "Tarefa %s removida";
  // The action names in the bracket are left in English on purpose of use: they are the literal
  // values to give, and translated ones would not match the English list.
  t.TUI.UnknownTaskAction = "ação desconhecida: %s (use create/update/delete/clear/list)";
  t.TUI.ToolFailures = "%d falhas seguidas de ferramentas";
  t.TUI.SafetyLimit = "Limite de segurança atingido";
  t.TUI.PlanSystemApproved = "[SYSTEM] Plano aprovado pelo usuário. Execute-o.";
  t.TUI.PlanFeedbackHint = "Digite seu feedback e pressione Enter";
  return t;
}

namespace {

// Pairs each key with a pointer to a std::string member of Translations; such a pointer belongs to
// the type, not to one table, so it works on either language. TUI can't appear here because it is
// a struct, not a string. The size must follow the entries: one too many does not compile, while
// one too few leaves a last pair with an empty key and a null pointer. A field left out of the
// list still compiles, but Text doesn't find it.
constexpr std::array<std::pair<std::string_view, std::string Translations::*>, 93> kKeys{{
    {"welcome_title", &Translations::WelcomeTitle},
    {"welcome_subtitle", &Translations::WelcomeSubtitle},
    {"shortcuts_hint", &Translations::ShortcutsHint},
    {"tools_loaded", &Translations::ToolsLoaded},
    {"audit_active", &Translations::AuditActive},
    {"governor_active", &Translations::GovernorActive},
    {"memory_loaded", &Translations::MemoryLoaded},
    {"kill_switch_active", &Translations::KillSwitchActive},
    {"simplified_input", &Translations::SimplifiedInput},
    {"project_detected", &Translations::ProjectDetected},
    {"goodbye", &Translations::Goodbye},
    {"allow_execution", &Translations::AllowExecution},
    {"auto_approved", &Translations::AutoApproved},
    {"keyboard_shortcuts", &Translations::KeyboardShortcuts},
    {"quick_shortcuts", &Translations::QuickShortcuts},
    {"commands", &Translations::Commands},
    {"projects", &Translations::Projects},
    {"security", &Translations::Security},
    {"model_brain", &Translations::ModelBrain},
    {"level_grade", &Translations::LevelGrade},
    {"autonomy_judge", &Translations::AutonomyJudge},
    {"thinking_mode", &Translations::ThinkingMode},
    {"verbose_info", &Translations::VerboseInfo},
    {"full_status", &Translations::FullStatus},
    {"find_search", &Translations::FindSearch},
    {"project_list", &Translations::ProjectList},
    {"project_new", &Translations::ProjectNew},
    {"project_switch", &Translations::ProjectSwitch},
    {"project_delete", &Translations::ProjectDelete},
    {"project_info", &Translations::ProjectInfo},
    {"project_pref", &Translations::ProjectPref},
    {"sync_cloud", &Translations::SyncCloud},
    {"projects_title", &Translations::ProjectsTitle},
    {"current_project", &Translations::CurrentProject},
    {"global_scope", &Translations::GlobalScope},
    {"global_memory_path", &Translations::GlobalMemoryPath},
    {"project_created", &Translations::ProjectCreated},
    {"project_activated", &Translations::ProjectActivated},
    {"project_deleted", &Translations::ProjectDeleted},
    {"project_not_found", &Translations::ProjectNotFound},
    {"project_overrides_global", &Translations::ProjectOverridesGlobal},
    {"use_project_list", &Translations::UseProjectList},
    {"using_global_memory", &Translations::UsingGlobalMemory},
    {"no_preferences_set", &Translations::NoPreferencesSet},
    {"project_preferences", &Translations::ProjectPreferences},
    {"effective_preferences", &Translations::EffectivePreferences},
    {"preference_saved", &Translations::PreferenceSaved},
    {"project_system_not_init", &Translations::ProjectSystemNotInit},
    {"sync_title", &Translations::SyncTitle},
    {"sync_sending", &Translations::SyncSending},
    {"sync_success", &Translations::SyncSuccess},
    {"sync_unavailable", &Translations::SyncUnavailable},
    {"memory_not_init", &Translations::MemoryNotInit},
    {"status_title", &Translations::StatusTitle},
    {"current_model", &Translations::CurrentModel},
    {"current_level", &Translations::CurrentLevel},
    {"current_autonomy", &Translations::CurrentAutonomy},
    {"tokens_used", &Translations::TokensUsed},
    {"verbose_level", &Translations::VerboseLevel},
    {"best_reasoning", &Translations::BestReasoning},
    {"balanced", &Translations::Balanced},
    {"code_focused", &Translations::CodeFocused},
    {"level_default", &Translations::LevelDefault},
    {"level_routine", &Translations::LevelRoutine},
    {"level_architecture", &Translations::LevelArchitecture},
    {"level_platform", &Translations::LevelPlatform},
    {"auto_low", &Translations::AutoLow},
    {"auto_medium", &Translations::AutoMedium},
    {"auto_high", &Translations::AutoHigh},
    {"think_quiet", &Translations::ThinkQuiet},
    {"think_compact", &Translations::ThinkCompact},
    {"think_verbose", &Translations::ThinkVerbose},
    {"verbose_off", &Translations::VerboseOff},
    {"verbose_normal", &Translations::VerboseNormal},
    {"verbose_debug", &Translations::VerboseDebug},
    {"select_model", &Translations::SelectModel},
    {"select_level", &Translations::SelectLevel},
    {"select_autonomy", &Translations::SelectAutonomy},
    {"select_thinking", &Translations::SelectThinking},
    {"select_verbose", &Translations::SelectVerbose},
    {"select_orchestrator", &Translations::SelectOrchestrator},
    {"press_to_select", &Translations::PressToSelect},
    {"cancelled", &Translations::Cancelled},
    {"changed_to", &Translations::ChangedTo},
    {"memory_title", &Translations::MemoryTitle},
    {"memory_hot", &Translations::MemoryHot},
    {"memory_warm", &Translations::MemoryWarm},
    {"memory_cold", &Translations::MemoryCold},
    {"memory_exchange", &Translations::MemoryExchange},
    {"session_cleared", &Translations::SessionCleared},
    {"language_changed", &Translations::LanguageChanged},
    {"language_usage", &Translations::LanguageUsage},
    {"available_langs", &Translations::AvailableLangs},
}};

// The same kind of list for the nested part, separate because a pointer to a member of TUIStrings
// has another type and needs t.TUI as its object. Keys are written without "tui.", which Text
// removes before searching. None of them also occurs in kKeys, and this should stay so: a key in
// both lists would give the Translations text in its short form and the TUI text only with the
// prefix.
constexpr std::array<std::pair<std::string_view, std::string TUIStrings::*>, 69> kTUIKeys{{
    {"initializing", &TUIStrings::Initializing},
    {"pasting", &TUIStrings::Pasting},
    {"pending_one", &TUIStrings::PendingOne},
    {"pending_many", &TUIStrings::PendingMany},
    {"mode_execute", &TUIStrings::ModeExecute},
    {"mode_plan", &TUIStrings::ModePlan},
    {"mode_ask", &TUIStrings::ModeAsk},
    {"esc_interrupt", &TUIStrings::EscInterrupt},
    {"enter_send", &TUIStrings::EnterSend},
    {"input_hint", &TUIStrings::InputHint},
    {"help_text", &TUIStrings::HelpText},
    {"menu_nav", &TUIStrings::MenuNav},
    {"approval_title", &TUIStrings::ApprovalTitle},
    {"approval_tool", &TUIStrings::ApprovalTool},
    {"approval_action", &TUIStrings::ApprovalAction},
    {"approval_risk", &TUIStrings::ApprovalRisk},
    {"approval_yes", &TUIStrings::ApprovalYes},
    {"approval_no", &TUIStrings::ApprovalNo},
    {"approval_esc", &TUIStrings::ApprovalEsc},
    {"plan_title", &TUIStrings::PlanTitle},
    {"plan_message", &TUIStrings::PlanMessage},
    {"plan_approve", &TUIStrings::PlanApprove},
    {"plan_edit", &TUIStrings::PlanEdit},
    {"plan_cancel", &TUIStrings::PlanCancel},
    {"plan_approved", &TUIStrings::PlanApproved},
    {"plan_cancelled", &TUIStrings::PlanCancelled},
    {"plan_feedback", &TUIStrings::PlanFeedback},
    {"tasks_title", &TUIStrings::TasksTitle},
    {"tasks_more", &TUIStrings::TasksMore},
    {"unknown_cmd", &TUIStrings::UnknownCmd},
    {"use_help", &TUIStrings::UseHelp},
    {"no_workspace", &TUIStrings::NoWorkspace},
    {"no_skills", &TUIStrings::NoSkills},
    {"plan_activated", &TUIStrings::PlanActivated},
    {"exec_activated", &TUIStrings::ExecActivated},
    {"ask_activated", &TUIStrings::AskActivated},
    {"cmd_help", &TUIStrings::CmdHelp},
    {"cmd_model", &TUIStrings::CmdModel},
    {"cmd_level", &TUIStrings::CmdLevel},
    {"cmd_autonomy", &TUIStrings::CmdAutonomy},
    {"cmd_verbose", &TUIStrings::CmdVerbose},
    {"cmd_thinking", &TUIStrings::CmdThinking},
    {"cmd_plan", &TUIStrings::CmdPlan},
    {"cmd_exec", &TUIStrings::CmdExec},
    {"cmd_ask", &TUIStrings::CmdAsk},
    {"cmd_clear", &TUIStrings::CmdClear},
    {"cmd_status", &TUIStrings::CmdStatus},
    {"cmd_version", &TUIStrings::CmdVersion},
    {"cmd_project", &TUIStrings::CmdProject},
    {"cmd_skills", &TUIStrings::CmdSkills},
    {"cmd_init", &TUIStrings::CmdInit},
    {"cmd_quit", &TUIStrings::CmdQuit},
    {"cmd_lang", &TUIStrings::CmdLang},
    {"cmd_feedback", &TUIStrings::CmdFeedback},
    {"cmd_iterate", &TUIStrings::CmdIterate},
    {"error_prefix", &TUIStrings::ErrorPrefix},
    {"stream_error", &TUIStrings::StreamError},
    {"version_unknown", &TUIStrings::VersionUnknown},
    {"pasted_text", &TUIStrings::PastedText},
    {"approved_tool", &TUIStrings::ApprovedTool},
    {"denied_tool", &TUIStrings::DeniedTool},
    {"task_created", &TUIStrings::TaskCreated},
    {"task_updated", &TUIStrings::TaskUpdated},
    {"task_deleted", &TUIStrings::TaskDeleted},
    {"unknown_task_action", &TUIStrings::UnknownTaskAction},
    {"tool_failures", &TUIStrings::ToolFailures},
    {"safety_limit", &TUIStrings::SafetyLimit},
    {"plan_system_approved", &TUIStrings::PlanSystemApproved},
    {"plan_feedback_hint", &TUIStrings::PlanFeedbackHint},
}};

}  // namespace

// Searches the lists from front to back, at most 93 + 69 = 162 comparisons, which is little for
// single lookups. Keys must match exactly, including case. The result is a copy of the text, so it
// stays valid after the table is gone, and patterns come back with their %s and %d unfilled.
std::optional<std::string> Text(const Translations& t, std::string_view key) {
  bool tuiOnly = false;
  if (key.starts_with("tui.")) {
    // Drops the 4 characters of "tui." from the local view only; the caller's text is untouched.
    // "tui.task_created" becomes "task_created". The prefix is removed once, so
    // "tui.tui.task_created" is looked up as "tui.task_created" and not found.
    key.remove_prefix(4);
    tuiOnly = true;
  }
  // A prefixed key must not match a top-level field, so this list is skipped for it: "goodbye" is
  // found here, but "tui.goodbye" goes straight to the TUI list and ends as nullopt.
  if (!tuiOnly) {
    for (const auto& [k, member] : kKeys)
      if (k == key) return t.*member;
  }
  // Reached by prefixed keys and by plain keys that kKeys does not hold, which is how
  // "task_created" works without its prefix. The member pointer is applied to t.TUI, the nested
  // struct of the same table, so the language stays that of t.
  for (const auto& [k, member] : kTUIKeys)
    if (k == key) return t.TUI.*member;
  // Tells an unknown key apart from a known key whose text is empty. Callers have to check for it
  // before using the value.
  return std::nullopt;
}

}  // namespace solvaren::i18n
