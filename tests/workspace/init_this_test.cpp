/*
 * Drives the project analysis in scratch folders, then checks its detectors and generators on
 * plain values. Each InitThis call performs one step and saves its state under .solvaren, where
 * the next call picks it up: the scan leaves "analyzing", reading the key files leaves
 * "generating", and writing the project files leaves "done". Discoveries carries the findings from
 * step to step and supplies the text of the generated files. Call order therefore matters within a
 * test, and several tests depend on what earlier calls left on disk.
 */
#include "workspace/init_this.h"

#include <gtest/gtest.h>

#include "util/clock.h"
#include "util/json.h"
#include "util/strings.h"
#include "support/scratch.h"

namespace solvaren::workspace {
namespace {

using testing::ScratchDir;

// The clock is a fake one shared with the test, so a date in the output can be computed from the
// same source. Each open() builds a new workspace on the same folder; whatever it knows of earlier
// calls has to come from the files there.
struct InitThisFixture : ::testing::Test {
  ScratchDir d;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>();
  WorkspacePtr open() {
    auto ws = *New(d.path);
    ws->setClock(clock);
    return ws;
  }
};

TEST_F(InitThisFixture, ThreeCallsScanAnalyzeAndGenerate) {
  d.write("go.mod", "module x\n");
  d.write("cmd/server/main.go", "package main\n");
  d.write("internal/plugin.go", "package internal\n");
  // The description takes the first three lines that are neither blank nor headings, joined by
  // spaces: the badge, "Um servidor." and "Rode.". The heading in between is passed over and
  // "Mais." comes too late.
  d.write("README.md", "# Título\n\n[![badge](x)](y)\nUm servidor.\n## Uso\nRode.\nMais.\n");
  // Names two databases on purpose: PostgreSQL has to win over Redis in the second step.
  d.write("docker-compose.yml", "services:\n  db:\n    image: postgres:16\n  cache:\n    image: redis\n");
  auto ws = open();

  auto s1 = ws->InitThis();
  ASSERT_TRUE(s1) << s1.error().message;
  EXPECT_EQ(s1->Status, "analyzing");
  EXPECT_EQ(s1->Phase, 2);
  EXPECT_EQ(s1->TotalPhases, 3);
  // Counts the five files written above; none has been read for its content yet, hence the zero
  // below.
  EXPECT_EQ(s1->ScannedFiles, 5);
  EXPECT_EQ(s1->AnalyzedFiles, 0);
  ASSERT_TRUE(s1->Discoveries_);
  EXPECT_EQ(s1->Discoveries_->Language, "Go");
  EXPECT_EQ(s1->Discoveries_->Framework, "Gin");  // "plugin.go" contains "gin"
  EXPECT_EQ(s1->Discoveries_->PackageManager, "go mod");
  EXPECT_EQ(s1->Discoveries_->Structure,
            (std::map<std::string, std::string>{{"cmd", "Entrypoints"}, {"internal", "Código privado"}}));

  auto s2 = ws->InitThis();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->Status, "generating");
  EXPECT_EQ(s2->Phase, 3);
  // Of the five scanned files, three are treated as key files and analyzed.
  EXPECT_EQ(s2->AnalyzedFiles, 3);
  EXPECT_EQ(s2->LastFile, "README.md");
  // The count rises with each call that finds a stored state: 1 here, 2 in the third call and 3 in
  // the fourth.
  EXPECT_EQ(s2->ResumedCount, 1);
  EXPECT_EQ(s2->Discoveries_->Database, "PostgreSQL");
  EXPECT_EQ(s2->Discoveries_->Description, "[![badge](x)](y) Um servidor. Rode.");

