#pragma once

namespace solvaren::platform {

// After gtk_init: when the connection to the X server breaks (the session ended, or the server was
// killed), `before` runs on the thread that found it, then the process ends with status 1, as the
// toolkit's own handler does. Nothing of the display may be used in `before`. Other displays keep
// the toolkit's handling.
void whenTheDisplayIsLost(void (*before)());

}  // namespace solvaren::platform
