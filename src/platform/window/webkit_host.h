// The desktop window: a GTK 3 window with a WebKitGTK 4.1 web view. The page's files are
// served from memory on the "solvaren://app/" scheme (marked secure); bound calls arrive through
// a script message handler with replies and run on worker threads; events are delivered by
// evaluating script on the GTK main thread, in emission order. Only the top frame of the page's
// own origin holds the per-run token that bound calls need; navigation away from the page is
// refused, and external links open in the user's browser (xdg-open).
#pragma once

#include <memory>
#include <string>

#include "platform/window/window_host.h"

namespace solvaren::platform {

// The GPU render node WebKit's web process is given for WebGL: the lowest-numbered
// "renderD<N>" node in driFolder ("/dev/dri" on Linux), or driFolder + "/renderD128", the first
// node's usual name, when it holds none (the web process then finds no device there, as it would
// have been told).
std::string firstRenderNode(const std::string& driFolder);

inline constexpr const char* kPageScheme = "solvaren";
inline constexpr const char* kPageOrigin = "solvaren://app";

class WebKitHost : public WindowHost {
 public:
  // Chooses the process's rendering before GTK and WebKit start: make the host before the
  // process starts its first thread (it sets environment variables; see the source).
  WebKitHost();
  ~WebKitHost() override;

  util::Status run(const WindowOptions& opts) override;
  bool drain(util::Duration d) override;

  // For checks from another thread while run() is active (tests and benchmarks).
  // Runs `body` as the body of an async function in the page and returns its awaited result
  // as JSON text ("null" for undefined).
  util::Result<std::string> evaluate(const std::string& body, util::Duration timeout);
  // Writes the visible part of the page as a PNG file.
  util::Status snapshotPng(const std::string& path, util::Duration timeout);
  // Closes the window as the user would (the shut-down callback runs, then run() returns).
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl;
};

}  // namespace solvaren::platform
