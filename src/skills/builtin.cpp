// The three skills that ship inside the program. The loader adds them under names that no
// personal or project skill has taken.
#include "skills/skill.h"

namespace solvaren::skills {
namespace {

// The raw string keeps line breaks and accents as typed, and begins right after the opening
// parenthesis so that no blank line precedes the heading. The text must not contain a closing
// parenthesis directly followed by a double quote, which would end the literal early.
constexpr const char* kExploreInstructions = R"(# Exploração do Projeto

## Objetivo

Fazer uma análise completa da estrutura, da arquitetura e dos componentes principais do projeto.

## Passos

### 1. Estrutura de Diretórios
- Identifique os diretórios principais e o papel de cada um
- Observe a separação de responsabilidades entre as pastas
- Anote os padrões de organização usados

### 2. Stack Tecnológica
- Linguagens e frameworks em uso
- Dependências importantes
- Ferramentas de build e deploy
- Descubra tudo isso pelos arquivos de configuração (go.mod, package.json, Cargo.toml, pyproject.toml...)

### 3. Pontos de Entrada
- Entrypoints principais da aplicação
- Arquivos de configuração
- Scripts de inicialização

### 4. Padrões Arquiteturais
- MVC, Clean Architecture, Hexagonal
- Microservices ou monolito
- Event-driven, CQRS

### 5. Documentação Existente
- README.md
- Pasta de docs
- Comentários no código
- SOLVAREN.md (se existir)

## Output Esperado

Um resumo estruturado com:
1. Visão geral da arquitetura
2. Stack identificada
3. Componentes principais
4. Áreas de atenção
5. Próximos passos sugeridos
)";

// The three spaces before the nested dashes are part of the text and keep those items under their
// numbered step in Markdown; indenting this block to match the code would change what the skill
// says.
constexpr const char* kPlanInstructions = R"(# Planejamento de Implementação

## Objetivo

Criar um plano de implementação claro e executável para a tarefa pedida.

## Análise Prévia

### 1. Entendimento do Requisito
- O que exatamente precisa ser feito?
- Quais são os critérios de aceite?
- Existem restrições ou premissas?

### 2. Análise de Impacto
- Quais arquivos e módulos serão afetados?
- Existem dependências entre as mudanças?
- Há risco de quebrar funcionalidades existentes?

### 3. Pesquisa de Contexto
- Existe código parecido no projeto que possa servir de modelo?
- Quais convenções o projeto segue?
- Há testes que cobrem a área afetada?

## Plano de Implementação

### Estrutura do Plano

1. **Preparação**
   - Revisar o código envolvido
   - Preparar o ambiente e a branch
2. **Implementação**
   - Fazer as mudanças em passos pequenos
   - Seguir as convenções do projeto
   - Manter cada passo compilando
3. **Testes**
   - Escrever ou atualizar testes
   - Rodar a suíte completa
4. **Validação**
   - Conferir os critérios de aceite
   - Revisar o diff final
5. **Deploy/Merge**
   - Abrir o pull request com descrição clara
   - Acompanhar a revisão e o merge

## Output

Um plano numerado e acionável, com estimativas de tempo quando possível.
)";

// Several section topics here, such as security and performance, are also choices of the focus
// argument in GetBuiltInSkills, so a change to one side should be checked against the other.
constexpr const char* kReviewInstructions = R"(# Code Review

## Objetivo

Revisar o código com foco em qualidade, segurança e manutenibilidade.

## Checklist de Revisão

### 1. Correção Funcional
- [ ] O código faz o que deveria fazer?
- [ ] Os casos de borda são tratados?
- [ ] Os erros são tratados de forma adequada?

### 2. Segurança
- [ ] Entradas são validadas
- [ ] Dados sensíveis são protegidos
- [ ] Sem vulnerabilidades óbvias (SQL injection, XSS)
- [ ] Sem segredos hardcoded

### 3. Performance
- [ ] Sem loops ou consultas desnecessárias
- [ ] Estruturas de dados adequadas
- [ ] Recursos liberados corretamente

### 4. Manutenibilidade
- [ ] Nomes claros e consistentes
- [ ] Funções pequenas e focadas
- [ ] Sem duplicação desnecessária
- [ ] Segue as convenções do projeto

### 5. Testes
- [ ] Existem testes para o código novo
- [ ] Os testes cobrem os casos de borda
- [ ] Os testes passam

