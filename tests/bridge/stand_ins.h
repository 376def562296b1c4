// Stand-ins for page methods the App of this build does not offer: the settings methods the
// settings dialog calls, answered from the desktop store in the bridge's HOME (so what the page
// changes reaches the same files). A method the
// App offers is never replaced. Every call of the App's methods (its own and the stand-ins) is
// recorded for Test.Calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window/window_host.h"
#include "util/json.h"

namespace solvaren::bridge {

class StandIns {
 public:
  // script: an object of scripted answers (no stand-in reads one now; the skill catalogue, its
  // installs and the key save are the App's own methods).
  explicit StandIns(util::Json script);

  // Adds the stand-ins missing from the "App" object and wraps every App method with the
  // recorder.
  void install(std::vector<platform::BoundObject>& objects);
  // [{method, args}] in call order.
  util::Json calls();
  // The names of the methods answered by a stand-in.
  util::Json names();

 private:
  struct State;
  std::shared_ptr<State> st;
};

}  // namespace solvaren::bridge
