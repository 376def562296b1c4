// What the console tests script the loopback gateway to answer, and what they read back from it.
#pragma once

#include <string>
#include <vector>

#include "console/piped_console.h"
#include "fakes/gateway/fake_gateway.h"
#include "util/json.h"

namespace solvaren::console::scripted {

inline util::Json text(const std::string& t) { return util::Json{{"text", t}}; }
inline util::Json pause(int ms) { return util::Json{{"sleep_ms", ms}}; }
inline util::Json streamed(std::vector<util::Json> events) {
  events.push_back(util::Json{{"done", true}});
  return util::Json{{"events", events}};
}
// Text, then a stream that never ends.
inline util::Json hanging(const std::string& t) {
  return util::Json{{"events", {text(t), util::Json{{"hang", true}}}}};
}
// A tool call in the console's text form.
inline std::string call(const std::string& name, const util::Json& params) {
  return "<tool_call>" + util::dumpJson(util::Json{{"name", name}, {"params", params}}) + "</tool_call>";
}
// The last user message of every request the gateway received, in order.
inline std::vector<std::string> userMessages(const fakes::FakeGateway& gw) {
  std::vector<std::string> v;
  for (const auto& r : gw.requests()) v.push_back(piped::lastUserMessage(r));
  return v;
}

}  // namespace solvaren::console::scripted
