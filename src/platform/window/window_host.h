// The window shell as the desktop program sees it: one window showing the embedded page, one or
// more bound objects whose methods become promise-returning page functions
// (`window.desktop.<Object>.<Method>(...args)`), named events with one JSON argument delivered to
// `window.shell.on(name, fn)`, and the start-up, page-ready and shut-down callbacks.
// Two hosts implement it: the WebKitGTK window (webkit_host.h) and a loopback HTTP bridge for
// browser tests (loopback_host.h). This header is self-contained (no link dependency), so
// packages that only describe bindings or emit events can include it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::platform {

// One page file compiled into the program.
struct Asset {
  std::string_view path;         // "/index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view data;
};

// The embedded page: a fixed table of files, looked up by path ("/" means "/index.html").
class AssetSet {
 public:
  AssetSet() = default;
  explicit AssetSet(std::vector<Asset> files) : files_(std::move(files)) {}
  const Asset* find(std::string_view path) const {
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : files_)
      if (a.path == path) return &a;
    return nullptr;
  }
  const std::vector<Asset>& files() const { return files_; }

 private:
  std::vector<Asset> files_;
};

// What a bound method answers: the result as JSON text ("null" for nothing), or an error whose
// message becomes the page's rejection text.
using CallResult = util::Result<std::string>;

struct BoundMethod {
  std::string name;
  // Receives the page's arguments as a JSON array. Runs on a worker thread of the host.
  std::function<CallResult(const util::Json& args)> call;
};

struct BoundObject {
  std::string name;  // "App" → window.desktop.App
  std::vector<BoundMethod> methods;
};

// The window context handed to the lifecycle callbacks. Events may be emitted from any thread;
// they reach the page in the order emit() was called. Events emitted before the page is ready
// are held and delivered once it is. done() ends when the window closes.
class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void emit(std::string_view name, const util::Json& payload) = 0;
  virtual const util::Context& done() const = 0;
};
using WindowContextPtr = std::shared_ptr<WindowContext>;

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title;
  int width = 1024;
  int height = 768;
  Rgba background;
  const AssetSet* assets = nullptr;
  bool contextMenu = true;
  std::vector<BoundObject> bind;
  // Start-up runs once before the page is loaded; page-ready after the page's runtime is
  // installed and its document has loaded; shut-down once when the window closes, before
  // run() returns.
  std::function<void(const WindowContextPtr&)> onStartup;
  std::function<void(const WindowContextPtr&)> onDomReady;
  std::function<void(const WindowContextPtr&)> onShutdown;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Opens the window and runs until it closes. Fails when the window cannot be opened. A request
  // to end the process while the window is open (SIGTERM, SIGINT, SIGHUP) closes it as the user
  // would: the shut-down callback runs and run() returns; a second one ends the process at once.
  virtual util::Status run(const WindowOptions& opts) = 0;
  // The signal that closed the window of the last run(), 0 when it was closed otherwise.
  virtual int endSignal() const = 0;
  // Waits at most d for bound calls still running after run() returned; false when some are
  // still busy (the caller may then end the process without waiting further).
  virtual bool drain(util::Duration d) = 0;
};

}  // namespace solvaren::platform
