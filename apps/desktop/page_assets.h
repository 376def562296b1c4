// The page files compiled into the program: index.html, style.css, app.js and whatever else
// the page folder holds, served to the window from memory.
#pragma once

#include "platform/window/window_host.h"

namespace solvaren::app {

const platform::AssetSet& pageAssets();

}  // namespace solvaren::app
