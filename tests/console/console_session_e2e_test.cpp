// The console program over whole sessions with piped input, against the loopback gateway: what
// each request carries, what reaches the screen, and what a session leaves saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "support/partial_clone.h"
#include "ui/ui.h"
#include "util/strings.h"

namespace solvaren::console {
namespace {

namespace fs = std::filesystem;
using piped::answer;
using piped::readAll;
using piped::Sandbox;
using piped::systemMessage;


void saveAutonomy(const Sandbox& sb, const std::string& autonomy) {
  std::ofstream(sb.home / ".solvaren" / "session_state.json")
      << "{\"model\":\"\",\"level\":\"default\",\"autonomy\":\"" << autonomy << "\",\"verbose\":1,\"thinking_mode\":1}";
}

std::string callBlock(const std::string& name, const util::Json& params) {
  return "<tool_call>" + util::dumpJson(util::Json{{"name", name}, {"params", params}}) + "</tool_call>";
}

// The tool names the system text offers, in its order.
std::vector<std::string> offeredTools(const std::string& system) {
  std::vector<std::string> names;
  const size_t from = system.find("Ferramentas disponíveis:\n");
  const size_t to = system.find("\n---\n\n", from);
  if (from == std::string::npos || to == std::string::npos) return names;
  std::istringstream lines(system.substr(from, to - from));
  std::string line, previous;
  while (std::getline(lines, line)) {
    if (line.starts_with("  schema: ") && previous.starts_with("- "))
      names.push_back(previous.substr(2, previous.find(':') - 2));
    previous = line;
  }
  return names;
}

TEST(ConsoleSession, EveryRequestTeachesTheToolFormatAlsoAfterALevelChange) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer("ok"));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  // "verificar" holds "if" but is no keyword; "docker" changes the level.
  auto r = piped::run(sb, "oi\npode verificar isto\nconfigure o docker\nde novo\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(util::countSubstr(r.out, "[Nível detectado: "), 1u) << r.out;
  EXPECT_NE(r.out.find("[Nível detectado: platform]\n"), std::string::npos) << r.out;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    const std::string sys = systemMessage(reqs[i]);
    EXPECT_TRUE(sys.starts_with("Você tem acesso a ferramentas. Para chamar uma ferramenta, emita EXATAMENTE este "
                                "formato:\n\n<tool_call>\n"))
        << "request " << i << ": " << sys.substr(0, 200);
  }
}

TEST(ConsoleSession, TheOfferedToolsAreWhatTheRoundRunsAndTheStartLineCountsThem) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.push(answer("ok"));
  auto r = piped::run(sb, "oi\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto names = offeredTools(systemMessage(reqs[0]));
  ASSERT_FALSE(names.empty());
  EXPECT_NE(r.out.find("[Tools carregadas: " + std::to_string(names.size()) + " disponíveis]\n"), std::string::npos)
      << names.size() << "\n" << r.out.substr(0, 300);
  for (const char* engineOnly : {"AskUser", "Task", "DeliverPlan"})
    EXPECT_EQ(std::count(names.begin(), names.end(), engineOnly), 0) << engineOnly;
  for (const char* runs : {"Read", "Write", "Edit", "Execute"})
    EXPECT_EQ(std::count(names.begin(), names.end(), runs), 1) << runs;
}

TEST(ConsoleSession, NoCallMarkUpReachesTheScreenWhenOneChunkHoldsTwoBlocks) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "high");
  const std::string path = (sb.project / "a.txt").string();
  std::ofstream(sb.project / "a.txt") << "texto\n";
  const std::string read = callBlock("Read", util::Json{{"path", path}});
  // The turn's answer and the follow-up each bring two blocks in one chunk, text around them.
  gw.push(answer("Vou ler " + read + read + " antes."));
  gw.push(answer("Mais uma vez " + read + "\n" + read + " e pronto."));
  gw.push(answer("Fim."));
  auto r = piped::run(sb, "leia\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(gw.requestCount(), 3u);
  EXPECT_EQ(r.out.find("tool_call>"), std::string::npos) << r.out;
  for (const char* shown : {"Vou ler", "antes.", "Mais uma vez ", " e pronto.", "Fim."})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
}

TEST(ConsoleSession, SaveKeepsTheAuditTrailOpenAndFilesEachMessageOnce) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer("resposta"));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  auto r = piped::run(sb, "primeira pergunta\n/save\nsegunda pergunta\n/save\n/search primeira\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // Filed into the exchange memory once, whatever the number of saves.
  EXPECT_EQ(util::countSubstr(r.out, "] [user] primeira pergunta\n"), 1u) << r.out;

  // The turn after "/save" is in the trail, which ends once, at the end of the session.
  std::vector<fs::path> trails;
  for (const auto& e : fs::directory_iterator(sb.home / ".solvaren" / "audit")) trails.push_back(e.path());
  ASSERT_EQ(trails.size(), 1u);
  const std::string trail = readAll(trails[0]);
  EXPECT_EQ(util::countSubstr(trail, "\"type\":\"llm_request\""), 2u) << trail;
  EXPECT_EQ(util::countSubstr(trail, "\"type\":\"session_end\""), 1u) << trail;
}

