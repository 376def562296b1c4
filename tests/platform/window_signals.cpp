// A request to end the process while the window is open (the session ending, `kill`, Ctrl+C in
// the terminal that started it, the terminal closing) closes the window as the user would: the
// shut-down callback runs once, run() returns, and the host says which signal ended it. Without
// that the process died on the spot and the open chat was never saved.
// Needs a display: run under xvfb-run.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "platform/window/webkit_host.h"

namespace {

using solvaren::platform::Asset;
using solvaren::platform::AssetSet;
using solvaren::platform::WebKitHost;
using solvaren::platform::WindowContextPtr;
using solvaren::platform::WindowOptions;

const AssetSet kPage({Asset{"/index.html", "text/html; charset=utf-8", "<!DOCTYPE html><p>page</p>"}});

// Runs `act` on a thread of its own once the page is ready (as a signal from outside would come),
// never when it was not. The thread exists before the window opens, so nothing of the test races
// with its start.
class OnReady {
 public:
  explicit OnReady(std::function<void()> act) : thread_([this, act = std::move(act)] {
      if (ready_.get()) act();
    }) {}
  ~OnReady() {
    if (!set_.exchange(true)) promise_.set_value(false);
    thread_.join();
  }
  void operator()() {
    if (!set_.exchange(true)) promise_.set_value(true);
  }

