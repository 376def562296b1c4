// The real window under a display (Xvfb in CI): runs the desktop program's start-up in the
// WebKitGTK window with a fresh home folder and checks, from outside the page, that the page
// loaded at 1200 × 800, answers bound calls (results, rejections), receives an event, and paints
// its own colours and a WebGL canvas's. Exit status 0 when every check passes.
//   solvaren-window-check              the checks
//   solvaren-window-check --ready-exit prints "PAGE_READY" once the page is ready, then closes
//   --stay SECONDS                     with --ready-exit: stays open that long after "PAGE_READY"
//                                      (the idle-memory benchmark measures it meanwhile)
//   --home DIR                         uses DIR as the home folder instead of a fresh one
//   --set-theme VALUE                  instead of the checks: chooses the theme in the settings,
//                                      then closes (the page keeps it in its local storage)
//   --expect-theme VALUE               instead of the checks: the page starts with that theme
// Instead of the checks, a walk through the page as a user would take it, one step after the
// other in the order given (the first failing step ends the walk and the window closes):
//   --run SCRIPT                       runs SCRIPT in the page (the body of an async function)
//                                      and prints what it returns; a thrown error fails the step
//   --wait WHAT SCRIPT                 runs SCRIPT again and again until it returns true (up to
//                                      60 s), then prints "ok   WHAT"; otherwise fails with the
//                                      last answer
//   --wait-file PATH                   waits (up to 60 s) until PATH exists (a program the
//                                      window started has written it)
//   --shot PATH SCRIPT                 runs SCRIPT, which returns the regions to check as
//                                      [{what, rect: [x, y, w, h], colour: "#rrggbb", share}],
//                                      saves a screenshot of the window as PATH (PNG) and checks
//                                      that at least `share` of each region's pixels show the
//                                      colour (within 6 per channel)
//   --key KEY                          presses KEY in the window through the toolkit's key events,
//                                      as the keyboard does (GDK's names: Tab, Return, Escape, a;
//                                      prefixes shift+, ctrl+, alt+)
//   --type TEXT                        types TEXT, one key a character
//   --click SCRIPT                     runs SCRIPT, which returns a point [x, y] of the page, and
//                                      clicks there with the left button through the toolkit's
//                                      pointer events, as the mouse does
//   --type-timed TEXT PAUSE_MS         types TEXT one key at a time, PAUSE_MS apart, as a person
//                                      types (a line feed is Return), without waiting for the page;
//                                      prints "typed-at N MS" for the Nth key (from 0): the wall
//                                      clock, in milliseconds since 1970, when it was pressed (the
//                                      benchmarks compare it with the page's own clock)
//   --size WIDTH HEIGHT                resizes the window and waits until the page has that size
// Except with --ready-exit (the benchmarks time and measure this very process), the window runs
// in a child process and this one ends only once every process of the run has ended, WebKit's
// helper processes included: they outlive the window's own process by a moment and may still
// write into the home folder, which is removed only after them. One still running 60 s after the
// window's process ended is named on the output, killed, and fails the run.
#include <cairo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/webkit_host.h"
#include "startup.h"
#include "util/files.h"
#include "util/json.h"

using namespace solvaren;

namespace {

constexpr auto kPageReadyLimit = std::chrono::seconds(30);
constexpr auto kScriptLimit = std::chrono::seconds(10);
// A step of a walk waits this long for its condition; the conditions are polled, never timed.
constexpr auto kStepLimit = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kLeftoverLimit = std::chrono::seconds(60);

// Forwards to the WebKit window and reports when the page is ready.
class ObservingHost : public platform::WindowHost {
 public:
  ObservingHost(platform::WebKitHost& inner, std::function<void()> onReady) : inner_(inner), onReady_(std::move(onReady)) {}
  util::Status run(const platform::WindowOptions& opts) override {
    platform::WindowOptions o = opts;
    o.onDomReady = [orig = opts.onDomReady, this](const platform::WindowContextPtr& ctx) {
      if (orig) orig(ctx);
      onReady_();
    };
    return inner_.run(o);
  }
  bool drain(util::Duration d) override { return inner_.drain(d); }
  int endSignal() const override { return inner_.endSignal(); }

