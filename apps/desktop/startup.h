// The desktop program's start-up: version values, configuration, the window's services and the
// App, then the window until it closes. Shared by the program and the test bridge, which differ
// only in the window host they pass.
#pragma once

#include <functional>
#include <memory>

#include "agent/engine.h"
#include "agent/observer.h"
#include "config/config.h"
#include "platform/window/window_host.h"
#include "voice/service.h"

namespace solvaren::app {

// Window options the program opens with.
inline constexpr const char* kWindowTitle = "Solvaren Desktop";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr platform::Rgba kWindowBackground{30, 30, 46, 255};

// Test programs may put another engine in place of the one the configuration would build; it
// gets the window's observer. Returning nullptr runs the window without an engine.
using EngineFactory =
    std::function<std::shared_ptr<agent::Engine>(const config::Config&, std::shared_ptr<agent::Observer>)>;

// Test programs may put a voice service of their own (with a session factory) where the program
// has none, since this build carries no speech capture backend. It is asked only when a key is
// configured, after the program's own service has been given the credentials; it is started,
// attached to the App, and stopped once the window has closed.
using VoiceFactory = std::function<std::shared_ptr<voice::Service>(voice::LangFunc)>;

// Runs the program on the host and returns the process's exit status: 1 when the configuration
// cannot be loaded or the window cannot be opened, 0 once the window has closed, 128 + the signal
// when a request to end the process closed it (after the same shut-down). Test programs
// may leave the system's office suite out, so the office runtime is only ever a downloaded one.
int runDesktop(platform::WindowHost& host, const EngineFactory& makeEngine = nullptr,
               const VoiceFactory& makeVoice = nullptr, bool useSystemOffice = true);

}  // namespace solvaren::app
