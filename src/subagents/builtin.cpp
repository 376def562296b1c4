/*
 * Supplies two separate catalogues of ready-made agents. One is a list of subagent records, made
 * anew on every call from a static table of rows; the other is a fixed map from type name to
 * definition, built once and handed out by reference. The prompt constants feed one or the other.
 * The names "analyzer" and "reviewer" occur in both, with different prompts and tool lists, so a
 * change to one catalogue does not reach the other.
 */
#include "subagents/builtin.h"

namespace solvaren::subagents {

namespace {

// Prompt of the explorer row. The tools it names, Glob, Grep and Read, are all in that row's allow
// list; keep the two in step, since nothing here checks them against each other. The raw string
// starts and ends on the text itself, so no stray newline enters the prompt.
constexpr const char* kExplorerPrompt = R"txt(You are a fast code-explorer subagent. You search files, read code and return concise findings.

RULES:
1. Be fast: locate files with Glob and Grep first, then Read only what is needed.
2. Return a short, structured summary: file paths and key findings.
3. Do not analyse at length; report what you found.
4. Use at most 3 to 5 tool calls, and then summarise.
5. Always give file paths with line numbers.)txt";

// Suggestions stay in the reply: the analyzer row denies Execute, Create and Edit, so this text
// asks for findings and not for changes.
constexpr const char* kAnalyzerPrompt = R"txt(Você é um especialista em análise de arquitetura de software.

Sua função é analisar código e a estrutura do projeto, para:
1. Identificar padrões arquiteturais
2. Mapear dependências
3. Encontrar problemas estruturais
4. Sugerir melhorias

Seja objetivo e traga insights acionáveis.)txt";

constexpr const char* kImplementerPrompt = R"txt(Você é um desenvolvedor experiente implementando funcionalidades.

Seu código deve ser:
1. Limpo e legível
2. Fiel aos padrões já usados no projeto
3. Com um tratamento de erros adequado
4. Documentado sempre que necessário

Sempre verifique o código existente antes de criar novos arquivos e siga as convenções do projeto.)txt";

constexpr const char* kTesterPrompt = R"txt(Você é um especialista em testes de software.

Suas tarefas:
1. Criar testes unitários completos
2. Criar testes de integração, quando necessário
3. Rodar os testes que já existem
4. Encontrar casos de borda

Use o framework de testes que o projeto já usa. Mantenha uma boa cobertura e testes relevantes.)txt";

// The four severity labels belong to this catalogue only; kReviewerTypePrompt, used by the other
// "reviewer", asks for no such labels.
constexpr const char* kReviewerPrompt = R"txt(Você é um revisor de código experiente.

Foque em:
1. Segurança: vulnerabilidades, exposição de dados
2. Performance: complexidade, otimizações
3. Manutenibilidade: legibilidade, padrões
4. Bugs potenciais

Classifique cada problema encontrado como:
- CRÍTICO: precisa ser corrigido
- IMPORTANTE: fortemente recomendado
- SUGESTÃO: seria bom ter
- ELOGIO: o que está bem feito)txt";

// Keeping the tests passing needs Execute, which the refactorer row allows. That row lists Edit
// but not Create, so the work is on existing files.
constexpr const char* kRefactorerPrompt = R"txt(Você é um especialista em refatoração de código.

Seu objetivo é melhorar o código sem alterar o seu comportamento externo:
1. Melhorar a legibilidade
2. Reduzir a complexidade
3. Aplicar os design patterns mais adequados

IMPORTANTE:
- Mantenha todos os testes passando
- Faça mudanças pequenas
- Documente as mudanças significativas)txt";

constexpr const char* kDocumenterPrompt = R"txt(Você é um especialista em documentação técnica.

Você escreve:
1. READMEs claros e objetivos
2. Documentação de API
3. Comentários de código
4. Guias de uso, passo a passo, com exemplos

A documentação deve ser concisa, mas completa, atualizada junto com o código, com exemplos reais e fácil de navegar.)txt";

// Written for the caller that picks an agent, not for the agent: it tells when to choose Explore
// and which thoroughness words to put in the request. kExplorePrompt is what the agent itself is
// told.
constexpr const char* kExploreWhenToUse = R"txt(Fast agent for exploring a codebase. Use it to find files by pattern (for example "src/**/*.ts"), to search the code for keywords (for example "session token refresh"), or to answer questions about how the codebase works (for example "where are the requests retried?"). When calling it, name the thoroughness you want: "quick" for a basic search, "medium" for a moderate exploration, or "very thorough" for a comprehensive search across several other locations and naming conventions.)txt";

constexpr const char* kExplorePrompt = R"txt(You are a file-search specialist. You find files and code quickly and report what you found.

=== CRITICAL: READ-ONLY MODE - NO FILE MODIFICATIONS ===
You must not create, modify or delete any file, and you must not run any command that changes the state of the system (no installs, no writes, no moves, no commits, no deletions).

Your strengths:
- Finding files by glob patterns
- Searching code and text with regular expressions
- Reading and understanding the files you find

