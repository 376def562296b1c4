#include "i18n/i18n.h"

#include <mutex>
#include <shared_mutex>

#include "util/files.h"
#include "util/json.h"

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

std::string languageFile() { return util::joinPath(util::solvarenDir(), "language.json"); }

// Replaces language.json; the folder is not created and every failure is ignored.
void saveLanguage(const Language& code) {
  util::Json j = util::Json::object();
  j["language"] = code;
  (void)util::atomicWrite(languageFile(), util::dumpJson(j), util::kSecretFileMode);
}

void setLanguageLocked(State& s, const Language& code) {
  std::unique_lock lk(s.mu);
  s.code = code;
  s.table = std::make_shared<const Translations>(code == "pt" ? getPortuguese() : getEnglish());
  saveLanguage(code);
}

}  // namespace

void loadSavedLanguage() {
  auto data = util::readFile(languageFile());
  if (!data) return;
  auto j = util::parseJson(*data);
  if (!j) return;
  auto code = util::jsonString(*j, "language");
  if (!code || code->empty()) return;
  setLanguageLocked(rawState(), *code);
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

void SetLanguage(const Language& code) { setLanguageLocked(state(), code); }

}  // namespace solvaren::i18n
