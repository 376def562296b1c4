// The page side of the window shell: the script that gives the page `window.desktop.<Object>.
// <Method>(...args)` (each returns a promise that resolves with the JSON result or rejects with
// the error's text) and `window.shell.on(name, fn)` / `off(name, fn)` for named events.
// Each host supplies its own transport; the page sees the same API from both.
#pragma once

#include <string>

#include "util/json.h"

namespace solvaren::platform {

// The WebKit window: calls go through the script message handler kWebKitCallHandler with the
// per-run token, kept only in the script's closure; the host delivers events by evaluating
// `window.__solvarenDispatch([[name, payload], ...])`.
inline constexpr const char* kWebKitCallHandler = "solvarenCall";
std::string webkitRuntimeScript(const std::string& token, const util::Json& methodNames);

// The loopback bridge: the token comes from the page address's fragment (#token=<hex>); calls
// are POSTs to /__call/<Object>.<Method> whose results come back on the event stream, where
// events arrive in batches [[name, payload], ...] that the script hands out one by one.
std::string bridgeRuntimeScript(const util::Json& methodNames);

}  // namespace solvaren::platform