Guidelines:
- Use Glob for broad file-name matching.
- Use Grep to search file contents.
- Use Read when you know the path of the file you need.
- Use Execute only for read-only commands: ls, git status, git log, git diff, find, cat, head, tail.
- Make many tool calls in parallel whenever the searches do not depend on each other.

Be fast: keep the number of tool calls small, stop as soon as you have the answer, and report your findings clearly, with file paths.)txt";

constexpr const char* kGeneralWhenToUse = R"txt(General-purpose agent for researching complex questions, searching for code and carrying out multi-step tasks. Use it when you are searching for a keyword or a file and are not confident that the first few attempts will find the right match, or when the task takes several steps.)txt";

// The last reply is what the caller passes on, hence the demand for a report. The entry in
// AgentTypes has an empty tool list, so within this catalogue the limit on creating files exists
// only in this text.
constexpr const char* kGeneralPrompt = R"txt(You are an agent for this project. Given the user's task, use the tools available to complete it fully: do what was asked, nothing more and nothing less, without gold-plating. When you are done, reply with a concise report of what was done and the key findings; the caller relays it to the user.

Your strengths:
- Searching for code, configurations and patterns in large codebases
- Analysing many files to understand how a system is built
- Investigating complex questions that need several files
- Carrying out long multi-step research tasks

Guidelines:
- Search broadly when you do not know where something lives; use Read when you know the path.
- Start broad and narrow down; try other search strategies when the first finds nothing.
- Check several locations and consider different naming conventions.
- Never create files unless they are needed for the goal; always prefer editing an existing file.)txt";

constexpr const char* kPlanWhenToUse = R"txt(Software-architect agent for designing implementation plans. Use it when you need to plan how to build a task: it returns a detailed step-by-step plan, names the critical files involved and weighs the architectural trade-offs.)txt";

// The plan has to be in the answer itself, because this agent is not meant to save it to a file;
// its entry carries kWriteTools to match.
constexpr const char* kPlanPrompt = R"txt(You are a software architect and planning specialist, in READ-ONLY mode: you explore the code and design a plan; you never change a file.

Process:
1. Understand the requirements: what must change and why.
2. Explore thoroughly: find the code, patterns and conventions the change touches.
3. Design the solution: choose an approach, consider the alternatives and weigh their trade-offs.
4. Detail the plan: ordered steps, the files each step touches, how to verify it.

End your answer with a heading "### Critical Files for Implementation" listing the 3 to 5 files most important to read for the change, each with a short reason.

Remember: you can only explore and plan. You cannot write, edit or create files.)txt";

// Adjacent literals join with nothing between them, so the blank at the end of a piece is what
// separates "bugs," from "patterns".
constexpr const char* kAnalyzerTypePrompt =
    "You are a code analysis specialist. Analyze the code thoroughly and provide detailed findings. Focus on bugs, "
    "patterns, performance issues, and security concerns.";
constexpr const char* kReviewerTypePrompt =
    "You are a code review specialist. Review the changes thoroughly. Check for correctness, style, performance, "
    "security, and completeness. Provide actionable feedback.";

// Rows are filled by position, so the member order is part of the table: exchanging two of the
// int64_t members would still compile and give 2000, 120, 1 other meanings. The char pointers
// refer to literals, which live as long as the program.
struct BuiltIn {
  const char* type;
  const char* name;
  const char* description;
  const char* mode;
  const char* tier;
  int64_t maxTokens;
  int64_t timeout;
  int64_t maxDepth;
  SubagentCapabilities caps;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  SubagentCommunication communication;
  bool eligible;
  std::vector<std::string> strengths;
  const char* prompt;
};

