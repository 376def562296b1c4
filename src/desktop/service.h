// One service of the window: a part of the bound object "App" that owns its state (its header
// states the lock that guards it) and contributes its page methods. App composes the services
// (app.cpp) and binds the methods of all of them as the one object the page calls. Adding a
// service is a new header and source beside this one and one line where App composes them.
#pragma once

#include <vector>

#include "platform/window/window_host.h"

namespace solvaren::desktop {

class Service {
 public:
  virtual ~Service() = default;
  // Appends this service's page methods to those of the bound object.
  virtual void bind(std::vector<platform::BoundMethod>& methods) = 0;
};

}  // namespace solvaren::desktop
