/*
 * Checks the text tables, and how the chosen language is switched, saved and restored. The table
 * tests look keys up in both tables directly, while the fixture tests go through SetLanguage,
 * loadSavedLanguage and T() and then inspect the file in a scratch home. The current language
 * belongs to the process, not to a test, so tests that need a known start call SetLanguage first.
 * The later tests put broken content, links and a FIFO in the file's place, where the rule is that
 * the choice still holds in memory and whatever stands at the path is not replaced.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "support/fifo_rescue.h"
#include "support/scratch.h"
#include "util/log.h"
#include "util/files.h"

namespace solvaren::i18n {
namespace {

// Gives each test its own home, so a file saved by one is not found by the next. The language held
// in memory is not reset between tests.
class I18nTest : public ::testing::Test {
 protected:
  // Saving does not create this folder, so without this step SetLanguage would switch the texts
  // and leave no file to check.
  void SetUp() override { std::filesystem::create_directories(dir()); }
  std::string dir() const { return home + "/.solvaren"; }
  std::string file() const { return dir() + "/language.json"; }
  testing::ScratchHome scratch;
  // Members are initialised in the order they are declared, so this must stay below scratch, whose
  // path it copies.
  const std::string home = scratch.dir.path;
};

// One key with its expected text in each table. The pointers refer to string literals, which live
// as long as the program.
struct Row {
  const char* key;
  const char* en;
  const char* pt;
};

// The texts the program reads, in both tables.
const std::vector<Row> kReadTexts = {
    {"task_created", "Task created (id=%s): %s", "Tarefa criada (id=%s): %s"},
    {"task_updated", "Task %s updated to %s", "Tarefa %s atualizada para %s"},
    {"task_deleted", "Task %s removed", "Tarefa %s removida"},
    {"unknown_task_action", "unknown action: %s (use create/update/delete/clear/list)",
     "ação desconhecida: %s (use create/update/delete/clear/list)"},
    {"language_changed", "Language changed to: %s", "Idioma alterado para: %s"},
    {"available_langs", "Available: en (English), pt (Portuguese)", "Disponível: en (English), pt (Português)"},
    {"language_usage", "Usage: /lang [en|pt]", "Uso: /lang [en|pt]"},
    {"sync_title", "SYNC MEMORY → CLOUD", "SYNC MEMÓRIA → CLOUD"},
    {"sync_sending", "Sending to cloud...", "Enviando para cloud..."},
    {"sync_success", "Memory synced successfully!", "Memória sincronizada com sucesso!"},
    {"sync_unavailable", "Sync is not available: memory stays on this machine.",
     "Sincronização indisponível: a memória fica nesta máquina."},
    {"keyboard_shortcuts", "Keyboard Shortcuts (Ctrl+):", "Atalhos de Teclado (Ctrl+):"},
    {"quick_shortcuts", "Quick shortcuts (type + Enter):", "Atalhos rápidos (digitar + Enter):"},
    {"commands", "Commands (/):", "Comandos (/):"},
    {"projects", "Projects:", "Projetos:"},
    {"security", "Security:", "Segurança:"},
    {"model_brain", "Model", "Modelo"},
    {"level_grade", "Level", "Nível"},
    {"autonomy_judge", "Autonomy", "Autonomia"},
    {"verbose_info", "Verbose", "Verbose"},
    {"find_search", "Search", "Buscar"},
    {"project_list", "/project list          - List projects", "/project list          - Listar projetos"},
    {"project_new", "/project new <name>    - Create project", "/project new <nome>    - Criar projeto"},
    {"sync_cloud", "/sync                  - Sync memory to cloud", "/sync                  - Sincronizar com cloud"},
};

TEST(TablesTest, ReadTextsAreExact) {
  Translations en = getEnglish(), pt = getPortuguese();
  for (const auto& r : kReadTexts) {
    SCOPED_TRACE(r.key);
    // Text gives an optional, so a missing key compares unequal to the expected text and fails
    // here without being dereferenced.
    EXPECT_EQ(Text(en, r.key), r.en);
    EXPECT_EQ(Text(pt, r.key), r.pt);
  }
  // The same texts read as struct fields, one from the nested TUI part and one from the top level.
  // The loop above found both by bare key, so a bare key reaches either part.
  EXPECT_EQ(en.TUI.TaskDeleted, "Task %s removed");
  EXPECT_EQ(pt.KeyboardShortcuts, "Atalhos de Teclado (Ctrl+):");
}

// Checks only that a text exists and is not empty, for many more keys than the exact test covers.
// The list is kept by hand: a new key is not checked until it is added here.
TEST(TablesTest, EveryKeyIsFilledInBothTables) {
  const std::vector<std::string> keys = {
      "welcome_title", "welcome_subtitle", "shortcuts_hint", "tools_loaded", "audit_active", "governor_active",
      "memory_loaded", "kill_switch_active", "simplified_input", "project_detected", "goodbye", "allow_execution",
      "auto_approved", "keyboard_shortcuts", "quick_shortcuts", "commands", "projects", "security", "model_brain",
      "level_grade", "autonomy_judge", "thinking_mode", "verbose_info", "full_status", "find_search", "project_list",
      "project_new", "project_switch", "project_delete", "project_info", "project_pref", "sync_cloud",
      "projects_title", "current_project", "global_scope", "global_memory_path", "project_created",
      "project_activated", "project_deleted", "project_not_found", "project_overrides_global", "use_project_list",
      "using_global_memory", "no_preferences_set", "project_preferences", "effective_preferences",
      "preference_saved", "project_system_not_init", "sync_title", "sync_sending", "sync_success",
      "memory_not_init", "status_title", "current_model", "current_level", "current_autonomy", "tokens_used",
      "verbose_level", "best_reasoning", "balanced", "code_focused", "level_default", "level_routine",
      "level_architecture", "level_platform", "auto_low", "auto_medium", "auto_high", "think_quiet",
      "think_compact", "think_verbose", "verbose_off", "verbose_normal", "verbose_debug", "select_model",
      "select_level", "select_autonomy", "select_thinking", "select_verbose", "select_orchestrator",
      "press_to_select", "cancelled", "changed_to", "memory_title", "memory_hot", "memory_warm", "memory_cold",
      "memory_exchange", "session_cleared", "language_changed", "language_usage", "available_langs",
      // tui
      "initializing", "pasting", "pending_one", "pending_many", "mode_execute", "mode_plan", "mode_ask",
      "esc_interrupt", "enter_send", "input_hint", "help_text", "menu_nav", "approval_title", "approval_tool",
      "approval_action", "approval_risk", "approval_yes", "approval_no", "approval_esc", "plan_title",
      "plan_message", "plan_approve", "plan_edit", "plan_cancel", "plan_approved", "plan_cancelled",
      "plan_feedback", "tasks_title", "tasks_more", "unknown_cmd", "use_help", "no_workspace", "no_skills",
      "plan_activated", "exec_activated", "ask_activated", "cmd_help", "cmd_model", "cmd_level", "cmd_autonomy",
      "cmd_verbose", "cmd_thinking", "cmd_plan", "cmd_exec", "cmd_ask", "cmd_clear", "cmd_status", "cmd_version",
      "cmd_project", "cmd_skills", "cmd_init", "cmd_quit", "cmd_lang", "cmd_feedback", "cmd_iterate",
      "error_prefix", "stream_error", "version_unknown", "pasted_text", "approved_tool", "denied_tool",
      "task_created", "task_updated", "task_deleted", "unknown_task_action", "tool_failures", "safety_limit",
      "plan_system_approved", "plan_feedback_hint"};
  Translations en = getEnglish(), pt = getPortuguese();
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    auto e = Text(en, k), p = Text(pt, k);
    // Stops the test at the first missing key, because the lines below dereference both optionals.
    // Keys after it in the list are then not checked in that run.
    ASSERT_TRUE(e && p);
    EXPECT_FALSE(e->empty());
    EXPECT_FALSE(p->empty());
  }
  // The "tui." prefix limits the lookup to the TUI part. The key "goodbye" is found without the
  // prefix in the loop above, yet gives nothing with it.
  EXPECT_EQ(Text(en, "tui.task_created"), "Task created (id=%s): %s");
  EXPECT_EQ(Text(en, "tui.goodbye"), std::nullopt);  // not a key of the TUI part
  EXPECT_EQ(Text(en, "no_such_key"), std::nullopt);
}

// Permission bits of the file at path, or 0 when it cannot be examined, which no caller here
// expects. stat follows symbolic links, so for a link the answer is about its target.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST_F(I18nTest, SetLanguageSwitchesTablesAndSavesCompact) {
  SetLanguage("pt");
  EXPECT_EQ(GetLanguage(), "pt");
  EXPECT_EQ(T()->TUI.TaskDeleted, "Tarefa %s removida");
  EXPECT_EQ(*util::readFile(file()), "{\"language\":\"pt\"}");
  EXPECT_EQ(modeOf(file()), 0600u);

  // Stands for a caller still using the Portuguese table when the language is switched under it.
  auto held = T();
  SetLanguage("en");
  EXPECT_EQ(T()->TUI.TaskDeleted, "Task %s removed");
  EXPECT_EQ(held->TUI.TaskDeleted, "Tarefa %s removida");  // a handed-out table never changes
  EXPECT_EQ(*util::readFile(file()), "{\"language\":\"en\"}");
}

TEST_F(I18nTest, OtherCodesKeepTheCodeWithEnglishTexts) {
  SetLanguage("fr");
  EXPECT_EQ(GetLanguage(), "fr");
  // With no table for "fr" the texts fall back to English, but the code itself is kept and saved
  // as given, so a code being accepted does not mean that a translation exists.
  EXPECT_EQ(T()->Goodbye, getEnglish().Goodbye);
  EXPECT_EQ(*util::readFile(file()), "{\"language\":\"fr\"}");
  SetLanguage("PT");  // only exactly "pt" selects Portuguese
  EXPECT_EQ(T()->Goodbye, getEnglish().Goodbye);
}

TEST_F(I18nTest, MissingFolderSwitchesTextsWithoutCreatingAFile) {
  // Removes what SetUp made. The switch must still work in memory, and the failed save must not
  // bring the folder back.
  std::filesystem::remove_all(dir());
  SetLanguage("pt");
  EXPECT_EQ(T()->Projects, "Projetos:");
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(I18nTest, SavedChoiceIsRestoredAndWrittenBack) {
  // Fixes the starting language, so that "pt" below can only have come from the file.
  SetLanguage("en");
  // Written with a space, a final newline and mode 0644, all unlike what a save produces. The
  // compact text and mode 0600 found afterwards therefore prove that loading wrote the file again.
  ASSERT_TRUE(util::atomicWrite(file(), "{\"language\": \"pt\"}\n", 0644).has_value());
  loadSavedLanguage();
  EXPECT_EQ(GetLanguage(), "pt");
  EXPECT_EQ(T()->Projects, "Projetos:");
  EXPECT_EQ(*util::readFile(file()), "{\"language\":\"pt\"}");
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(I18nTest, NoSavedFileKeepsTheLanguageAndWritesNothing) {
  loadSavedLanguage();
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The first load ran with whatever language was current, so only the absence of a file could be
  // checked. This sets a known language, and the file it saves is removed again before the second
  // load.
  SetLanguage("en");
  std::filesystem::remove(file());
  loadSavedLanguage();
  EXPECT_EQ(GetLanguage(), "en");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(I18nTest, BadSavedFilesAreIgnored) {
  SetLanguage("en");
  // Valid JSON whose value lies 100,000 arrays deep. A parser that recurses once per level could
  // run out of stack on it, so it has to be turned down without a crash.
  const std::string deep = "{\"language\":" + std::string(100'000, '[') + "\"pt\"" + std::string(100'000, ']') + "}";
  // In order: no JSON at all, an empty code, another member name, a number for the code, an array
  // at the top, and the deep nesting. None may change the language, so "en" set once above serves
  // every round.
  for (const std::string& bad : {std::string("not json"), std::string("{\"language\": \"\"}"), std::string("{\"lang\": \"pt\"}"),
                                 std::string("{\"language\": 3}"), std::string("[\"pt\"]"), deep}) {
    // Shortened because the deep case is over 200,000 characters long.
    SCOPED_TRACE(bad.substr(0, 40));
    ASSERT_TRUE(util::atomicWrite(file(), bad).has_value());
    loadSavedLanguage();
    EXPECT_EQ(GetLanguage(), "en");
    // A successful load writes the file back, so unchanged bytes show that a rejected one stops
    // before saving.
    EXPECT_EQ(*util::readFile(file()), bad);  // left as it was
  }
}

TEST_F(I18nTest, InvalidUtf8CodeIsSavedAsValidJson) {
  // The hex escape ends at "t", which is no hex digit, so this is three bytes: p, 0xFF, t. Memory
  // keeps them as they are, while the file gets U+FFFD (EF BF BD) for the bad byte, since JSON
  // text must be valid UTF-8.
  SetLanguage("p\xfft");
  EXPECT_EQ(GetLanguage(), "p\xfft");
  EXPECT_EQ(*util::readFile(file()), "{\"language\":\"p\xEF\xBF\xBDt\"}");
}

TEST_F(I18nTest, ALinkedLanguageFileIsWrittenThroughItsLink) {
  T();  // the start-up load has run (with no file yet)
  scratch.dir.write("dotfiles/language.json", "{\"language\":\"pt\"}");
  std::filesystem::create_symlink(home + "/dotfiles/language.json", file());
  loadSavedLanguage();  // restores "pt" and writes it back
  EXPECT_EQ(GetLanguage(), "pt");
  // is_symlink looks at the link itself. A save that renamed a new file over this path would leave
  // a regular file here and the target unchanged, so both the write-back and the later switch are
  // checked.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  SetLanguage("en");
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(scratch.dir.read("dotfiles/language.json"), "{\"language\":\"en\"}");
  EXPECT_EQ(modeOf(home + "/dotfiles/language.json"), 0600u);
}

TEST_F(I18nTest, ADanglingLinkIsReportedAndNeverReplaced) {
  const std::string target = home + "/dotfiles/language.json";
  std::filesystem::create_symlink(target, file());
  // Must exist before the calls whose messages it is to collect: the load gives the "ignored" line
  // and the switch the "not saved" line.
  util::LogCapture logs;
  loadSavedLanguage();
  SetLanguage("pt");
  EXPECT_EQ(T()->Projects, "Projetos:");  // the choice holds for this run
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  // Saving must not create the missing target through the link either.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(logs.contains("[i18n] saved language ignored: " + file() + ": symbolic link to missing " + target))
      << logs.text();
  EXPECT_TRUE(logs.contains("[i18n] language not saved: " + file() + ": symbolic link to missing " + target))
      << logs.text();
}

// A FIFO at the path would hold the first caller of the table, and every caller after it.
TEST_F(I18nTest, AFifoIsNeitherWaitedOnNorReplaced) {
  // Opening a FIFO normally blocks until the other end is opened too, and nothing in this test
  // opens it, so a plain open would hang.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  testing::FifoRescue rescue(file());
  util::LogCapture logs;
  SetLanguage("en");
  loadSavedLanguage();
  // Asked after both a switch and a load, since either one could have blocked on the path.
  EXPECT_FALSE(rescue.rescued()) << "loading blocked on the FIFO";
  EXPECT_EQ(GetLanguage(), "en");
  SetLanguage("pt");
  // Replacing the path by rename would have succeeded and turned the FIFO into a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(file()));
  EXPECT_TRUE(logs.contains("[i18n] saved language ignored: read " + file() + ": not a regular file")) << logs.text();
  EXPECT_TRUE(logs.contains("[i18n] language not saved: " + file() + ": not a regular file")) << logs.text();
}

}  // namespace
}  // namespace solvaren::i18n
