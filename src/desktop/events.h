// The names of the window events the page listens for. Each carries exactly one argument:
// a text, a JSON object with snake_case keys, or null.
#pragma once

namespace solvaren::desktop {

inline constexpr const char* kEventToken = "token";                       // text chunk
inline constexpr const char* kEventStreamEnd = "stream_end";              // null
inline constexpr const char* kEventError = "error";                       // text
inline constexpr const char* kEventFilesChanged = "files_changed";        // null
inline constexpr const char* kEventProjectSwitched = "project_switched";  // {id, name, path}
inline constexpr const char* kEventActivity = "activity";                 // {type, status, message, detail}
inline constexpr const char* kEventToolResult = "tool_result";  // {name, success, output, error, duration_ms}
inline constexpr const char* kEventTask = "task";  // {action, id, subject, description, active_form, status}
inline constexpr const char* kEventApprovalRequest = "approval_request";  // {id, tool, description, risk}
inline constexpr const char* kEventProgress = "progress";  // {operation_id, step, total_steps, label, detail}
inline constexpr const char* kEventDiff = "diff";          // {path, action, before, after}
inline constexpr const char* kEventAction = "action";      // {type, path, success, summary, duration_ms}
inline constexpr const char* kEventHeartbeat = "heartbeat";                // null
inline constexpr const char* kEventRuntimeProgress = "runtime_progress";  // {progress, phase, error}
inline constexpr const char* kEventVoiceState = "voice:state";            // text
inline constexpr const char* kEventVoicePartial = "voice:partial";        // text
inline constexpr const char* kEventVoiceFinal = "voice:final";            // text
inline constexpr const char* kEventVoiceError = "voice:error";            // text
inline constexpr const char* kEventVoiceCancelled = "voice:cancelled";    // null

}  // namespace solvaren::desktop
