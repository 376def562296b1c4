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

inline constexpr const char* kPageScheme = "solvaren";
inline constexpr const char* kPageOrigin = "solvaren://app";

class WebKitHost : public WindowHost {
 public:
  // The page is painted as WebKit chooses by default (its hardware acceleration policy, GDK's
  // GL, the DMA-BUF renderer); the host sets no environment variable of GTK's or WebKit's.
  WebKitHost();
  ~WebKitHost() override;

  util::Status run(const WindowOptions& opts) override;
  bool drain(util::Duration d) override;
  int endSignal() const override;

  // For checks from another thread while run() is active (tests and benchmarks).
  // Runs `body` as the body of an async function in the page and returns its awaited result
  // as JSON text ("null" for undefined).
  util::Result<std::string> evaluate(const std::string& body, util::Duration timeout);
  // Writes the visible part of the page as a PNG file.
  util::Status snapshotPng(const std::string& path, util::Duration timeout);
  // Presses a key in the window as the keyboard would, through the toolkit's own key events (the
  // page sees them as a user's): a key name of GDK's ("Tab", "Return", "Escape", "a") with any of
  // the prefixes "shift+", "ctrl+", "alt+"; or, with `text`, each character of it typed in turn.
  util::Status pressKey(const std::string& key, util::Duration timeout);
  util::Status typeText(const std::string& text, util::Duration timeout);
  // Clicks the left button at (x, y) of the page's view, as the mouse would: the pointer moves
  // there, and the button is pressed and released through the toolkit's own pointer events.
  util::Status click(int x, int y, util::Duration timeout);
  // Resizes the window (its content area) to width × height.
  util::Status resize(int width, int height, util::Duration timeout);
  // Closes the window as the user would (the shut-down callback runs, then run() returns).
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl;
};

}  // namespace solvaren::platform
