// The window bridge's call decoding: a call's JSON arguments checked and decoded into typed
// parameters by the binding templates, and the result encoded back. Both doors are driven:
// the loopback host's POST /__call/<target> (input: the target, a line feed, the body) and the
// WebKit window's message envelope {"kind","target","args":"<JSON text>"} (input: the envelope).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/binding.h"
#include "platform/window/call_pool.h"

using namespace solvaren;
using platform::bindFunction;

namespace {

const platform::CallTable& table() {
  static const platform::CallTable t(std::vector<platform::BoundObject>{
      {"App",
       {
           bindFunction<std::string, std::string>("Text", [](std::string s) { return s; }),
           bindFunction<std::vector<double>, bool, int64_t, int, double>(
               "Numbers", [](bool b, int64_t i, int n, double d) { return std::vector<double>{b ? 1.0 : 0.0, double(i), double(n), d}; }),
           bindFunction<std::optional<int64_t>, std::vector<std::string>, std::optional<int64_t>>(
               "Lists", [](std::vector<std::string>, std::optional<int64_t> o) { return o; }),
           bindFunction<util::Json, std::map<std::string, std::vector<int>>, util::Json>(
               "Maps", [](std::map<std::string, std::vector<int>> m, util::Json j) {
                 util::Json out = std::move(j);
                 for (const auto& [k, v] : m) out["n" + k] = v.size();
                 return out;
               }),
           bindFunction<void>("Nothing", [] {}),
       }},
      {"Other",
       {
           bindFunction<util::Status, std::optional<std::string>>(
               "Status", [](std::optional<std::string> s) -> util::Status {
                 if (s) return util::fail(*s);
                 return util::ok();
               }),
           bindFunction<util::Result<std::map<std::string, int64_t>>, int>(
               "Result", [](int n) -> util::Result<std::map<std::string, int64_t>> {
                 if (n < 0) return util::fail("negative");
                 return std::map<std::string, int64_t>{{"n", n}};
               }),
       }},
  });
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& t = table();

  // Loopback door.
  size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (t.find(target))
    if (auto args = util::parseJson(body)) (void)t.call(target, *args);

  // Window door.
  if (auto msg = util::parseJson(in); msg && msg->is_object()) {
    (void)platform::tokenEquals(util::jsonStringOr(*msg, "token", ""), "0123456789abcdef");
    std::string to = util::jsonStringOr(*msg, "target", "");
    auto args = util::parseJson(util::jsonStringOr(*msg, "args", ""));
    if (!to.empty() && args) (void)t.call(to, *args);
  }
  return 0;
}