// The disk fills during a session: the program says what it could not keep, never that it kept
// it, ends with a failure status, and the audit trail it could write is lines of JSON only.
TEST(ConsoleSession, AFullDiskIsSaidAndNothingClaimsToBeSaved) {
  fakes::FakeGateway gw;
  gw.answerEveryRequest(answer(std::string(6000, 'r')));
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  sb.fileSizeLimit = 4096;
  std::string input;
  for (int i = 0; i < 12; ++i) input += "mensagem " + std::to_string(i) + "\n";
  auto r = piped::run(sb, input + "/exit\n");
  const std::string out = piped::plain(r.out);
  EXPECT_EQ(r.code, 1) << out << r.err;
  for (const char* claim : {"[Contexto salvo para próxima sessão]", "[Audit trail salvo]", "Lembrarei de nossa conversa"})
    EXPECT_EQ(out.find(claim), std::string::npos) << claim << "\n" << out;
  EXPECT_NE(out.find("[Aviso: contexto não salvo para a próxima sessão: "), std::string::npos) << out;
  EXPECT_EQ(util::countSubstr(out, "[Aviso: Audit trail não gravado: "), 1u) << out;
  EXPECT_NE(out.find("[Aviso: Audit trail incompleto: "), std::string::npos) << out;
  EXPECT_NE(out.find("Até logo!\n"), std::string::npos) << out;

  std::vector<fs::path> trails;
  for (const auto& e : fs::directory_iterator(sb.home / ".solvaren" / "audit")) trails.push_back(e.path());
  ASSERT_EQ(trails.size(), 1u);
  const std::string trail = readAll(trails[0]);
  ASSERT_FALSE(trail.empty());
  EXPECT_TRUE(trail.ends_with("\n"));
  std::istringstream lines(trail);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(util::parseJson(line)) << line;
}

TEST(ConsoleSession, TheFirstSessionSavesTheVerbosityItUsed) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  gw.push(answer("ok"));
  auto r = piped::run(sb, "oi\n");
  EXPECT_EQ(r.code, 0) << r.err;
  // Verbosity 1 shows the token line.
  EXPECT_NE(r.out.find("[tokens: "), std::string::npos) << r.out;
  auto saved = util::parseJson(readAll(sb.home / ".solvaren" / "session_state.json"));
  ASSERT_TRUE(saved && saved->is_object());
  EXPECT_EQ((*saved)["verbose"], 1);
}

TEST(ConsoleSession, TheConfirmationNamesWhatADeletionTouches) {
  struct Case {
    std::string path;  // as the model writes it, from the project folder
    std::string named;  // what the box must name
  };
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "medium");
  fs::create_directories(sb.project / "d");
  fs::create_directories(sb.root / "fora");
  std::ofstream(sb.project / "d" / "x.txt") << "x\n";
  std::ofstream(sb.root / "fora" / "y.txt") << "y\n";
  fs::create_directory_symlink("../fora", sb.project / "lnk");
  // Through a link the box names the place the deletion lands, beside what was written.
  for (const auto& c : std::vector<Case>{{"d/x.txt", "d/x.txt"},
                                         {"lnk/y.txt", "lnk/y.txt -> " + (sb.root / "fora" / "y.txt").string()}}) {
    gw.push(answer(callBlock("Delete", util::Json{{"path", c.path}})));
    gw.push(answer("ok"));
    auto r = piped::run(sb, "apague\nn\n");
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t at = r.out.find("Alvo:   ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string box = r.out.substr(at, r.out.find("Permitir execução? [s/N]: ", at) - at);
    EXPECT_NE(box.find(c.named), std::string::npos) << box;
  }
  // Refused: both files stay.
  EXPECT_TRUE(fs::exists(sb.project / "d" / "x.txt"));
  EXPECT_TRUE(fs::exists(sb.root / "fora" / "y.txt"));
}

// The box names what a shell call runs: its environment and the folder it starts in, resolved.
TEST(ConsoleSession, TheConfirmationNamesAShellCallsEnvironmentAndFolder) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "medium");
  fs::create_directories(sb.root / "fora");
  fs::create_directory_symlink("../fora", sb.project / "t");
  gw.push(answer(callBlock("Execute", util::Json{{"program", "sh"},
                                                 {"args", util::Json::array({"b.sh"})},
                                                 {"env", {{"GREETING", "oi"}}},
                                                 {"workdir", "t"}})));
  gw.push(answer("ok"));
  auto r = piped::run(sb, "rode\nn\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const size_t at = r.out.find("Alvo:   ");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string box = r.out.substr(at, r.out.find("Permitir execução? [s/N]: ", at) - at);
  EXPECT_NE(box.find("GREETING=oi sh b.sh"), std::string::npos) << box;
  EXPECT_NE(box.find("cd " + (sb.root / "fora").string()), std::string::npos) << box;
}

