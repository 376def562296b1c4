#include "i18n/i18n.h"

#include <mutex>
#include <shared_mutex>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"

namespace solvaren::i18n {

namespace {

struct State {
  std::shared_mutex mu;
  Language code = "en";
  std::shared_ptr<const Translations> table = std::make_shared<const Translations>(getEnglish());
};

State& rawState() {
  static State s;
  return s;
}

// The state, with the saved choice restored once before its first use.
State& state() {
  static std::once_flag once;
  std::call_once(once, [] { loadSavedLanguage(); });
  return rawState();
}

// "" when the home folder is unknown: then nothing is read or written.
std::string languageFile() {
  std::string home = util::homeDir();
  return home.empty() ? "" : util::joinPath(home, ".solvaren", "language.json");
}

// Replaces language.json; the folder is not created. A link to the user's own file is written
// through; a dangling link, a FIFO or anything else that is not a regular file is left as it is.
// A failure is logged and returned.
util::Status saveLanguage(const Language& code) {
  std::string path = languageFile();
  if (path.empty()) return util::ok();
  auto target = util::settingsWriteTarget(path);
  util::Status saved = util::ok();
  if (!target) {
    saved = util::fail(target.error());
  } else {
    util::Json j = util::Json::object();
    j["language"] = code;
    saved = util::atomicWrite(*target, util::dumpJson(j), util::kSecretFileMode);
  }
  if (!saved) {
    util::logf("[i18n] language not saved: {}", saved.error().message);
    return util::fail(util::wrap("language not saved", saved.error()));
  }
  return util::ok();
}

void setLanguageLocked(State& s, const Language& code) {
  std::unique_lock lk(s.mu);
  s.code = code;
  s.table = std::make_shared<const Translations>(code == "pt" ? getPortuguese() : getEnglish());
}

}  // namespace

void loadSavedLanguage() {
  std::string path = languageFile();
  if (path.empty()) return;
  // Never blocks: the first caller of the table waits here, and every later one behind it.
  auto data = util::readRegularFile(path);
  if (!data) {
    if (!data.error().is(util::ErrorCode::NotFound)) {
      util::logf("[i18n] saved language ignored: {}", data.error().message);
    } else if (auto target = util::settingsWriteTarget(path); !target) {
      util::logf("[i18n] saved language ignored: {}", target.error().message);
    }
    return;
  }
  auto j = util::parseJson(*data);
  if (!j) return;
  auto code = util::jsonString(*j, "language");
  if (!code || code->empty()) return;
  setLanguageLocked(rawState(), *code);
  // Written back in its own form and mode (0600); a failure is logged and the choice read stays.
  util::ignoreResult(saveLanguage(*code), "logged by the save; the choice read stays in effect");
}

std::shared_ptr<const Translations> T() {
  State& s = state();
  std::shared_lock lk(s.mu);
  return s.table;
}

Language GetLanguage() {
  State& s = state();
  std::shared_lock lk(s.mu);
  return s.code;
}

void SetLanguage(const Language& code, util::Status* saved) {
  State& s = state();
  setLanguageLocked(s, code);
  util::Status st = saveLanguage(code);
  if (saved) *saved = std::move(st);
}

}  // namespace solvaren::i18n
