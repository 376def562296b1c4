// The desktop program: the start-up of startup.cpp in the WebKitGTK window. It takes no
// arguments.
#include "platform/window/webkit_host.h"
#include "startup.h"

int main() {
  solvaren::platform::WebKitHost host;
  return solvaren::app::runDesktop(host);
}
