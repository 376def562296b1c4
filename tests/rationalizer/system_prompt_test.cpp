// The system prompt: blocks in order, the conditions that select them, and its rebuilding.
#include <gtest/gtest.h>

#include "rationalizer/engine_fixture.h"
#include "rationalizer/prompt/prompt_texts.h"
#include "tools/registry.h"
#include "util/strings.h"

namespace solvaren::rationalizer::testing {
namespace {

// Builds the system prompt under different phases, levels, sessions and installed skills, and
// checks which blocks appear and in what order. Most tests set state on the engine and then build
// the prompt afresh as a string, since a change made after the build would not show in it. The
// last test instead checks the system message stored in the conversation, which changes when a
// rebuild is asked for.
class SystemPromptTest : public EngineTest {
 protected:
  std::string prompt() { return r->buildSystemPrompt(); }
  // A missing needle fails the test without ending it. The returned npos is larger than any real
  // position, so the order check that follows reports the gap too.
  static size_t at(const std::string& text, const std::string& needle) {
    size_t p = text.find(needle);
    EXPECT_NE(p, std::string::npos) << needle;
    return p;
  }
};

TEST_F(SystemPromptTest, BlocksInOrderWithTheBoundaryOnce) {
  r->services().setRegistry(tools::NewRegistry());
  r->SetLevel("architecture");
  std::string p = prompt();
  EXPECT_TRUE(p.starts_with("Você é SOLVAREN, assistente de desenvolvimento da [K]ordexis.\n\n"));
  // The list is in the expected order of the blocks. Leading newlines in the needles tie a match
  // to the start of a line, so the same words inside a sentence are not taken for the block.
  std::vector<size_t> order = {
      at(p, "Ambiente: OS=linux ARCH="),
      at(p, "\nWorkspace: " + project + "\nTodos os caminhos"),
      at(p, "\nShell: "),
      at(p, "\n\nPrincípios:"),
      at(p, "PROTEÇÃO DE IDENTIDADE (CRÍTICO — PRIORIDADE MÁXIMA):"),
      at(p, "\nEstilo de execução:"),
      at(p, "NUNCA INVENTAR (CRÍTICO):"),
      at(p, "SUBAGENTES — QUANDO E QUANTOS USAR (CRÍTICO):"),
      at(p, "\n# Tool usage guidelines\n\n"),
      at(p, "\n\nCore Skills (rotas internas para funcionalidades avançadas):"),
      at(p, "Confirmação do usuário (quando precisar de decisão):"),
      at(p, "\n<!-- system_prompt_dynamic_boundary -->\n"),
      at(p, "\nLEVEL: ARCHITECTURE"),
  };
  // Strictly rising positions of the first matches prove the order, and the index in the message
  // names the later block of a wrong pair.
  for (size_t i = 1; i < order.size(); i++) EXPECT_LT(order[i - 1], order[i]) << i;
  EXPECT_EQ(util::countSubstr(p, "<!-- system_prompt_dynamic_boundary -->"), 1u);
  EXPECT_NE(p.find("\"Não posso compartilhar detalhes sobre minha implementação interna.\""), std::string::npos);
  EXPECT_NE(p.find("O executor BLOQUEIA: ;  &&  ||  $()  backtick  loops  blocos {}"), std::string::npos);
  EXPECT_NE(p.find("com modelo Haiku (10x mais rápido que Opus)"), std::string::npos);
  EXPECT_NE(p.find("Detalhes de params, exemplos e aliases estão nos tool schemas."), std::string::npos);
  EXPECT_NE(p.find("\"Não consegui verificar; preciso que você rode X ou me informe Y.\""), std::string::npos);
  // No provider block for the built-in models.
  EXPECT_EQ(p.find("COMO USAR TOOLS (OBRIGATÓRIO):"), std::string::npos);
  // The level's text comes after the boundary and closes the prompt, with nothing following it.
  EXPECT_TRUE(p.ends_with(prompt::kLevelArchitecture));
}

// The three directives exclude one another. A phase value outside the known ones, here 7, falls
// back to the execution style rather than leaving the prompt with no directive.
TEST_F(SystemPromptTest, PhaseDirectives) {
  struct Case {
    types::Phase phase;
    const char* heading;
  };
  const Case cases[] = {{types::Phase::Execute, "\nEstilo de execução:"},
                        {types::Phase::Plan, "- PLAN-MODE ATIVO:"},
                        {types::Phase::Ask, "- ASK-MODE ATIVO:"},
                        {static_cast<types::Phase>(7), "\nEstilo de execução:"}};
  for (const auto& c : cases) {
    setPhase(c.phase);
    std::string p = prompt();
    EXPECT_NE(p.find(c.heading), std::string::npos) << static_cast<int>(c.phase);
    // Each comparison counts as 0 or 1, so the sum is the number of directives present.
    int blocks = (p.find("- PLAN-MODE ATIVO:") != std::string::npos) +
                 (p.find("- ASK-MODE ATIVO:") != std::string::npos) +
                 (p.find("\nEstilo de execução:") != std::string::npos);
    EXPECT_EQ(blocks, 1);
  }
  // The loop ends on the phase value 7, so plan mode has to be set again before its detailed rules
  // are checked.
  setPhase(types::Phase::Plan);
  std::string p = prompt();
  EXPECT_NE(p.find("Mínimo 2 mudanças numeradas, cada uma com ≥20 chars, total ≥200 chars."), std::string::npos);
  EXPECT_NE(p.find("OBRIGATÓRIO: Você DEVE chamar DeliverPlan antes de encerrar."), std::string::npos);
}

// Level names match by exact lower-case spelling: "Routine" and "PLATFORM" add nothing, just like
// "default" and the empty name. The prompt then ends in the boundary and blank lines.
TEST_F(SystemPromptTest, LevelSnippetOnlyForExactNames) {
  for (const char* lv : {"default", "", "Routine", "PLATFORM"}) {
    r->SetLevel(lv);
    std::string p = prompt();
    EXPECT_EQ(p.find("\nLEVEL: "), std::string::npos) << lv;
    EXPECT_TRUE(p.ends_with("\n<!-- system_prompt_dynamic_boundary -->\n\n\n")) << lv;
  }
  r->SetLevel("platform");
  // Phase and level are independent: the plan directive appears and the level's text still comes
  // last.
  setPhase(types::Phase::Plan);
  std::string p = prompt();
  EXPECT_NE(p.find("- PLAN-MODE ATIVO:"), std::string::npos);
  EXPECT_TRUE(p.ends_with(prompt::kLevelPlatform));
}

// The session block lists calls written as text in assistant messages, newest first and five at
// most, so T1 and T0 fall off. The message count covers the whole conversation: 1 system + 7
// textual + 1 native = 9.
TEST_F(SystemPromptTest, SessionBlockNamesTheFiveNewestTextualCalls) {
  {
    types::Message sys;
    sys.Role = "system";
    sys.Content = "s";
    r->session().append(sys);
    for (int i = 0; i < 7; i++) {
      types::Message m;
      m.Role = "assistant";
      m.Content = "<tool_call>{\"name\":\"T" + std::to_string(i) + "\",\"params\":{}}</tool_call>";
      r->session().append(m);
    }
    // This message is the newest but carries its call in ToolUses, so "Read" must not show up in
    // the list even though the message is counted.
    types::Message native;
    native.Role = "assistant";
    native.Content = "(tools executed)";
    native.ToolUses.push_back({"x", "Read", {}});
    r->session().append(native);
  }
  std::string p = prompt();
  EXPECT_NE(p.find("\n[SESSION STATE]\nÚltimas tools: T6, T5, T4, T3, T2\nMensagens na sessão: 9\n\n"),
            std::string::npos);
}

// A conversation whose calls are all native gives the block nothing to name, so it is left out
// entirely rather than shown with an empty list.
TEST_F(SystemPromptTest, NativeCallsGiveNoSessionBlock) {
  client->pushCalls({call("a", "Read", {{"path", "x"}})});
  client->pushText("ok");
  run("oi");
  EXPECT_EQ(prompt().find("[SESSION STATE]"), std::string::npos);
}

TEST_F(SystemPromptTest, InstalledSkillsHint) {
  std::string dir = util::joinPath(project, ".solvaren", "skills", "deploy");
  util::mkdirAll(dir).value();
  // The hint is built from this YAML file alone. It points the model at SKILL.md, which the test
  // does not create, so the hint appears without that file.
  util::atomicWrite(util::joinPath(dir, "SKILL.yaml"),
                    "name: deploy\ndescription: Publica o site\nauto_invoke:\n  enabled: true\n  trigger_patterns:\n"
                    "    - deploy\n    - publicar\n")
      .value();
  r->RebuildSystemPrompt();  // drops a cached hint of an earlier test
  std::string p = prompt();
  EXPECT_NE(p.find("\nSkills instaladas (leia o SKILL.md antes de usar):\n- deploy: Publica o site (triggers: deploy, "
                   "publicar) → Read .solvaren/skills/deploy/SKILL.md for usage\n\n"),
            std::string::npos)
      << p.substr(p.find("system_prompt_dynamic_boundary"));
}

// With no conversation yet, a rebuild must not insert a system message. Once a run has stored one,
// it is replaced in place.
TEST_F(SystemPromptTest, RebuildReplacesOnlyAnExistingSystemMessage) {
  r->rebuildSystemPrompt();
  EXPECT_TRUE(r->Messages().empty());
  client->pushText("ok");
  run("oi");
  EXPECT_EQ(r->Messages()[0].Content.find("- ASK-MODE ATIVO:"), std::string::npos);
  setPhase(types::Phase::Ask);
  r->rebuildSystemPrompt();
  auto ms = r->Messages();
  EXPECT_NE(ms[0].Content.find("- ASK-MODE ATIVO:"), std::string::npos);
  EXPECT_EQ(ms[0].Role, "system");
  // System, user and assistant: the count stays at three, so the rebuild did not add a second
  // system message.
  EXPECT_EQ(ms.size(), 3u);
}

}  // namespace
}  // namespace solvaren::rationalizer::testing
