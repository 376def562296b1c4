// The window leaves painting to WebKit's and GTK's defaults: making the host sets none of the
// variables that would turn GDK's GL or WebKit's DMA-BUF renderer off or choose the web process's
// render node, so the window is painted as the bare WebKitGTK yardstick is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/window/webkit_host.h"

TEST(WebKitRendering, MakingTheHostLeavesTheRenderingVariablesAsTheyWere) {
  const char* names[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                         "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"};
  for (const char* n : names) unsetenv(n);
  solvaren::platform::WebKitHost host;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    EXPECT_EQ(v, nullptr) << n << "=" << (v ? v : "");
  }
}