 private:
  std::promise<bool> promise_;
  std::future<bool> ready_ = promise_.get_future();
  std::atomic<bool> set_{false};
  std::thread thread_;
};

struct Ending {
  int signal;
  const char* name;
};

// Runs a window on the small page: `atReady` is told once the page is ready and `atShutdown`
// runs within the shut-down; run()'s status and how many shut-downs ran.
struct Ran {
  solvaren::util::Status status;
  int shutdowns = 0;
};

Ran runWindow(WebKitHost& host, OnReady& atReady, const std::function<void()>& atShutdown = {}) {
  std::atomic<int> shutdowns{0};
  WindowOptions o;
  o.title = "signals";
  o.assets = &kPage;
  o.onDomReady = [&](const WindowContextPtr&) { atReady(); };
  o.onShutdown = [&](const WindowContextPtr&) {
    ++shutdowns;
    if (atShutdown) atShutdown();
  };
  auto st = host.run(o);
  return {std::move(st), shutdowns.load()};
}

class WindowSignals : public ::testing::TestWithParam<Ending> {};

TEST_P(WindowSignals, ClosesTheWindowAsTheUserWould) {
  const int sig = GetParam().signal;
  WebKitHost host;
  OnReady sender([sig] { ::kill(::getpid(), sig); });
  auto ran = runWindow(host, sender);
  ASSERT_TRUE(ran.status) << ran.status.error().message;
  EXPECT_EQ(ran.shutdowns, 1);
  EXPECT_EQ(host.endSignal(), sig);

  // The next window of the process is ended by its close, not by the earlier signal, and a
  // signal then has its usual effect again once no window is open.
  WebKitHost next;
  OnReady closer([&next] { next.close(); });
  auto closed = runWindow(next, closer);
  ASSERT_TRUE(closed.status);
  EXPECT_EQ(closed.shutdowns, 1);
  EXPECT_EQ(next.endSignal(), 0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Started with the hang-up ignored (nohup): the window stays open through one and the signal
// stays ignored after it.
TEST(WindowSignalsIgnored, AHangUpIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  WebKitHost host;
  OnReady sender([&host] {
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host.close();
  });
  auto ran = runWindow(host, sender);
  ASSERT_TRUE(ran.status) << ran.status.error().message;
  EXPECT_EQ(ran.shutdowns, 1);
  EXPECT_EQ(host.endSignal(), 0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, &before, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// A dialog of the window holding the input (a menu, a <select>'s list, a file chooser) makes the
// toolkit refuse a close request; a request to end the process still closes the window, at once,
// instead of being used up with the window left open for the second one to kill it unsaved.
TEST(WindowSignalsDialog, AnOpenDialogDoesNotKeepTheWindowOpen) {
  struct State {
    WebKitHost host;
    GtkWidget* dialog = nullptr;
    guint fallback = 0;
    std::atomic<bool> fellBack{false};
  } s;
  std::atomic<int> shutdowns{0};
  std::atomic<bool> shutdownBeforeFallback{false};
  WindowOptions o;
  o.title = "dialog";
  o.assets = &kPage;
  o.onDomReady = [&](const WindowContextPtr&) {
    g_idle_add(
        [](gpointer d) -> gboolean {
          auto* st = static_cast<State*>(d);
          if (st->dialog) return G_SOURCE_REMOVE;
          st->dialog = gtk_window_new(GTK_WINDOW_TOPLEVEL);
          gtk_window_set_modal(GTK_WINDOW(st->dialog), TRUE);
          gtk_widget_show(st->dialog);
          ::kill(::getpid(), SIGTERM);
          // Only when the signal was not enough: the dialog goes and the window is closed.
          st->fallback = g_timeout_add_seconds(20, [](gpointer d) -> gboolean {
            auto* st = static_cast<State*>(d);
            st->fallback = 0;
            st->fellBack = true;
            gtk_widget_destroy(std::exchange(st->dialog, nullptr));
            st->host.close();
            return G_SOURCE_REMOVE;
          }, st);
          return G_SOURCE_REMOVE;
        },
        &s);
  };
  o.onShutdown = [&](const WindowContextPtr&) {
    ++shutdowns;
    shutdownBeforeFallback = !s.fellBack.load();
  };
  auto st = s.host.run(o);
  if (s.fallback) g_source_remove(s.fallback);
  if (s.dialog) gtk_widget_destroy(s.dialog);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_TRUE(shutdownBeforeFallback.load()) << "the window stayed open after the signal";
  EXPECT_EQ(s.host.endSignal(), SIGTERM);
}

// A request that comes again while the window is closing. The terminal closing sends the hang-up
// twice (the shell passes it on to its jobs, and the kernel sends it to the foreground group when
// the shell has gone), the session ending sends a hang-up right after its SIGTERM: those repeats
// must not end the process before its shut-down is done. Ctrl+C pressed again still ends it at
// once. The same holds when the close button began the shut-down: the first signal that comes
// while it runs is the one the process ends with, and the ones after it are taken as above. Each
// case runs in a process of its own, since it may end by the signal.
struct Repeat {
  int first;
  int second;       // 0: none
  bool endsAtOnce;  // the second signal ends the process in the middle of the shut-down
  const char* name;
  bool byClose = false;  // the close button began the shut-down; both signals come within it
};

class WindowSignalsRepeat : public ::testing::TestWithParam<Repeat> {};

[[noreturn]] void closeWithRepeat(const Repeat& r) {
  WebKitHost host;
  OnReady sender([&r, &host] {
    if (r.byClose) host.close();
    else ::kill(::getpid(), r.first);
  });
  auto ran = runWindow(host, sender, [&r] {
    if (r.byClose) ::kill(::getpid(), r.first);
    if (r.second != 0) ::kill(::getpid(), r.second);
  });
  std::_Exit(ran.status && ran.shutdowns == 1 && host.endSignal() == r.first ? 0 : 3);
}

TEST_P(WindowSignalsRepeat, ASecondSignalWhileTheWindowCloses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Repeat r = GetParam();
  if (r.endsAtOnce) {
    EXPECT_EXIT(closeWithRepeat(r), ::testing::KilledBySignal(r.second), "");
  } else {
    EXPECT_EXIT(closeWithRepeat(r), ::testing::ExitedWithCode(0), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Each, WindowSignalsRepeat,
                         ::testing::Values(Repeat{SIGHUP, SIGHUP, false, "TerminalClosed"},
                                           Repeat{SIGTERM, SIGHUP, false, "SessionEnded"},
                                           Repeat{SIGTERM, SIGTERM, false, "KillTwice"},
                                           Repeat{SIGINT, SIGINT, true, "CtrlCTwice"},
                                           Repeat{SIGTERM, 0, false, "SessionEndedWhileClosing", true},
                                           Repeat{SIGINT, 0, false, "CtrlCWhileClosing", true},
                                           Repeat{SIGHUP, SIGHUP, false, "TerminalClosedWhileClosing", true},
                                           Repeat{SIGINT, SIGINT, true, "CtrlCTwiceWhileClosing", true},
                                           Repeat{SIGTERM, SIGINT, true, "SessionEndedThenCtrlCWhileClosing", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The display going away (the session's X server ending before its signals come, or killed) ends
// the process, since nothing can be shown any more; the open chat is still saved first, as on a
// close. The display here is one of the test's own, to take away.
[[noreturn]] void loseTheDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(10);
  const std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
  pid_t server = 0;
  if (::posix_spawnp(&server, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::_Exit(11);
  ::close(fds[1]);
  std::string number;
  for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) number += c;
  if (number.empty()) std::_Exit(12);
  ::setenv("DISPLAY", (":" + number).c_str(), 1);

  WebKitHost host;
  OnReady killer([server] { ::kill(server, SIGKILL); });
  WindowOptions o;
  o.title = "display";
  o.assets = &kPage;
  o.onDomReady = [&](const WindowContextPtr&) { killer(); };
  o.onShutdown = [](const WindowContextPtr&) { std::fprintf(stderr, "shut down before the end\n"); };
  (void)host.run(o);
  std::_Exit(0);
}

TEST(WindowDisplayLost, TheShutDownRunsBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheDisplay(), ::testing::ExitedWithCode(1), "shut down before the end");
}

INSTANTIATE_TEST_SUITE_P(Each, WindowSignals,
                         ::testing::Values(Ending{SIGTERM, "SIGTERM"}, Ending{SIGINT, "SIGINT"},
                                           Ending{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
