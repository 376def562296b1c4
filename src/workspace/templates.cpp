/*
 * Holds the starter texts for a project's .solvaren folder, in two independent sets. InitDefault
 * writes the list returned by defaultFiles, while Init writes the three shorter texts built by the
 * init functions, two of which put the project name in. The headings and keys are more than prose:
 * parseProjectMD, parseRulesYaml and AddMemory look for some of them by exact spelling, so a
 * rename here has to be matched in workspace.cpp.
 */
#include "workspace/templates.h"

namespace solvaren::workspace::templates {
namespace {

// The text starts right after the opening parenthesis, so "# Meu Projeto" is the very first line
// and parseProjectMD takes "Meu Projeto" as the name. The line under "## Descrição" becomes the
// description, ended by "## Stack".
constexpr const char* kProjectMD = R"(# Meu Projeto

## Descrição
Descreva seu projeto aqui. Esta seção é injetada no contexto do LLM.

## Stack
- Linguagem: [Go, Python, TypeScript, etc.]
- Framework: [React, Django, Gin, etc.]
- Database: [PostgreSQL, MongoDB, etc.]

## Arquitetura
Descreva a arquitetura principal:
- /cmd - Entrypoints
- /internal - Código privado
- /pkg - Código público

## Convenções
- Commits: conventional commits (feat:, fix:, etc.)
- Branches: feature/*, bugfix/*, hotfix/*
- Code style: [linter, formatter]

## Definition of Done
- [ ] Código revisado
- [ ] Testes passando
- [ ] Documentação atualizada
)";

// Parsed by parseRulesYaml as soon as InitDefault loads the new folder. The auto_clear block is
// commented out, so AutoClear keeps its default values until a user uncomments it. Values under
// context are kept as text: max_tokens arrives as "4000".
constexpr const char* kRulesYAML = R"(# Regras do Projeto
# Este arquivo define políticas que o Solvaren deve seguir

project:
  name: "Meu Projeto"
  language: ""

# Regras gerais (DO)
rules:
  - Seguir convenções do projeto
  - Documentar funções públicas
  - Escrever testes para novas funcionalidades
  - Usar mensagens de commit descritivas

# Proibições (DON'T)
firewall:
  deny:
    - "rm -rf /"
    - "DROP TABLE"
    - "DELETE FROM * WHERE 1=1"
  confirm:
    - "git push"
    - "deploy"
    - "migrate"

# Limpeza automática: limpa o histórico da conversa no início do próximo turno
# quando qualquer um dos limites abaixo for atingido
# auto_clear:
#   enabled: true
#   max_turns: 20
#   max_tokens_pct: 70
#   notify: true

# Configurações de contexto
context:
  max_tokens: 4000
  prioritize: recent
)";

// AddMemory finds "## Decisões" and "## Referências" here and inserts below them. There is no "##
// Resumos", so the first summary entry adds that heading at the end of the file and later ones go
// under it.
constexpr const char* kMemoryMD = R"(# Memória do Projeto

Este arquivo mantém contexto entre sessões do Solvaren.

## Decisões
<!-- Decisões importantes tomadas no projeto -->

## Contexto Acumulado
<!-- Informações aprendidas durante as sessões -->

## Referências
<!-- Links e referências úteis -->
)";

constexpr const char* kTodoMD = R"(# TODO

## Backlog
- [ ] Primeira tarefa de exemplo
- [ ] Segunda tarefa de exemplo

## Em Progresso

## Concluído
)";

// Stored next to SKILL.md in skills/example, so the sample folder shows both parts of a skill.
constexpr const char* kExampleSkillYAML = R"(# Definição da skill: carregada automaticamente no contexto do LLM
name: example
version: "1.0"
description: "Skill de exemplo — substitua pela sua skill real"
mode: module

# Argumentos aceitos pela skill
arguments:
  - name: input
    description: "Arquivo ou texto de entrada"
    required: false

# Tags para organização
tags: [exemplo, template]
)";

constexpr const char* kExampleSkillMD = R"(# Skill de Exemplo

> Skills são injetadas automaticamente no contexto do LLM.
> O LLM sabe que a skill existe e pode usá-la quando for relevante.

## Quando Usar
Descreva aqui em que situações esta skill deve ser usada.

## Instruções
1. Primeiro passo
2. Segundo passo
3. Terceiro passo

## Exemplos
```bash
# Exemplo de uso
echo "Olá do Solvaren"
```

## Criando suas Skills
1. Crie uma pasta em .solvaren/skills/ com o nome da skill
2. Adicione um SKILL.yaml com nome, descrição e configurações
3. Adicione um SKILL.md com instruções detalhadas (opcional)
4. O LLM verá a skill automaticamente no próximo prompt
)";

// Only documentation is written to the hooks folder; the script inside the fenced block is an
// example and is not created as a file.
constexpr const char* kHooksReadme = R"(# Hooks

Hooks são scripts executados em eventos específicos.

## Hooks Disponíveis
- pre-commit.sh - Antes de commits
- post-test.sh - Após testes
- pre-deploy.sh - Antes de deploy

## Exemplo
```bash
#!/bin/bash
# .solvaren/hooks/pre-commit.sh
go fmt ./...
go vet ./...
```
)";

}  // namespace

// Paths are relative to .solvaren and InitDefault writes them in this order, stopping at the first
// failure. It creates skills/example and hooks beforehand, so an entry in another subfolder should
// come with a matching addition to its folder list.
const std::vector<std::pair<std::string, std::string>>& defaultFiles() {
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid
  // for callers to iterate over without copying.
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"PROJECT.md", kProjectMD},
      {"RULES.yaml", kRulesYAML},
      {"MEMORY.md", kMemoryMD},
      {".todo.md", kTodoMD},
      {"skills/example/SKILL.yaml", kExampleSkillYAML},
      {"skills/example/SKILL.md", kExampleSkillMD},
      {"hooks/README.md", kHooksReadme},
  };
  return files;
}

// The name goes on the first line behind "# ", where parseProjectMD reads it back: "Loja" gives "#
// Loja" and the name "Loja". An empty name leaves only "# ", which that parser does not accept as
// a name.
std::string initProjectMD(std::string_view name) {
  std::string out = "# ";
  out += name;
  out +=
      "\n\n## Descrição\n[Descreva seu projeto aqui]\n\n"
      "## Stack\n- [Linguagem/Framework]\n- [Banco de dados]\n- [Outras tecnologias]\n\n"
      "## Convenções\n- [Convenção de código]\n- [Padrões de commit]\n- [Outras convenções]\n";
  return out;
}

// Has no firewall section, so those three lists keep their defaults after loading. The quoted
// "4000" loads as the same text as the unquoted number in the default rules file, because context
// values are read as plain scalars.
std::string initRulesYAML(std::string_view name) {
  std::string out = "project:\n  name: ";
  out += name;
  out +=
      "\n  language: \"\"\n\n"
      "rules:\n"
      "  - Seguir convenções do projeto\n"
      "  - Documentar funções públicas\n"
      "  - Escrever testes para novas funcionalidades\n\n"
      "context:\n"
      "  max_tokens: \"4000\"\n"
      "  prioritize: \"recent\"\n\n"
      "# Limpeza automática do histórico da conversa (auto_clear).\n"
      "# A limpeza acontece no início do próximo turno do usuário.\n"
      "# O system prompt é reconstruído a partir dos arquivos do projeto na próxima resposta;\n"
      "# workspace e skills continuam carregados.\n"
      "# auto_clear:\n"
      "#   enabled: true\n"
      "#   max_turns: 20          # mensagens (sem a do sistema) que disparam a limpeza\n"
      "#   max_tokens_pct: 70     # percentual da janela de contexto que dispara a limpeza\n"
      "#   notify: true           # mostra um aviso quando a conversa é limpa\n";
  return out;
}

// Carries all three headings that AddMemory searches for, so entries of the summary, decision and
// reference kinds land in their own section from the start.
std::string initMemoryMD() {
  return "# Memória do Projeto\n\n"
         "Este arquivo é atualizado automaticamente pelo SOLVAREN para manter contexto entre sessões.\n\n"
         "## Resumos\n\n"
         "## Decisões\n\n"
         "## Referências\n";
}

}  // namespace solvaren::workspace::templates