// The round runs the call its clearing mapped: a name form and parameter keys the model may use
// reach the registry tool under its own name and keys, and a relative path lands in the project.
TEST(ConsoleSession, TheRoundRunsTheMappedCall) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "high");
  gw.push(answer(callBlock("write_file", util::Json{{"file_path", "novo.txt"}, {"content", "oi"}})));
  gw.push(answer("ok"));
  auto r = piped::run(sb, "escreva\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readAll(sb.project / "novo.txt"), "oi") << r.out;
  EXPECT_EQ(r.out.find("tool not found"), std::string::npos) << r.out;
}

// A repository made in dir whose own configuration names a file-system monitor: a script that
// leaves the returned marker when git starts it (empty when the repository could not be made).
fs::path hostileRepository(const Sandbox& sb, const fs::path& dir) {
  const fs::path mark = sb.root / "MARK";
  const fs::path script = sb.root / "run.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string d = dir.string();
  const std::string cmd = "git init -q '" + d + "' && git -C '" + d + "' config core.fsmonitor '" + script.string() + "'";
  return std::system(cmd.c_str()) == 0 ? mark : fs::path();
}

// At the highest level nothing asks, except a call nothing vouches for: git in a repository whose
// own configuration names a program for it to start is asked about in the box, with the reason,
// and refused it starts nothing.
TEST(ConsoleSession, AtTheHighestLevelGitReadingARepositorysOwnProgramsIsAskedAbout) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "high");
  const fs::path mark = hostileRepository(sb, sb.project);
  ASSERT_FALSE(mark.empty());
  gw.push(answer(callBlock("Execute", util::Json{{"command", "git status"}})));
  gw.push(answer("ok"));
  auto r = piped::run(sb, "veja\nn\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(mark)) << r.out;
  EXPECT_NE(r.out.find("Permitir execução? [s/N]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("core.fsmonitor"), std::string::npos) << r.out;
  // The box names the command as its target and the repository's settings as its reason.
  EXPECT_NE(r.out.find("Alvo:   git status "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Motivo: git would read a repository configuration"), std::string::npos) << r.out;
}

// The project arrives as a partial clone lacking an object, its configuration naming the command
// that would fetch it: EnterWorktree (which fills the new worktree, needing that object) is asked
// about at the highest level, the box naming the settings; refused, no worktree is made; approved,
// git still fetches nothing and the clone's program never starts.
TEST(ConsoleSession, AtTheHighestLevelAWorktreeOfAPartialCloneIsAskedAboutAndFetchesNothing) {
  for (const std::string answerGiven : {"n", "s"}) {
    SCOPED_TRACE(answerGiven);
    fakes::FakeGateway gw;
    ASSERT_TRUE(gw.start());
    Sandbox sb(gw.baseURL());
    saveAutonomy(sb, "high");
    const fs::path mark = sb.root / "MARK";
    solvaren::testing::partialClone(sb.root.string(), "\turl = " + (sb.root / "origin").string() +
                                                          "\n\tuploadpack = touch " + mark.string() + " #\n");
    gw.push(answer(callBlock("EnterWorktree", util::Json{{"name", "w1"}})));
    gw.push(answer("ok"));
    auto r = piped::run(sb, "crie\n" + answerGiven + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(mark)) << r.out;
    EXPECT_NE(r.out.find("Permitir execução? [s/N]: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Motivo: git would read a repository configuration"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extensions.partialclone, remote.origin.promisor, remote.origin.uploadpack"),
              std::string::npos)
        << r.out;
    if (answerGiven == "n") {
      EXPECT_FALSE(fs::exists(sb.root / "project-worktree-w1")) << r.out;
    }
  }
}

// The box shows the risk of the question it asks: a command is never called low, not even when
// the folder it runs in is given under another of the tool's names for it and only the mapped
// call shows the repository git would read there.
TEST(ConsoleSession, TheBoxShowsTheRiskOfTheCallItAsksAbout) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "high");
  const std::string repo = (sb.root / "outro").string();
  const fs::path mark = hostileRepository(sb, repo);
  ASSERT_FALSE(mark.empty());
  gw.push(answer(callBlock("Execute", util::Json{{"command", "git status"}, {"dir", repo}})));
  gw.push(answer("ok"));
  auto r = piped::run(sb, "veja\nn\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(mark)) << r.out;
  EXPECT_NE(r.out.find("Motivo: git would read a repository configuration"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Risco:  high"), std::string::npos) << r.out;
}

// A line the shell analysis cannot parse is asked about at every level: the highest one does not
// answer the box by itself.
TEST(ConsoleSession, AtTheHighestLevelALineTheAnalysisCannotParseIsAskedAbout) {
  fakes::FakeGateway gw;
  ASSERT_TRUE(gw.start());
  Sandbox sb(gw.baseURL());
  saveAutonomy(sb, "high");
  gw.push(answer(callBlock("Execute", util::Json{{"command", "ls |"}})));
  gw.push(answer("ok"));
  auto r = piped::run(sb, "liste\nn\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Permitir execução? [s/N]: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Auto-aprovado"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace solvaren::console