### 6. Documentação
- [ ] Funções públicas documentadas
- [ ] Comentários explicam o porquê
- [ ] README atualizado quando preciso

## Output Esperado

Feedback organizado em quatro níveis:
- **Crítico**: precisa ser corrigido antes do merge
- **Importante**: deveria ser corrigido
- **Sugestão**: melhoria opcional
- **Elogio**: o que está bem feito
)";

// Every argument built here has the type "string". Leaving out choices gives an empty list, as for
// "task", whereas "depth" lists three values.
SkillArgument arg(std::string name, bool required, std::string description, std::vector<std::string> choices = {}) {
  SkillArgument a;
  a.Name = std::move(name);
  a.Type = "string";
  a.Required = required;
  a.Description = std::move(description);
  a.Choices = std::move(choices);
  return a;
}

// Takes what differs between the built-in skills and fixes the rest: version, default timeout,
// dry-run support and the built-in flag. Changing one of those values here changes it for all of
// them.
SkillPtr builtIn(std::string name, std::string description, std::string mode, std::vector<SkillArgument> args,
                 std::vector<std::string> tools, int cooldown, std::vector<std::string> triggers,
                 const char* instructions) {
  auto s = std::make_shared<Skill>();
  s->Name = std::move(name);
  s->Version = "1.0";
  s->Description = std::move(description);
  s->Mode = std::move(mode);
  s->Timeout = kDefaultTimeoutSeconds;
  s->SupportsDryRun = true;
  // replacesBuiltIn relies on this flag to keep a built-in skill from being reported as replacing
  // itself.
  s->IsBuiltIn = true;
  s->Arguments = std::move(args);
  // Only the first list is filled, with the tool names passed in; the second stays empty for every
  // built-in skill.
  s->Tools = SkillTools{std::move(tools), {}};
  // The cooldown is 120 for "explore" and 60 for "plan" and "review". The trigger phrases mix
  // Portuguese and English, so that requests in either language are represented.
  s->AutoInvoke = SkillAutoInvoke{true, cooldown, std::move(triggers)};
  // The pointer refers to a string literal, which lives as long as the program.
  s->Instructions = instructions;
  return s;
}

}  // namespace

// Builds new Skill objects on each call, so a caller that changes one does not affect what later
// callers receive. The names must stay distinct, since replacesBuiltIn identifies a built-in by
// name alone. Of the arguments, only "task" of "plan" is required.
std::vector<SkillPtr> GetBuiltInSkills() {
  return {
      builtIn("explore", "Explorar e entender a estrutura do projeto", "platform",
              {arg("focus", false, "Área específica para focar (ex: api, database, frontend)"),
               arg("depth", false, "Profundidade da exploração", {"overview", "detailed", "deep"})},
              {"Read", "Grep", "Glob", "LS"}, 120, {"explore", "entender projeto", "como funciona"},
              kExploreInstructions),
      builtIn("plan", "Criar plano de implementação para uma tarefa", "platform",
              {arg("task", true, "Descrição da tarefa a ser planejada"),
               arg("complexity", false, "Complexidade estimada da tarefa", {"auto", "simple", "medium", "complex"})},
              {"Read", "Grep", "Glob"}, 60, {"planejar", "como implementar", "plan for"}, kPlanInstructions),
      builtIn("review", "Realizar code review focado em qualidade", "routine",
              {arg("target", false, "Arquivo ou diretório específico para revisar"),
               arg("focus", false, "Foco da revisão", {"all", "security", "performance", "style", "bugs"})},
              {"Read", "Grep", "Glob"}, 60, {"review", "revisar", "code review"}, kReviewInstructions),
  };
}

}  // namespace solvaren::skills

namespace solvaren::skills {

// Tells whether a skill loaded from a folder has the name of a built-in one. A skill named "plan"
// with a SourceDir and none of the three flags gives true; "Plan" gives false, because the
// comparison is exact.
bool replacesBuiltIn(const Skill& skill) {
  // Personal and core skills are ruled out even when their name matches, and so is a skill without
  // a source folder. Testing this first also avoids building the list for them.
  if (skill.IsBuiltIn || skill.IsPersonal || skill.IsCore || skill.SourceDir.empty()) return false;
  // The whole list, instructions included, is built again for each skill that gets this far, which
  // matters if this is called in a tight loop.
  for (const auto& b : GetBuiltInSkills())
    if (b->Name == skill.Name) return true;
  return false;
}

}  // namespace solvaren::skills
