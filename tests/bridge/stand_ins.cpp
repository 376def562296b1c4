#include "stand_ins.h"

#include <algorithm>
#include <functional>
#include <set>

#include "desktop/store.h"

namespace solvaren::bridge {

using platform::BoundMethod;
using platform::CallResult;

struct StandIns::State {
  util::Json script;
  std::shared_ptr<desktop::Store> store = desktop::NewStore();
  std::mutex mu;  // guards model and record
  // GetCurrentModel answers from here and not from the store, so a new State starts with this name
  // whatever model was saved earlier.
  std::string model = "kordexis";
  util::Json record = util::Json::array();
  // Also read and written under mu, by names and install.
  std::vector<std::string> standing;  // the names answered by a stand-in
};

namespace {

// A missing or non-string argument becomes an empty string, so handlers need no checks of their
// own: for ["a", 5], index 0 gives "a" and index 1 gives "".
std::string str(const util::Json& args, size_t i) {
  return args.is_array() && args.size() > i && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

util::Json list(const std::vector<std::string>& v) { return util::Json(v); }

util::Json builtinSkills() {
  return util::Json::array({
      {{"name", "ppt-auto"}, {"description", "Generate presentations from 300+ templates"}, {"location", "core"},
       {"category", "generation"}, {"installed", true}},
      {{"name", "strategy"}, {"description", "Strategic analysis using consulting frameworks"}, {"location", "core"},
       {"category", "analysis"}, {"installed", true}},
  });
}

// A call answers with JSON text, so done(nullptr) sends the page the word null.
CallResult done(const util::Json& j) { return util::dumpJson(j); }

}  // namespace

StandIns::StandIns(util::Json script) : st(std::make_shared<State>()) {
  // Anything but an object, null included, becomes an empty object.
  st->script = script.is_object() ? std::move(script) : util::Json::object();
}

util::Json StandIns::names() {
  std::lock_guard lk(st->mu);
  return util::Json(st->standing);
}

util::Json StandIns::calls() {
  std::lock_guard lk(st->mu);
  return st->record;
}

// Meant to run once per list: a second run would wrap the wrappers and record each call twice.
// Without an "App" object nothing changes.
void StandIns::install(std::vector<platform::BoundObject>& objects) {
  auto app = std::find_if(objects.begin(), objects.end(), [](const auto& o) { return o.name == "App"; });
  if (app == objects.end()) return;
  auto s = st;
  using Fn = std::function<CallResult(const util::Json&)>;
  std::vector<std::pair<std::string, Fn>> standIns = {
      {"GetUserInfo",
       [s](const util::Json&) -> CallResult {
         auto u = s->store->LoadUserInfo();
         desktop::UserInfo info = u ? *u : desktop::UserInfo{};
         return done({{"name", info.Name}, {"organization", info.Organization}, {"role", info.Role}});
       }},
      {"SaveUserInfo",
       [s](const util::Json& a) -> CallResult {
         if (auto r = s->store->SaveUserInfo({str(a, 0), str(a, 1), str(a, 2)}); !r) return util::fail(r.error());
         return done(nullptr);
       }},
      {"GetAvailableModels",
       [](const util::Json&) -> CallResult {
         return done(util::Json::array({
             {{"key", "kordexis"}, {"display_name", "[K]ordexis"}, {"provider", "kordexis"}},
             {{"key", "kordexis-r1"}, {"display_name", "[K]ordexis R1"}, {"provider", "kordexis"}},
             {{"key", "kordexis-code"}, {"display_name", "[K]ordexis Code"}, {"provider", "kordexis"}},
         }));
       }},
      {"GetCurrentModel",
       [s](const util::Json&) -> CallResult {
         std::lock_guard lk(s->mu);
         return done(s->model);
       }},
      {"SetCurrentModel",
       [s](const util::Json& a) -> CallResult {
         std::string key = str(a, 0);
         {
           // The lock ends before the store is updated, so writing the state does not hold up the
           // recorder, which needs the same mutex for every App call.
           std::lock_guard lk(s->mu);
           s->model = key;
         }
         (void)s->store->UpdateUIState([&](desktop::UIState& u) { u.SelectedModel = key; });
         return done(nullptr);
       }},
      {"GetShowHiddenFiles",
       [s](const util::Json&) -> CallResult {
         auto u = s->store->LoadUIState();
         return done(u && u->ShowHiddenFiles);
       }},
      {"SetShowHiddenFiles",
       [s](const util::Json& a) -> CallResult {
         // Only a real boolean true turns this on; the text "true" or a missing argument counts as
         // false.
         bool on = a.is_array() && !a.empty() && a[0].is_boolean() && a[0].get<bool>();
         (void)s->store->UpdateUIState([&](desktop::UIState& u) { u.ShowHiddenFiles = on; });
         return done(nullptr);
       }},
      {"GetDisabledPlugins",
       [s](const util::Json&) -> CallResult {
         auto l = s->store->LoadDisabledPlugins();
         return done(l ? list(*l) : util::Json(nullptr));
       }},
      {"SetDisabledPlugins",
       [s](const util::Json& a) -> CallResult {
         std::vector<std::string> ids;
         // Entries that are not strings are skipped, and an argument that is not a list saves an
         // empty one.
         if (a.is_array() && !a.empty() && a[0].is_array())
           for (const auto& x : a[0])
             if (x.is_string()) ids.push_back(x.get<std::string>());
         if (auto r = s->store->SaveDisabledPlugins(ids); !r) return util::fail(r.error());
         return done(nullptr);
       }},
      {"IsPluginEnabled", [s](const util::Json& a) -> CallResult { return done(s->store->IsPluginEnabled(str(a, 0))); }},
      {"GetDisabledSkills",
       [s](const util::Json&) -> CallResult {
         auto l = s->store->LoadDisabledSkills();
         return done(l ? list(*l) : util::Json(nullptr));
       }},
      {"LoadSkills", [](const util::Json&) -> CallResult { return done(builtinSkills()); }},
  };
  for (auto& [name, fn] : standIns) {
    bool offered = std::any_of(app->methods.begin(), app->methods.end(), [&](const auto& m) { return m.name == name; });
    if (offered) continue;
    app->methods.push_back(BoundMethod{name, fn});
    std::lock_guard lk(s->mu);
    s->standing.push_back(name);
  }
  for (auto& m : app->methods) {
    // The captures are copied before the assignment, so inner is the earlier function and not the
    // wrapper itself.
    m.call = [s, name = m.name, inner = m.call](const util::Json& args) {
      {
        // The lock must end before inner runs: GetCurrentModel takes the same mutex and would
        // deadlock. Recording first also keeps calls that fail.
        std::lock_guard lk(s->mu);
        s->record.push_back({{"method", name}, {"args", args}});
      }
      return inner(args);
    };
  }
}

}  // namespace solvaren::bridge