 private:
  platform::WebKitHost& inner_;
  std::function<void()> onReady_;
};

int failures = 0;

void check(bool ok, const std::string& what, const std::string& got = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), got.empty() ? "" : " → ", got.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string eval(platform::WebKitHost& host, const std::string& body) {
  auto r = host.evaluate(body, kScriptLimit);
  return r ? *r : "error: " + r.error().message;
}

// Counts pixels within a small distance of the colour (the page is anti-aliased at edges).
long countColour(cairo_surface_t* s, int r, int g, int b) {
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  long n = 0;
  for (int y = 0; y < h; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = 0; x < w; ++x) {
      uint32_t p = row[x];
      int pr = (p >> 16) & 0xff, pg = (p >> 8) & 0xff, pb = p & 0xff;
      if (std::abs(pr - r) <= 2 && std::abs(pg - g) <= 2 && std::abs(pb - b) <= 2) ++n;
    }
  }
  return n;
}

void runChecks(platform::WebKitHost& host, const std::string& shot) {
  // The page script has finished its own start-up calls.
  std::string ready;
  for (int i = 0; i < 100 && ready != "\"1\""; ++i) {
    ready = eval(host, "return document.body.dataset.ready || '';");
    if (ready != "\"1\"") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  check(ready == "\"1\"", "page script started", ready);

  check(eval(host, "return [window.innerWidth, window.innerHeight];") == "[1200,800]", "window is 1200 x 800",
        eval(host, "return [window.innerWidth, window.innerHeight];"));
  check(eval(host, "return location.href;") == "\"solvaren://app/index.html\"", "page served from the app scheme");

  auto versions = util::parseJson(eval(host, "return await window.desktop.App.GetVersions();"));
  check(versions && *versions == util::Json{{"desktop", "0.3.0"}, {"engine", "1.6.3"}, {"codename", "Varnholt"}},
        "GetVersions resolves the version values", versions ? util::dumpJson(*versions) : "");
  check(eval(host, "return await window.desktop.App.CheckNeedsApiKey();") == "true",
        "CheckNeedsApiKey resolves true without a key");
  check(eval(host, "try { await window.desktop.App.SetLanguage(); return 'resolved'; } catch (e) { return e; }") ==
            "\"SetLanguage: want 1 argument, got 0\"",
        "a call with the wrong argument count rejects with the decoding error");
  check(eval(host,
             "return await new Promise((resolve) => {"
             "  const off = window.shell.on('files_changed', (p) => { off(); resolve(p === null ? 'null' : typeof p); });"
             "  window.desktop.App.EmitFilesChanged();"
             "});") == "\"null\"",
        "a bound call's event reaches window.shell.on with a null payload");
  check(eval(host, "return typeof window.__solvarenToken + ':' + JSON.stringify(Object.keys(window.desktop));") ==
            "\"undefined:[\\\"App\\\"]\"",
        "the token is not reachable from the page's globals");

  // A frame inside the page has neither the page functions nor the token: its calls are refused.
  auto frame = util::parseJson(eval(host,
      "return await new Promise((resolve) => {"
      "  window.addEventListener('message', (e) => resolve(e.data), { once: true });"
      "  const f = document.createElement('iframe');"
      "  f.sandbox = 'allow-scripts';"
      "  f.style.display = 'none';"
      "  f.srcdoc = `<script>"
      "    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.solvarenCall;"
      "    const r = { desktop: typeof window.desktop };"
      "    if (!h) { r.reply = 'no handler'; parent.postMessage(r, '*'); }"
      "    else h.postMessage(JSON.stringify({ token: 'guess', kind: 'call', target: 'App.GetVersions', args: '[]' }))"
      "      .then((v) => { r.reply = v; parent.postMessage(r, '*'); }, (e) => { r.reply = 'rejected'; parent.postMessage(r, '*'); });"
      "  <\\/script>`;"
      "  document.body.appendChild(f);"
      "});"));
  check(frame && util::jsonStringOr(*frame, "desktop", "") == "undefined" &&
            (util::jsonStringOr(*frame, "reply", "") == R"({"ok":false,"error":"forbidden"})" ||
             util::jsonStringOr(*frame, "reply", "") == "no handler" || util::jsonStringOr(*frame, "reply", "") == "rejected"),
        "a frame inside the page cannot call bound methods", frame ? util::dumpJson(*frame) : "");

  // Leaving the page is refused; the page stays and keeps answering.
  eval(host, "window.__stayed = 42; setTimeout(() => { location.href = 'https://example.invalid/'; }, 0); return null;");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  check(eval(host, "return location.href + ' ' + window.__stayed;") == "\"solvaren://app/index.html 42\"",
        "navigation away from the page is refused", eval(host, "return location.href;"));

  // Without a key the page asks for one: the setup dialog, its key field masked.
  check(eval(host, "return [!document.getElementById('setup-dialog').classList.contains('hidden'),"
                   " document.getElementById('setup-key').type, document.getElementById('setup-save').textContent];") ==
            "[true,\"password\",\"Save & Restart\"]",
        "without a key the setup dialog opens", eval(host, "return document.getElementById('setup-save').textContent;"));

  // The first screen is drawn with plain boxes: under the software GL driver each rounded
  // outline and the toolkit's rounded focus ring is a set of programs compiled at every start
  // (a third of the start's raster time). Edged boxes are square; the focused field shows its
  // focus by its border in the accent colour.
  std::string drawn = eval(host,
      "const out = [];"
      "for (const e of document.querySelectorAll('body *')) {"
      "  const r = e.getBoundingClientRect();"
      "  if (!r.width || !r.height) continue;"
      "  const s = getComputedStyle(e);"
      "  const name = e.id || e.className || e.tagName;"
      "  const edged = ['Top', 'Right', 'Bottom', 'Left'].some((k) => s['border' + k + 'Style'] !== 'none' &&"
      "    parseFloat(s['border' + k + 'Width']) > 0 && s['border' + k + 'Color'] !== 'rgba(0, 0, 0, 0)');"
      "  const rounded = ['TopLeft', 'TopRight', 'BottomLeft', 'BottomRight'].some((k) => parseFloat(s['border' + k + 'Radius']) > 0);"
      "  if (edged && rounded) out.push(name + ': rounded outline');"
      "  if (s.outlineStyle === 'auto') out.push(name + ': focus ring');"
      "}"
      "const f = document.activeElement;"
      "out.push('focus ' + (f && f.id) + ' ' + (f && getComputedStyle(f).borderTopColor));"
      "return out;");
  check(drawn == R"x(["focus setup-key rgb(137, 180, 250)"])x",
        "the setup screen draws square edged boxes and shows the key field's focus by its border", drawn);

  auto st = host.snapshotPng(shot, kScriptLimit);
  check(st.has_value(), "screenshot taken", st ? shot : st.error().message);
  if (st) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(shot.c_str());
    bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    // The setup dialog (--bg-primary, with the accent "Save & Restart" button) over the page,
    // which its backdrop darkens to 45 % (the sidebar's --bg-secondary #181825 → #0b0b11).
    long dialog = ok ? countColour(s, 0x1e, 0x1e, 0x2e) : 0;
    long accent = ok ? countColour(s, 0x89, 0xb4, 0xfa) : 0;
    long sidebar = ok ? countColour(s, 0x0b, 0x0b, 0x11) : 0;
    cairo_surface_destroy(s);
    check(dialog > 30000 && accent > 1000 && sidebar > 100000, "screenshot shows the setup dialog over the page",
          "dialog " + std::to_string(dialog) + ", accent " + std::to_string(accent) + ", sidebar " + std::to_string(sidebar));
  }

  // The 3-D preview draws with WebGL: a WebGL canvas gets its context and its pixels reach the
  // window (the web view paints without a GL compositor).
  std::string gl = eval(host,
      "const c = document.createElement('canvas'); c.width = 200; c.height = 200;"
      " c.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483647';"
      " document.body.appendChild(c);"
      " const g = c.getContext('webgl', { preserveDrawingBuffer: true });"
      " if (!g) return 'no WebGL context';"
      " g.clearColor(1, 0.5, 0, 1); g.clear(g.COLOR_BUFFER_BIT);"
      " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      " return 'drawn';");
  check(gl == "\"drawn\"", "a WebGL canvas gets its context", gl);
  std::string glShot = shot + ".webgl.png";
  auto glst = host.snapshotPng(glShot, kScriptLimit);
  check(glst.has_value(), "screenshot with the WebGL canvas taken", glst ? glShot : glst.error().message);
  if (glst) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(glShot.c_str());
    long orange = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS ? countColour(s, 0xff, 0x80, 0x00) : 0;
    cairo_surface_destroy(s);
    check(orange > 36000, "the WebGL canvas's pixels show in the window", std::to_string(orange) + " pixels");
  }
}