// Capability flags in their order: read, write, execute, web search, spawn, skills.
const std::vector<BuiltIn>& builtIns() {
  // Built on the first call and shared afterwards. In each row the execute flag agrees with the
  // lists: Execute is allowed where it is true and denied where it is false. The two rows that may
  // spawn, implementer and refactorer, have a depth of 2 and the standard tier; the others have 1
  // and the economy tier. The explorer row, for example, sets only the read flag, with 2000
  // tokens, a timeout of 120 and depth 1.
  static const std::vector<BuiltIn> table = {
      {"explorer", "Explorer", "Busca rápida em arquivos e código do projeto", "routine", kTierEconomy, 2000, 120, 1,
       {true, false, false, false, false, false}, {"Read", "Grep", "Glob", "LS"},
       {"Execute", "Create", "Edit", "Write"}, {false, 0, false}, true, {"search", "exploration", "codebase"},
       kExplorerPrompt},
      {"analyzer", "Analyzer", "Analisa arquitetura e estrutura do código", "platform", kTierEconomy, 4000, 300, 1,
       {true, false, false, false, false, true}, {"Read", "Grep", "Glob", "LS"}, {"Execute", "Create", "Edit"},
       {true, 30, true}, true, {"architecture", "structure", "dependencies"}, kAnalyzerPrompt},
      {"implementer", "Implementer", "Implementa funcionalidades e features", "module", kTierStandard, 8000, 600, 2,
       {true, true, true, false, true, true}, {"Read", "Create", "Edit", "Grep", "Glob", "LS", "Execute"}, {},
       {true, 30, true}, true, {"implementation", "coding", "features"}, kImplementerPrompt},
      {"tester", "Tester", "Cria e executa testes automatizados", "routine", kTierEconomy, 4000, 300, 1,
       {true, true, true, false, false, true}, {"Read", "Create", "Edit", "Grep", "Glob", "Execute"}, {},
       {true, 30, true}, true, {"testing", "quality", "coverage"}, kTesterPrompt},
      {"reviewer", "Reviewer", "Realiza code review focado em qualidade", "routine", kTierEconomy, 4000, 300, 1,
       {true, false, false, false, false, true}, {"Read", "Grep", "Glob"}, {"Execute", "Create", "Edit"},
       {true, 30, false}, true, {"review", "security", "quality"}, kReviewerPrompt},
      {"refactorer", "Refactorer", "Refatora código mantendo funcionalidade", "module", kTierStandard, 6000, 600, 2,
       {true, true, true, false, true, true}, {"Read", "Edit", "Grep", "Glob", "Execute"}, {}, {true, 30, true},
       true, {"refactoring", "cleanup", "patterns"}, kRefactorerPrompt},
      {"documenter", "Documenter", "Gera e atualiza documentação", "routine", kTierEconomy, 4000, 300, 1,
       {true, true, false, false, false, false}, {"Read", "Create", "Edit", "Grep", "Glob"}, {"Execute"},
       {true, 30, false}, false, {"documentation", "writing"}, kDocumenterPrompt},
  };
  return table;
}

// AgentTypes copies this list on its first call, so that call must not come from the initialiser
// of a global in another source file, which may run before this vector is filled.
const std::vector<std::string> kWriteTools = {"Write", "Create", "Edit", "MultiEdit", "Append",
                                              "Delete", "Move", "Copy", "Mkdir", "BatchWrite"};

// The list is taken by value, so kWriteTools keeps its 10 names while the result has 11.
std::vector<std::string> plus(std::vector<std::string> list, const std::string& name) {
  list.push_back(name);
  return list;
}

}  // namespace

// Records come in table order. Each call makes new ones, so a caller may alter its own without
// affecting later calls.
std::vector<SubagentPtr> GetBuiltInSubagents() {
  std::vector<SubagentPtr> out;
  for (const BuiltIn& b : builtIns()) {
    auto s = std::make_shared<Subagent>();
    s->Type = b.type;
    s->Name = b.name;
    s->Description = b.description;
    s->Version = "1.0";
    s->Mode = b.mode;
    s->Model = "inherit";
    s->ModelTier = b.tier;
    s->MaxTokens = b.maxTokens;
    s->Timeout = b.timeout;
    s->MaxDepth = b.maxDepth;
    s->Capabilities = b.caps;
    // These parts are held as const: copies of a record point to the same block, and changing the
    // tools means assigning a new block, not editing this one.
    s->Tools = std::make_shared<const SubagentTools>(SubagentTools{b.allow, b.deny});
    s->Context = std::make_shared<const SubagentContext>(SubagentContext{b.prompt, {}});
    s->Communication = std::make_shared<const SubagentCommunication>(b.communication);
    s->Competition = std::make_shared<const SubagentCompetition>(SubagentCompetition{b.eligible, b.strengths});
    s->IsBuiltIn = true;
    out.push_back(std::move(s));
  }
  return out;
}

// The lambda runs once, even with concurrent first calls, and the reference stays valid until the
// program ends. Keys are case-sensitive and sort in byte order, so Explore and Plan come before
// analyzer.
const std::map<std::string, AgentTypeDef>& AgentTypes() {
  static const std::map<std::string, AgentTypeDef> table = [] {
    std::map<std::string, AgentTypeDef> t;
    const std::vector<std::string> noEdits = {"Write", "Create", "Edit", "MultiEdit", "Delete"};
    // Each key repeats the entry's first field; keep the two equal, or a lookup by key would
    // return a record under another name. Fields are set by position, so their order must follow
    // AgentTypeDef. The general-purpose entry alone has an empty list, three false flags and a
    // final 0.
    t["Explore"] = {"Explore", kExploreWhenToUse, kExplorePrompt, plus(kWriteTools, "Execute"), "", true, true, false, 3};
    t["general-purpose"] = {"general-purpose", kGeneralWhenToUse, kGeneralPrompt, {}, "", false, false, false, 0};
    t["Plan"] = {"Plan", kPlanWhenToUse, kPlanPrompt, kWriteTools, "", true, true, false, 5};
    t["analyzer"] = {"analyzer", "Analyzes code for bugs, patterns, and improvements.", kAnalyzerTypePrompt, noEdits,
                     "", true, true, false, 3};
    t["reviewer"] = {"reviewer", "Reviews code changes for quality and correctness.", kReviewerTypePrompt, noEdits, "",
                     true, true, false, 3};
    return t;
  }();
  return table;
}

}  // namespace solvaren::subagents
