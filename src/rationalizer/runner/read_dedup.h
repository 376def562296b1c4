// Read de-duplication and continuation: a Read of a file whose content is still in the
// conversation is answered from there instead of running the tool; a Read without an offset
// after a partial read continues where the last one stopped; a Read of a missing file gets a
// search for its base name appended to its error.
// A path counts as in the conversation only where it stands whole (not inside a longer path or
// name), and never while a continuation of that file is pending.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rationalizer/records.h"
#include "types/message.h"
#include "types/tool_call.h"
#include "util/context.h"
#include "util/error.h"

namespace solvaren::agent {
class EventBus;
}
namespace solvaren::tools {
class Registry;
}

namespace solvaren::rationalizer {

class Session;

// The progress a Read output reports in its "[Showing lines F-L of T total]" header, when the
// file was not shown to its end; nullopt otherwise.
std::optional<lastReadInfo> parseReadHeader(std::string_view output);

// True when `path` occurs in text with no path character directly before or after it.
bool containsWholePath(std::string_view text, std::string_view path);

// Whether a non-aged user message (a result block or its text) shows the canonical form of path
// together with "[Read".
bool isFileInContext(const std::vector<types::Message>& messages, std::string_view path);

// The Read row of the dispatcher: de-duplication, continuation offset, the registry's Read, and
// the continuation bookkeeping after a successful read, keyed by the path as written; the
// registry reads `place` (the place judged) when one is given.
util::Result<std::string> executeReadCall(Session& session, agent::EventBus& events, const util::Context& ctx,
                                          tools::Registry& reg, const types::ToolCall& call,
                                          const std::string& place = {});

// The note appended to the error line of a Read whose error says "not found": the files the
// project holds under the same base name, or that there are none. "" when the call is not such a
// Read or names no path.
// The search goes through `reg` (none: no matches), without approval or events.
std::string readNotFoundNote(Session& session, tools::Registry* reg, const util::Context& ctx,
                             const types::ToolCall& call, std::string_view error);

}  // namespace solvaren::rationalizer