  auto s3 = ws->InitThis();
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->Status, "done");
  // Taken from the fake clock with the same local formatting, so the comparison with MEMORY.md
  // holds in any time zone.
  std::string date = util::formatLocal(clock->now(), "%Y-%m-%d");
  EXPECT_EQ(d.read(".solvaren/PROJECT.md"),
            "# Projeto\n\n## Descrição\n\n[![badge](x)](y) Um servidor. Rode.\n\n## Stack\n\n"
            "- **Linguagem:** Go\n- **Framework:** Gin\n- **Database:** PostgreSQL\n- **Package Manager:** go mod\n\n"
            "## Estrutura\n\n- `cmd/` - Entrypoints\n- `internal/` - Código privado\n\n"
            "## Convenções\n\n- [Adicione convenções do projeto]\n\n");
  EXPECT_EQ(d.read(".solvaren/RULES.yaml"),
            "# Regras do Projeto\n# Gerado por /init this\n\nproject:\n  name: \"Projeto\"\n  language: \"Go\"\n\n"
            "rules:\n  - Seguir convenções do projeto\n  - Usar go fmt antes de commits\n"
            "  - Documentar funções exportadas\n\nfirewall:\n  deny:\n    - \"rm -rf /\"\n  confirm:\n"
            "    - \"git push\"\n    - \"deploy\"\n");
  EXPECT_EQ(d.read(".solvaren/MEMORY.md"), "# Memória do Projeto\n\nGerado por `/init this` em " + date +
                                               "\n\n## Contexto Inicial\n\n- Projeto em Go com Gin\n"
                                               "- Banco de dados: PostgreSQL\n\n## Decisões\n\n## Referências\n\n");
  EXPECT_EQ(d.read(".solvaren/.todo.md"),
            "# TODO\n\n## Backlog\n\n- [ ] Revisar PROJECT.md gerado\n- [ ] Completar RULES.yaml\n"
            "- [ ] Adicionar convenções do projeto\n\n## Em Progresso\n\n## Concluído\n\n");
  EXPECT_TRUE(d.exists(".solvaren/skills"));
  EXPECT_TRUE(d.exists(".solvaren/hooks"));

  // The generated files load as the project's description and rules.
  ASSERT_TRUE(ws->Load());
  EXPECT_EQ(ws->Project->Name, "Projeto");
  EXPECT_EQ(ws->Rules->Project.Language, "Go");

  // A finished analysis is returned as it is; the raised resume count is not stored.
  std::string saved = d.read(".solvaren/.init-state.json");
  // The stored count is 2 by now. This call returns 3, yet the state file must stay byte for byte
  // the same.
  auto s4 = ws->InitThis();
  ASSERT_TRUE(s4);
  EXPECT_EQ(s4->Status, "done");
  EXPECT_EQ(s4->ResumedCount, 3);
  EXPECT_EQ(d.read(".solvaren/.init-state.json"), saved);

  std::string log = d.read(".solvaren/.init-log.txt");
  // Each expected text begins at the closing bracket, which leaves the part of the log line before
  // it unchecked.
  for (const char* line : {"] Phase 1: Scan started\n", "] Found 5 files\n", "] Detected: Go, Gin, go mod\n",
                           "] Resuming from phase 2, status: analyzing\n", "] Analyzed 3 key files\n",
                           "] Init this completed successfully\n", "] Resuming from phase 3, status: done\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(InitThisFixture, StateFileFormat) {
  auto ws = open();
  ASSERT_TRUE(ws->InitThis());
  // The ordered parser keeps keys as they stand in the file, so the check below pins their order
  // as well as their names.
  auto j = util::parseOrderedJson(d.read(".solvaren/.init-state.json"));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  // A run without a failure writes no entry for the error.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "phase", "total_phases", "started_at", "updated_at",
                                            "scanned_files", "analyzed_files", "last_file", "resumed_count",
                                            "discoveries"}));
  // Empty findings are written out in full instead of being left out, and a folder with no source
  // files has the language "Unknown".
  EXPECT_EQ((*j)["discoveries"].dump(),
            R"({"language":"Unknown","framework":"","database":"","package_manager":"","structure":{},)"
            R"("dependencies":[],"conventions":[],"description":""})");
  EXPECT_EQ(d.mode(".solvaren/.init-state.json"), 0644u);
}

TEST_F(InitThisFixture, CorruptOrWrongTypedStateStartsAfresh) {
  // One text that is not JSON, one with a number for the status and one with an unreadable start
  // time. Each is discarded without an error, and the resume count of 0 shows that nothing of it
  // was kept.
  for (const char* bad : {"{ not json", R"({"status": 3})", R"({"status":"generating","started_at":"yesterday"})"}) {
    d.write(".solvaren/.init-state.json", bad);
    auto s = open()->InitThis();
    ASSERT_TRUE(s) << bad;
    EXPECT_EQ(s->Status, "analyzing") << bad;
    EXPECT_EQ(s->ResumedCount, 0) << bad;
  }
  // A state without findings gets an empty record to fill.
  d.write(".solvaren/.init-state.json", R"({"status":"analyzing","phase":2})");
  // The stored text has no counters either; a missing resume count is taken as 0 and becomes 1.
  // The stored status alone decides that analysis comes next.
  auto s = open()->InitThis();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status, "generating");
  EXPECT_EQ(s->ResumedCount, 1);
}