void waitReady(platform::WebKitHost& host) {
  std::string ready;
  for (int i = 0; i < 100 && ready != "\"1\""; ++i) {
    ready = eval(host, "return document.body.dataset.ready || '';");
    if (ready != "\"1\"") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  check(ready == "\"1\"", "page script started", ready);
}

// The theme chosen in one run of the window is the theme of the next: the page's local storage
// outlives the window.
void themeChecks(platform::WebKitHost& host, const std::string& set, const std::string& expect) {
  waitReady(host);
  if (!set.empty()) {
    // With a key: no setup dialog; the gear opens the settings, where the theme is chosen.
    check(eval(host, "return document.getElementById('setup-dialog').classList.contains('hidden') &&"
                     " document.getElementById('voice-btn').classList.contains('hidden');") == "true",
          "with a key there is no setup dialog, and no voice button without a voice service");
    eval(host, "document.getElementById('settings-btn').click(); return null;");
    check(eval(host, "return !document.getElementById('settings-dialog').classList.contains('hidden');") == "true",
          "the gear opens the settings");
    std::string js = "const s = document.getElementById('info-theme'); s.value = " + util::jsonQuote(set) +
                     "; s.dispatchEvent(new Event('change')); return localStorage.getItem('solvaren-theme');";
    check(eval(host, js) == util::jsonQuote(set), "the theme is chosen and stored", eval(host, js));
    eval(host, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return null;");
    check(eval(host, "return document.getElementById('settings-dialog').classList.contains('hidden');") == "true",
          "Escape closes the settings");
    return;
  }
  std::string got = eval(host,
      "return document.documentElement.dataset.theme + ' ' +"
      " getComputedStyle(document.documentElement).getPropertyValue('--bg-primary').trim();");
  std::string want = expect + (expect == "light" ? " #eff1f5" : " #1e1e2e");
  check(got == util::jsonQuote(want), "the page starts with the stored theme", got);
}

struct Step {
  enum Kind { Run, Wait, WaitFile, Shot, Key, Type, Click, TypeTimed, Size } kind;
  std::string what;  // the label of a wait, or the file's path
  std::string script;
};

// The share of the rectangle's pixels within `tolerance` of the colour (0 for an empty one).
double colourShare(cairo_surface_t* s, int x0, int y0, int w, int h, int r, int g, int b, int tolerance) {
  cairo_surface_flush(s);
  const int sw = cairo_image_surface_get_width(s), sh = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int x1 = std::min(sw, x0 + w), y1 = std::min(sh, y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  long n = 0, all = 0;
  for (int y = y0; y < y1; ++y) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(data + y * stride);
    for (int x = x0; x < x1; ++x, ++all) {
      const uint32_t p = row[x];
      const int pr = (p >> 16) & 0xff, pg = (p >> 8) & 0xff, pb = p & 0xff;
      if (std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance) ++n;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(all);
}

// Takes the screenshot of a --shot step and checks its regions; false when any check failed.
bool shotStep(platform::WebKitHost& host, const Step& step) {
  auto regions = util::parseJson(eval(host, step.script));
  if (!regions || !regions->is_array() || regions->empty()) {
    check(false, "regions of " + step.what, regions ? util::dumpJson(*regions) : "not JSON");
    return false;
  }
  auto st = host.snapshotPng(step.what, kScriptLimit);
  check(st.has_value(), "screenshot " + step.what, st ? "" : st.error().message);
  if (!st) return false;
  cairo_surface_t* s = cairo_image_surface_create_from_png(step.what.c_str());
  const bool loaded = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  bool all = loaded;
  for (const auto& reg : *regions) {
    const std::string colour = util::jsonStringOr(reg, "colour", "");
    const double want = util::jsonNumber(reg, "share").value_or(1.0);
    const util::Json rect = reg.is_object() && reg.contains("rect") ? reg["rect"] : util::Json();
    int box[4] = {0, 0, 0, 0};
    bool parsed = rect.is_array() && rect.size() == 4;
    for (size_t i = 0; parsed && i < 4; ++i) {
      auto v = util::jsonToInt64(rect[i]);
      parsed = v.has_value();
      if (v) box[i] = static_cast<int>(*v);
    }
    unsigned rgb = 0;
    parsed = parsed && colour.size() == 7 && colour[0] == '#' && std::sscanf(colour.c_str() + 1, "%6x", &rgb) == 1;
    double got = 0;
    if (loaded && parsed) {
      got = colourShare(s, box[0], box[1], box[2], box[3], (rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff, 6);
    }
    const bool ok = parsed && got >= want;
    check(ok, util::jsonStringOr(reg, "what", "region") + " shows " + colour,
          std::to_string(static_cast<int>(got * 100)) + "% of " + util::dumpJson(rect));
    all = all && ok;
  }
  cairo_surface_destroy(s);
  return all;
}

// Runs the steps in order; stops at the first that fails.
void walk(platform::WebKitHost& host, std::vector<Step> steps) {
  // The page's own start-up calls first; a loaded machine may take a while.
  steps.insert(steps.begin(), Step{Step::Wait, "page script started", "return document.body.dataset.ready === '1';"});
  for (const auto& step : steps) {
    if (step.kind == Step::Shot) {
      shotStep(host, step);
    } else if (step.kind == Step::Key || step.kind == Step::Type) {
      auto st = step.kind == Step::Key ? host.pressKey(step.what, kScriptLimit) : host.typeText(step.what, kScriptLimit);
      check(st.has_value(), (step.kind == Step::Key ? "key " : "typed ") + step.what, st ? "" : st.error().message);
      // The page has handled the key before the next step looks.
      if (st) util::ignoreResult(host.evaluate("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return null;", kScriptLimit),
                                 "a frame that never comes shows in the next step's check");
    } else if (step.kind == Step::Click) {
      auto at = util::parseJson(eval(host, step.script));
      const bool point = at && at->is_array() && at->size() == 2 && (*at)[0].is_number() && (*at)[1].is_number();
      auto st = point ? host.click(static_cast<int>((*at)[0].get<double>()), static_cast<int>((*at)[1].get<double>()), kScriptLimit)
                      : util::Status(util::fail("not a point: " + (at ? util::dumpJson(*at) : std::string("not JSON"))));
      check(st.has_value(), "click " + (at ? util::dumpJson(*at) : std::string()), st ? "" : st.error().message);
      if (st) util::ignoreResult(host.evaluate("await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return null;", kScriptLimit),
                                 "a frame that never comes shows in the next step's check");
    } else if (step.kind == Step::TypeTimed) {
      const int pause = std::atoi(step.script.c_str());
      int n = 0;
      bool ok = true;
      for (size_t i = 0; i < step.what.size() && ok;) {
        size_t len = 1;
        while (i + len < step.what.size() && (static_cast<unsigned char>(step.what[i + len]) & 0xC0) == 0x80) ++len;
        const double at =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        ok = host.typeText(step.what.substr(i, len), kScriptLimit).has_value();
        std::printf("typed-at %d %.3f\n", n++, at);
        std::fflush(stdout);
        i += len;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
      check(ok, "typed " + std::to_string(n) + " keys " + std::to_string(pause) + " ms apart");
    } else if (step.kind == Step::Size) {
      const std::string want = "[" + step.what + "]";
      auto st = host.resize(std::atoi(step.what.c_str()), std::atoi(step.what.c_str() + step.what.find(',') + 1), kScriptLimit);
      std::string got;
      for (auto until = std::chrono::steady_clock::now() + kStepLimit; st && std::chrono::steady_clock::now() < until;) {
        got = eval(host, "return [window.innerWidth, window.innerHeight];");
        if (got == want) break;
        std::this_thread::sleep_for(kPollEvery);
      }
      check(st.has_value() && got == want, "window is " + step.what, st ? got : st.error().message);
    } else if (step.kind == Step::Run) {
      auto r = host.evaluate(step.script, kStepLimit);
      check(r.has_value(), "run", r ? *r : r.error().message);
    } else {
      const auto until = std::chrono::steady_clock::now() + kStepLimit;
      bool ok = false;
      std::string last;
      for (;;) {
        if (step.kind == Step::WaitFile) {
          ok = std::filesystem::exists(step.what);
          last = "no file " + step.what;
        } else {
          last = eval(host, step.script);
          ok = last == "true";
        }
        if (ok || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(kPollEvery);
      }
      check(ok, step.kind == Step::WaitFile ? "file written: " + step.what : step.what, ok ? "" : last);
    }
    if (failures) return;
  }
}

pid_t gRunner = 0;

// The processes whose parent is this one (the run's orphans are re-parented here).
std::vector<pid_t> leftoverChildren() {
  std::vector<pid_t> out;
  const std::string parentLine = "PPid:\t" + std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) {
        if (line == parentLine) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

void forwardSignal(int sig) {
  if (gRunner > 0) ::kill(gRunner, sig);
}

// Forks the run. In the child returns -1 (the child goes on with the run, and dies with this
// process). Here, as the reaper of every process the run starts, waits until all of them have
// ended and returns the child's exit status; a stopping signal is passed on to the child.
int superviseRun() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = ::getpid();
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(2);
    return -1;
  }
  gRunner = child;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int rc = 1;
  bool childEnded = false;
  std::chrono::steady_clock::time_point giveUp{};
  for (;;) {
    int st = 0;
    // Once the window's own process has ended, its helpers get kLeftoverLimit to follow it;
    // a helper still running then is named, killed, and fails the run (instead of a silent hang).
    pid_t p = ::waitpid(-1, &st, childEnded ? WNOHANG : 0);
    if (p < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing of the run is left
    }
    if (p == 0) {
      if (std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(kPollEvery);
        continue;
      }
      for (pid_t left : leftoverChildren()) {
        std::printf("FAIL still running %d s after the window's process ended: %d %s\n",
                    static_cast<int>(kLeftoverLimit.count()), static_cast<int>(left),
                    processName(left).c_str());
        ::kill(left, SIGKILL);
      }
      std::fflush(stdout);
      rc = 1;
      giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);  // and their orphans
      continue;
    }
    if (p == child) {
      rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      childEnded = true;
      giveUp = std::chrono::steady_clock::now() + kLeftoverLimit;
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool readyExit = false;
  int staySeconds = 0;
  std::string keepHome, setTheme, expectTheme;
  std::vector<Step> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ready-exit") readyExit = true;
    else if (a == "--set-theme" && i + 1 < argc) setTheme = argv[++i];
    else if (a == "--expect-theme" && i + 1 < argc) expectTheme = argv[++i];
    else if (a == "--home" && i + 1 < argc) keepHome = argv[++i];
    else if (a == "--stay" && i + 1 < argc) staySeconds = std::atoi(argv[++i]);
    else if (a == "--run" && i + 1 < argc) steps.push_back({Step::Run, "", argv[++i]});
    else if (a == "--wait" && i + 2 < argc) {
      steps.push_back({Step::Wait, argv[i + 1], argv[i + 2]});
      i += 2;
    } else if (a == "--wait-file" && i + 1 < argc) steps.push_back({Step::WaitFile, argv[++i], ""});
    else if (a == "--key" && i + 1 < argc) steps.push_back({Step::Key, argv[++i], ""});
    else if (a == "--type" && i + 1 < argc) steps.push_back({Step::Type, argv[++i], ""});
    else if (a == "--click" && i + 1 < argc) steps.push_back({Step::Click, "", argv[++i]});
    else if (a == "--type-timed" && i + 2 < argc) {
      steps.push_back({Step::TypeTimed, argv[i + 1], argv[i + 2]});
      i += 2;
    }
    else if (a == "--size" && i + 2 < argc) {
      steps.push_back({Step::Size, std::string(argv[i + 1]) + "," + argv[i + 2], ""});
      i += 2;
    } else if (a == "--shot" && i + 2 < argc) {
      steps.push_back({Step::Shot, argv[i + 1], argv[i + 2]});
      i += 2;
    }
    else {
      std::fprintf(stderr,
                   "usage: solvaren-window-check [--ready-exit [--stay SECONDS]] [--home DIR] "
                   "[--set-theme VALUE | --expect-theme VALUE | (--run SCRIPT | --wait WHAT SCRIPT | --wait-file PATH | --shot PATH SCRIPT | --key KEY | --type TEXT | --click SCRIPT | --type-timed TEXT PAUSE_MS | --size W H)...]\n");
      return 2;
    }
  }

  // A fresh home folder, removed at the end, only when none is given: with --home nothing of this
  // program's own is left in /tmp even when a signal stops it (as the benchmarks do).
  std::string home = keepHome;
  if (home.empty()) {
    char tmpl[] = "/tmp/solvaren-window-check-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 2;
    }
    home = tmpl;
  }
  ::setenv("HOME", home.c_str(), 1);

  if (!readyExit) {
    if (int rc = superviseRun(); rc >= 0) {
      std::error_code ec;
      if (keepHome.empty()) std::filesystem::remove_all(home, ec);
      return rc;
    }
  }

  platform::WebKitHost webkit;
  std::promise<void> readyP;
  std::shared_future<void> ready = readyP.get_future().share();
  std::atomic<bool> once{false};
  ObservingHost host(webkit, [&] {
    if (!once.exchange(true)) readyP.set_value();
  });

  std::jthread driver([&](std::stop_token) {
    if (ready.wait_for(kPageReadyLimit) != std::future_status::ready) {
      check(false, "page ready within 30 s");
      webkit.close();
      return;
    }
    if (readyExit) {
      std::printf("PAGE_READY\n");
      std::fflush(stdout);
      if (staySeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(staySeconds));
    } else if (!steps.empty()) {
      walk(webkit, steps);
    } else if (!setTheme.empty() || !expectTheme.empty()) {
      themeChecks(webkit, setTheme, expectTheme);
    } else {
      runChecks(webkit, home + "/window.png");
    }
    webkit.close();
  });

  int rc = app::runDesktop(host);
  driver.join();
  if (!readyExit) check(rc == 0, "program ended with status 0", std::to_string(rc));
  if (readyExit && keepHome.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return failures == 0 && rc == 0 ? 0 : 1;
}
