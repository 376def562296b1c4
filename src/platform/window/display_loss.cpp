#include "platform/window/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

namespace solvaren::platform {

namespace {

void (*gBefore)() = nullptr;

// Xlib ends the process when this returns, so it never does.
int onIoError(Display*) {
  if (gBefore) gBefore();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void whenTheDisplayIsLost(void (*before)()) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  gBefore = before;
  XSetIOErrorHandler(onIoError);
}

}  // namespace solvaren::platform