TEST_F(InitThisFixture, StatusAndReset) {
  auto ws = open();
  EXPECT_FALSE(ws->InitThisStatus());
  ASSERT_TRUE(ws->InitThis());
  // Reading the status runs no step: another InitThis call here would have moved on to
  // "generating".
  auto st = ws->InitThisStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "analyzing");
  ASSERT_TRUE(ws->InitThisReset());
  EXPECT_FALSE(d.exists(".solvaren/.init-state.json"));
  EXPECT_FALSE(d.exists(".solvaren/.init-log.txt"));
  EXPECT_TRUE(ws->InitThisReset());  // nothing left to remove: still fine
}

// A failure while generating is reported inside the returned state, not as an error of the call.
// The state is saved with it, which is how the following call knows to begin again with a scan and
// an empty Error.
TEST_F(InitThisFixture, AFailedGenerateIsRecordedAndTheNextCallScansAgain) {
  d.write("README.md", "Olá\n");
  auto ws = open();
  ASSERT_TRUE(ws->InitThis());
  ASSERT_TRUE(ws->InitThis());
  d.mkdir(".solvaren/PROJECT.md/x");  // a folder where the file must go
  auto failed = ws->InitThis();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "error");
  EXPECT_FALSE(failed->Error.empty());
  auto again = ws->InitThis();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "analyzing");
  EXPECT_EQ(again->Error, "");
  auto analyzed = ws->InitThis();
  // README.md is the one key file here and is analyzed once in each run, so 1 + 1 gives 2.
  EXPECT_EQ(analyzed->AnalyzedFiles, 2);  // the counter keeps growing across runs
}

TEST_F(InitThisFixture, ASaveFailureIsTheCallsError) {
  // With a folder in place of the state file, the outcome cannot be stored at all, so the call
  // itself has to return the error.
  d.mkdir(".solvaren/.init-state.json/x");
  auto s = open()->InitThis();
  EXPECT_FALSE(s);
}

TEST(InitThisScan, RootNamedLikeASkippedFolderListsNothing) {
  ScratchDir d;
  d.write("build/main.go", "");
  d.write("build/go.mod", "");
  // Skipped names apply to the root folder's own name too. Neither file is listed, and since the
  // detectors work from that list, they find nothing.
  auto ws = *New(d / "build");
  auto s = ws->InitThis();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ScannedFiles, 0);
  EXPECT_EQ(s->Discoveries_->Language, "Unknown");
  EXPECT_EQ(s->Discoveries_->PackageManager, "");
  EXPECT_TRUE(s->Discoveries_->Structure.empty());
}

TEST(InitThisScan, FilesAboveOneMebibyteAreLeftOut) {
  ScratchDir d;
  // The limit is inclusive: 1,048,576 bytes still count and one byte more does not. With
  // node_modules skipped as well, one file is left.
  d.write("a.bin", std::string(1 << 20, 'x'));
  d.write("b.bin", std::string((1 << 20) + 1, 'x'));
  d.write("node_modules/c.js", "");
  EXPECT_EQ((*New(d.path))->InitThis()->ScannedFiles, 1);
}

TEST(InitThisDetect, LanguagePackageManagerFrameworkStructure) {
  // The language with the most files wins. Case is ignored, so b.PY makes it two Python files
  // against one Go file, and README has no extension to count.
  EXPECT_EQ(detectLanguage({"a.py", "b.PY", "c.go", "README"}), "Python");
  EXPECT_EQ(detectLanguage({"x.txt"}), "Unknown");
  // Every counted extension alone names its language, in any case of letters; two .cxx files
  // outweigh one Python file.
  const std::pair<const char*, const char*> languages[] = {
      {".go", "Go"},     {".py", "Python"}, {".js", "JavaScript"}, {".jsx", "JavaScript"}, {".ts", "TypeScript"},
      {".tsx", "TypeScript"}, {".java", "Java"}, {".rs", "Rust"}, {".rb", "Ruby"}, {".php", "PHP"},
      {".c", "C"},       {".cpp", "C++"},   {".cc", "C++"},         {".cxx", "C++"},         {".cs", "C#"},
  };
  for (const auto& [ext, lang] : languages) {
    EXPECT_EQ(detectLanguage({std::string("src/x") + ext}), lang) << ext;
    EXPECT_EQ(detectLanguage({std::string("src/x") + util::toUpper(ext)}), lang) << ext;
  }
  EXPECT_EQ(detectLanguage({"a.cxx", "b.CXX", "c.py"}), "C++");
  // Just the last extension is looked at, so .cxx.bak is no C++ file, and .hpp is not among the
  // counted ones.
  EXPECT_EQ(detectLanguage({"a.cxx.bak", "h.hpp"}), "Unknown");
  // The first listed manifest decides, at any depth.
  EXPECT_EQ(detectPackageManager({"a/package.json", "go.mod"}), "npm/yarn");
  EXPECT_EQ(detectPackageManager({"x.txt"}), "");
  EXPECT_EQ(detectFramework({"main.go", "echo/x.go"}, "Go"), "");  // no go.mod
  // A Go framework needs go.mod in the list first. Both names match here, and Echo is tried before
  // Gin.
  EXPECT_EQ(detectFramework({"go.mod", "echo/x.go", "gin.go"}, "Go"), "Echo");
  // When several marker files are present the order of the checks decides: manage.py comes before
  // app.py, and angular.json before the Vite configuration below.
  EXPECT_EQ(detectFramework({"manage.py", "app.py"}, "Python"), "Django");
  EXPECT_EQ(detectFramework({"src/wsgi.py"}, "Python"), "Flask");
  EXPECT_EQ(detectFramework({"vite.config.ts", "angular.json"}, "TypeScript"), "Angular");
  EXPECT_EQ(detectFramework({"Rakefile"}, "Ruby"), "Rails");
  EXPECT_EQ(detectFramework({"artisan"}, "PHP"), "Laravel");
  EXPECT_EQ(detectFramework({"pom.xml"}, "Java"), "Spring");
  // Folder names are matched without regard to case but keep their spelling as keys. Unknown
  // folders such as misc and files in the root get no entry.
  EXPECT_EQ(mapStructure({"Src/a.c", "docs/x.md", "misc/y", "top.txt"}),
            (std::map<std::string, std::string>{{"Src", "Source code"}, {"docs", "Documentação"}}));
}

TEST(InitThisAnalyze, KeyFileRules) {
  // One record passes through all these calls, so each expectation depends on the calls before it;
  // moving a line changes what the next ones start from.
  Discoveries d;
  analyzeFile("docker-compose.yml", "image: REDIS\n", d);
  EXPECT_EQ(d.Database, "Redis");
  // PostgreSQL replaces the Redis found earlier, even though redis stands first in this text.
  analyzeFile("docker-compose.yaml", "redis\npostgres\n", d);
  EXPECT_EQ(d.Database, "PostgreSQL");
  analyzeFile("docker-compose.yml", "redis only", d);
  EXPECT_EQ(d.Database, "PostgreSQL");  // redis fills only an empty database
  // Unlike redis in a compose file, a match in an environment sample overwrites a database that is
  // already set.
  analyzeFile(".env.example", "DB=mysql://", d);
  EXPECT_EQ(d.Database, "MySQL");
  analyzeFile(".env.sample", "PG_HOST=x", d);
  EXPECT_EQ(d.Database, "PostgreSQL");
  analyzeFile("README.md", "# Only headings\n\n", d);
  EXPECT_EQ(d.Description, "");
  // The file name matches in lower case too. Lines are trimmed before they are joined, and the
  // fourth is not used.
  analyzeFile("readme.md", "a\n b \nc\nd\n", d);
  EXPECT_EQ(d.Description, "a b c");
}

TEST(InitThisGenerate, UnknownLanguageLeavesOutLanguageLines) {
  Discoveries d;
  // "Unknown" is handled like a missing language in all three generators. The empty Stack section
  // leaves one extra blank line, which the exact comparison includes.
  d.Language = "Unknown";
  EXPECT_EQ(generateProjectMD(d),
            "# Projeto\n\n## Descrição\n\n[Gerado por /init this - edite conforme necessário]\n\n## Stack\n\n\n"
            "## Convenções\n\n- [Adicione convenções do projeto]\n\n");
  EXPECT_EQ(generateRulesYAML(d),
            "# Regras do Projeto\n# Gerado por /init this\n\nproject:\n  name: \"Projeto\"\n\n"
            "rules:\n  - Seguir convenções do projeto\n\nfirewall:\n  deny:\n    - \"rm -rf /\"\n  confirm:\n"
            "    - \"git push\"\n    - \"deploy\"\n");
  EXPECT_EQ(generateMemoryMD(d, "2025-03-07"),
            "# Memória do Projeto\n\nGerado por `/init this` em 2025-03-07\n\n## Contexto Inicial\n\n\n"
            "## Decisões\n\n## Referências\n\n");
  // A known language adds its own rules to the general one, as "Usar go fmt" does for Go.
  d.Language = "TypeScript";
  EXPECT_NE(generateRulesYAML(d).find("  - Usar ESLint/Prettier\n  - Preferir const sobre let\n"), std::string::npos);
  d.Language = "Python";
  EXPECT_NE(generateRulesYAML(d).find("  - Usar black/ruff para formatação\n  - Seguir PEP 8\n"), std::string::npos);
}

}  // namespace
}  // namespace solvaren::workspace
