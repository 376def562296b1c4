#include "platform/window/webkit_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/window/call_pool.h"
#include "platform/window/display_loss.h"
#include "platform/window/page_runtime.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/process.h"

namespace solvaren::platform {

namespace {

constexpr const char* kIndexUri = "solvaren://app/index.html";
// Events held while the page is (re)loading; beyond this the oldest are dropped.
constexpr size_t kMaxHeldEvents = 10000;
constexpr auto kExternalOpenLimit = std::chrono::seconds(30);

// The page files of the open window. WebKit keeps a scheme handler for the whole process, so
// it is registered once and reads the files of whichever window is running.
std::mutex gAssetsMu;
const AssetSet* gAssets = nullptr;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isPageUri(std::string_view uri) { return startsWith(uri, std::string(kPageOrigin) + "/"); }

// Frames inside the page (sandboxed previews, canvases) may show these; nothing else is loaded.
bool isFrameLocalUri(std::string_view uri) {
  return startsWith(uri, "about:") || startsWith(uri, "data:") || startsWith(uri, "blob:");
}

bool isExternalLink(std::string_view uri) {
  return startsWith(uri, "http://") || startsWith(uri, "https://") || startsWith(uri, "mailto:");
}

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  const Asset* asset = nullptr;
  if (isPageUri(uri)) {
    std::lock_guard lk(gAssetsMu);
    if (gAssets) asset = gAssets->find(path ? path : "/");
  }
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  std::string type(asset->contentType);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void registerSchemeOnce(WebKitWebContext* wc) {
  static std::once_flag once;
  std::call_once(once, [wc] {
    webkit_web_context_register_uri_scheme(wc, kPageScheme, onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wc);
    webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);
  });
}

// Where the page's website data (its local storage) is kept between runs: the XDG data home
// ($XDG_DATA_HOME when it is absolute, else ~/.local/share), folder "Solvaren/webdata"; caches go
// to the XDG cache home. One context for the process, made on first use.
std::string xdgHome(const char* var, const char* fallback) {
  if (const char* x = std::getenv(var); x && util::isAbsPath(x)) return x;
  return util::joinPath(util::homeDir(), fallback);
}

WebKitWebContext* persistentContext() {
  static WebKitWebContext* wc = [] {
    std::string data = util::joinPath(xdgHome("XDG_DATA_HOME", ".local/share"), "Solvaren/webdata");
    std::string cache = util::joinPath(xdgHome("XDG_CACHE_HOME", ".cache"), "Solvaren/webdata");
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    return c;
  }();
  return wc;
}

// Once the page is ready, the heap the start-up freed (reading the configuration and the stores,
// building the page's script, serving its files) goes back to the system: about 2 MB less memory
// of the window's own process while it idles (measured from outside; malloc_trim returns the free
// pages of every allocation arena, not only the top of the main heap). Low priority, a second
// after the page's start-up calls, so it never delays them.
constexpr guint kTrimAfterReadySeconds = 1;

void trimHeapSoon() {
  g_timeout_add_seconds_full(G_PRIORITY_LOW, kTrimAfterReadySeconds, [](gpointer) -> gboolean {
    malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

// Runs fn on the GTK main thread (always queued, also when called from it).
void onMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

struct EndWatch;

}  // namespace

struct WebKitHost::Impl : std::enable_shared_from_this<WebKitHost::Impl> {
  // GTK thread only.
  bool alive = false;
  int endSignal = 0;  // the signal that closed the window of the last run, or 0
  EndWatch* ends = nullptr;  // the requests to end the process, while run() watches them
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  const WindowOptions* opts = nullptr;
  bool shutdownDone = false;

  CallTable table;
  std::string token;
  WindowContextPtr wctx;
  std::function<void()> cancelCtx;

  // Page events, from any thread.
  std::mutex evMu;
  std::deque<std::pair<std::string, std::string>> events;
  bool accepting = false;
  bool pageReady = false;
  bool drainScheduled = false;
  bool warnedDrop = false;

  // Declared last so that it is joined first: its tasks use the members above.
  CallPool pool;

  void queueEvent(std::string_view name, std::string payload) {
    bool schedule = false;
    {
      std::lock_guard lk(evMu);
      if (!accepting) return;
      if (events.size() >= kMaxHeldEvents) {
        events.pop_front();
        if (!warnedDrop) {
          warnedDrop = true;
          util::logf("[window] page not ready, dropping the oldest held events");
        }
      }
      events.emplace_back(std::string(name), std::move(payload));
      if (pageReady && !drainScheduled) schedule = drainScheduled = true;
    }
    if (schedule) onMain([self = shared_from_this()] { self->drainEvents(); });
  }

  void setPageReady(bool ready) {
    bool schedule = false;
    {
      std::lock_guard lk(evMu);
      pageReady = ready;
      if (ready && !events.empty() && !drainScheduled) schedule = drainScheduled = true;
    }
    if (schedule) onMain([self = shared_from_this()] { self->drainEvents(); });
  }

  // GTK thread: hands every queued event to the page in one script, in order.
  void drainEvents() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lk(evMu);
      drainScheduled = false;
      if (!pageReady || !alive || !view) return;
      batch.swap(events);
    }
    if (batch.empty()) return;
    std::string js = "window.__solvarenDispatch && window.__solvarenDispatch([";
    bool first = true;
    for (auto& [name, payload] : batch) {
      if (!first) js += ",";
      first = false;
      js += "[" + util::jsonQuote(name) + "," + payload + "]";
    }
    js += "]);";
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void openExternal(const std::string& uri) {
    pool.submit([uri] {
      util::ProcessOptions po;
      po.argv = {"xdg-open", uri};
      po.timeout = kExternalOpenLimit;
      auto r = util::runProcess(util::Context::background(), po);
      if (!r) util::logf("[window] cannot open {}: {}", uri, r.error().message);
    });
  }

  // GTK thread, once: the shut-down callback, then the window context ends.
  void finishWindow();
};

namespace {

// The requests to end the process that close the window first (SIGTERM: the session ends or
// `kill`; SIGINT: Ctrl+C where it was started; SIGHUP: that terminal closed). A signal the program
// was started with ignored (nohup) stays ignored. The first one closes the window as the user
// would. Ctrl+C has its usual effect back at once, so pressing it again ends the process without
// waiting. SIGTERM and SIGHUP stay caught until the window's shut-down is over: they come again
// without anyone asking (a closing terminal hangs up the program twice, once through its shell and
// once when the shell has gone; the session sends a hang-up right after its SIGTERM), and the
// shut-down they would cut short is the one that saves the open chat. It is bounded, so the
// process still ends soon.
// The shut-down runs on the toolkit's thread, whose loop turns no more until it is over, so the
// loop's sources cannot take a signal then: from its start a handler of our own takes them, with
// the same rules. A shut-down the close button began thus still ends the process with the status
// of the first signal that came during it, and a Ctrl+C after that ends it at once.
std::atomic<int> gSignalWhileClosing{0};
std::atomic<bool> gCtrlCWhileClosing{false};  // SIGINT is taken by onSignalWhileClosing
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void onSignalWhileClosing(int sig) {
  int none = 0;
  gSignalWhileClosing.compare_exchange_strong(none, sig);
  if (gCtrlCWhileClosing.exchange(false)) {
    struct sigaction usual {};
    usual.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &usual, nullptr);
  }
}

struct EndWatch {
  WebKitHost::Impl* self = nullptr;
  bool requested = false;
  std::array<std::pair<int, guint>, 3> sources{{{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}}};
  std::array<struct sigaction, 3> before{};  // each signal's action before start()
  std::array<bool, 3> ownHandler{};          // onSignalWhileClosing took it over

  void start(WebKitHost::Impl* host);
  void drop(int which) {
    for (auto& [sig, id] : sources)
      if (sig == which && id != 0) g_source_remove(std::exchange(id, 0u));
  }
  // The shut-down begins: the signals still watched go to onSignalWhileClosing.
  void whileClosing() {
    gSignalWhileClosing = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      auto [sig, id] = sources[i];
      if (id == 0 || ownHandler[i]) continue;
      if (sig == SIGINT) gCtrlCWhileClosing = true;
      struct sigaction take {};
      take.sa_handler = onSignalWhileClosing;
      take.sa_flags = SA_RESTART;
      sigemptyset(&take.sa_mask);
      ownHandler[i] = ::sigaction(sig, &take, nullptr) == 0;
    }
  }
  // The signal that came first during the shut-down, or 0; the watch ends and each signal it
  // took over has its action from before start() back.
  int stop() {
    for (auto& [sig, id] : sources)
      if (id != 0) g_source_remove(std::exchange(id, 0u));
    gCtrlCWhileClosing = false;
    for (size_t i = 0; i < sources.size(); ++i)
      if (std::exchange(ownHandler[i], false)) ::sigaction(sources[i].first, &before[i], nullptr);
    return gSignalWhileClosing.exchange(0);
  }
};

}  // namespace

void WebKitHost::Impl::finishWindow() {
  if (shutdownDone) return;
  shutdownDone = true;
  if (ends) ends->whileClosing();
  setPageReady(false);
  if (opts && opts->onShutdown) opts->onShutdown(wctx);
  if (cancelCtx) cancelCtx();
  std::lock_guard lk(evMu);
  accepting = false;
  events.clear();
}

namespace {

class WebKitWindowContext : public WindowContext {
 public:
  WebKitWindowContext(std::weak_ptr<WebKitHost::Impl> impl, util::Context ctx)
      : impl_(std::move(impl)), ctx_(std::move(ctx)) {}
  void emit(std::string_view name, const util::Json& payload) override {
    if (auto i = impl_.lock()) i->queueEvent(name, util::dumpJson(payload));
  }
  const util::Context& done() const override { return ctx_; }

 private:
  std::weak_ptr<WebKitHost::Impl> impl_;
  util::Context ctx_;
};

std::string replyOk(const std::string& resultJson) { return "{\"ok\":true,\"result\":" + resultJson + "}"; }
std::string replyError(const std::string& message) {
  return "{\"ok\":false,\"error\":" + util::jsonQuote(message) + "}";
}

void replyWith(WebKitScriptMessageReply* reply, JSCContext* jctx, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jctx, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean onCallMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebKitHost::Impl*>(data);
  JSCContext* jctx = jsc_value_get_context(value);
  const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
  if (!self->alive || !uri || !isPageUri(uri)) {
    replyWith(reply, jctx, replyError("forbidden"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto msg = util::parseJson(text);
  auto tok = msg && msg->is_object() ? util::jsonString(*msg, "token") : std::nullopt;
  if (!tok || !tokenEquals(*tok, self->token)) {
    replyWith(reply, jctx, replyError("forbidden"));
    return TRUE;
  }
  std::string kind = util::jsonStringOr(*msg, "kind", "");
  if (kind == "ready") {
    self->setPageReady(true);
    trimHeapSoon();
    replyWith(reply, jctx, replyOk("null"));
    if (self->opts && self->opts->onDomReady) {
      self->pool.submit([cb = self->opts->onDomReady, ctx = self->wctx] { cb(ctx); });
    }
    return TRUE;
  }
  std::string target = util::jsonStringOr(*msg, "target", "");
  auto args = util::parseJson(util::jsonStringOr(*msg, "args", ""));
  if (kind != "call" || target.empty() || !args) {
    replyWith(reply, jctx, replyError(args ? "malformed call" : "decoding arguments: " + args.error().message));
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(jctx);
  // Pool tasks hold the host by plain pointer (the pool is joined before the rest of the host
  // goes); the reply goes back through the GTK loop, which checks that the host is still there.
  std::weak_ptr<WebKitHost::Impl> weak = self->weak_from_this();
  self->pool.submit([self, weak, reply, jctx, target, args = std::move(*args)] {
    auto r = self->table.call(target, args);
    std::string out = r ? replyOk(*r) : replyError(r.error().message);
    onMain([weak, reply, jctx, out = std::move(out)] {
      auto host = weak.lock();
      if (host && host->alive) replyWith(reply, jctx, out);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jctx);
    });
  });
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebKitHost::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (isPageUri(uri) || isFrameLocalUri(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool clicked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                 webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked && webkit_navigation_action_is_user_gesture(nav) && isExternalLink(uri)) self->openExternal(uri);
  return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitHost::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->setPageReady(false);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // The top frame only ever shows the page itself.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !isPageUri(uri)) webkit_web_view_load_uri(view, kIndexUri);
  }
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // suppressed when the options turn the menu off
}

gboolean onEndRequest(gpointer data);

void EndWatch::start(WebKitHost::Impl* host) {
  self = host;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto& [sig, id] = sources[i];
    if (::sigaction(sig, nullptr, &before[i]) != 0 || before[i].sa_handler == SIG_IGN) continue;
    id = g_unix_signal_add(sig, onEndRequest, this);
  }
}

gboolean onEndRequest(gpointer data) {
  auto* watch = static_cast<EndWatch*>(data);
  int which = 0;
  for (auto& [sig, id] : watch->sources)
    if (id != 0 && g_main_current_source() != nullptr && g_source_get_id(g_main_current_source()) == id) which = sig;
  if (!watch->requested) {
    watch->requested = true;
    // SIGINT's own source ends when this returns, and with the last source of a signal its usual
    // effect comes back; the window goes after that, so Ctrl+C already ends the process at once
    // during the shut-down.
    if (which != SIGINT) watch->drop(SIGINT);
    WebKitHost::Impl& I = *watch->self;
    // A signal the loop took just before the close button's shut-down began (its handler then
    // took over) comes here after it: the process still ends with it.
    I.endSignal = which;
    if (I.window != nullptr) {
      util::logf("[window] closing on signal {}", which);
      // Destroyed, not asked to close: the toolkit refuses a close request while a dialog or
      // menu of the window holds the input, and nobody is there to dismiss it. Nothing here
      // keeps the window open on a close, so the shut-down is the same.
      onMain([host = I.shared_from_this()] {
        if (host->window != nullptr) gtk_widget_destroy(host->window);
      });
    }
  }
  if (which == SIGINT) {
    for (auto& [sig, id] : watch->sources)
      if (sig == SIGINT) id = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void onWindowDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebKitHost::Impl*>(data);
  self->finishWindow();
  self->alive = false;
  self->view = nullptr;
  self->window = nullptr;
  gtk_main_quit();
}

// The open window, for the end of the display (GTK thread).
WebKitHost::Impl* gOpenWindow = nullptr;

// The display has gone: nothing can be shown any more, but the shut-down does not need it, so it
// runs first, as on a close (the open chat is saved); the process then ends as it did before.
void onDisplayLost() {
  if (gOpenWindow != nullptr && g_main_context_is_owner(g_main_context_default())) {
    util::logf("[window] the display went away; shutting down");
    gOpenWindow->finishWindow();
  }
}

}  // namespace

WebKitHost::WebKitHost() : impl(std::make_shared<Impl>()) {}

WebKitHost::~WebKitHost() = default;

util::Status WebKitHost::run(const WindowOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("cannot open the window: no display available");
  whenTheDisplayIsLost(onDisplayLost);
  Impl& I = *impl;
  I.opts = &opts;
  I.table = CallTable(opts.bind);
  I.token = util::randomHex(32);
  I.shutdownDone = false;
  {
    std::lock_guard lk(gAssetsMu);
    gAssets = opts.assets;
  }

  WebKitWebContext* wc = persistentContext();
  registerSchemeOnce(wc);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-with-reply-received::") + kWebKitCallHandler;
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(onCallMessage), &I);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kWebKitCallHandler, nullptr);
  std::string script = webkitRuntimeScript(I.token, I.table.methodNames());
  std::string pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wc, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GdkRGBA bg{opts.background.r / 255.0, opts.background.g / 255.0, opts.background.b / 255.0,
             opts.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &I);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &I);
  if (!opts.contextMenu) g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &I);
  // Loading starts WebKit's processes; they come up while the window is built and the start-up
  // callback runs. The page's files and calls are served on this thread, so nothing of the page
  // is answered before the start-up is done.
  I.view = view;
  I.alive = true;
  webkit_web_view_load_uri(view, kIndexUri);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), opts.width, opts.height);
  // The window itself is painted in the page's background too: until the web view has drawn
  // its first picture the toolkit's own (light) window colour would show for a moment.
  {
    const std::string rule = "window { background-color: rgba(" + std::to_string(opts.background.r) + "," +
                             std::to_string(opts.background.g) + "," + std::to_string(opts.background.b) + "," +
                             std::to_string(opts.background.a / 255.0) + "); }";
    GtkCssProvider* css = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), &I);
  I.window = window;

  auto [ctx, cancel] = util::Context::withCancel(util::Context::background());
  I.cancelCtx = cancel;
  I.wctx = std::make_shared<WebKitWindowContext>(impl, ctx);
  {
    std::lock_guard lk(I.evMu);
    I.accepting = true;
    I.pageReady = false;
    I.events.clear();
  }

  I.endSignal = 0;
  EndWatch ends;
  ends.start(&I);
  I.ends = &ends;
  gtk_widget_show_all(window);
  if (opts.onStartup) opts.onStartup(I.wctx);
  gOpenWindow = &I;
  gtk_main();
  gOpenWindow = nullptr;

  if (I.window) {  // the loop ended without the window being closed
    I.finishWindow();
    GtkWidget* w = I.window;
    g_signal_handlers_disconnect_by_data(w, &I);
    I.alive = false;
    I.view = nullptr;
    I.window = nullptr;
    gtk_widget_destroy(w);
  }
  // Let WebKit finish tearing the view down before another window may open in this process.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  I.ends = nullptr;
  if (const int late = ends.stop(); I.endSignal == 0) I.endSignal = late;
  {
    std::lock_guard lk(gAssetsMu);
    if (gAssets == opts.assets) gAssets = nullptr;
  }
  I.opts = nullptr;
  return util::ok();
}

bool WebKitHost::drain(util::Duration d) { return impl->pool.drain(d); }

util::Result<std::string> WebKitHost::evaluate(const std::string& body, util::Duration timeout) {
  using P = std::promise<util::Result<std::string>>;
  auto prom = std::make_shared<P>();
  auto fut = prom->get_future();
  onMain([self = impl, body, prom] {
    if (!self->alive || !self->view) {
      prom->set_value(util::fail("the window is not open"));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        self->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          std::unique_ptr<std::shared_ptr<P>> p(static_cast<std::shared_ptr<P>*>(d));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!v) {
            (*p)->set_value(util::fail(err ? err->message : "script failed"));
            if (err) g_error_free(err);
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          (*p)->set_value(std::string(json ? json : "null"));
          g_free(json);
          g_object_unref(v);
        },
        new std::shared_ptr<P>(prom));
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return util::fail("script timed out");
  return fut.get();
}

util::Status WebKitHost::snapshotPng(const std::string& path, util::Duration timeout) {
  using P = std::promise<util::Status>;
  struct Req {
    std::shared_ptr<P> prom;
    std::string path;
  };
  auto prom = std::make_shared<P>();
  auto fut = prom->get_future();
  onMain([self = impl, prom, path] {
    if (!self->alive || !self->view) {
      prom->set_value(util::fail("the window is not open"));
      return;
    }
    webkit_web_view_get_snapshot(
        self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Req> req(static_cast<Req*>(d));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!s) {
            req->prom->set_value(util::fail(err ? err->message : "snapshot failed"));
            if (err) g_error_free(err);
            return;
          }
          cairo_status_t st = cairo_surface_write_to_png(s, req->path.c_str());
          cairo_surface_destroy(s);
          if (st != CAIRO_STATUS_SUCCESS) req->prom->set_value(util::fail(cairo_status_to_string(st)));
          else req->prom->set_value(util::ok());
        },
        new Req{prom, path});
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return util::fail("snapshot timed out");
  return fut.get();
}

namespace {

// One key press and release delivered to the window as the toolkit delivers the keyboard's.
void sendKeyEvent(GtkWidget* window, guint keyval, GdkModifierType mods) {
  GdkWindow* target = gtk_widget_get_window(window);
  if (!target) return;
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 code = 0;
  guint8 group = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
    code = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(target));
    ev->key.send_event = FALSE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = mods;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = code;
    ev->key.group = group;
    if (keyboard) gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

// The pointer moved to (x, y) of the view and its left button pressed and released there, as the
// toolkit delivers the mouse's.
void sendClick(GtkWidget* view, int x, int y) {
  GdkWindow* target = gtk_widget_get_window(view);
  if (!target) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  auto place = [&](GdkEvent* ev, double& ex, double& ey, double& rx, double& ry) {
    ex = x;
    ey = y;
    int ox = 0, oy = 0;
    gdk_window_get_origin(target, &ox, &oy);
    rx = ox + x;
    ry = oy + y;
    if (pointer) gdk_event_set_device(ev, pointer);
  };
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(target));
  motion->motion.time = GDK_CURRENT_TIME;
  place(motion, motion->motion.x, motion->motion.y, motion->motion.x_root, motion->motion.y_root);
  gtk_main_do_event(motion);
  gdk_event_free(motion);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->button.window = GDK_WINDOW(g_object_ref(target));
    ev->button.send_event = FALSE;
    ev->button.time = GDK_CURRENT_TIME;
    ev->button.button = 1;
    ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    place(ev, ev->button.x, ev->button.y, ev->button.x_root, ev->button.y_root);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

util::Status waitDone(std::future<util::Status>& fut, util::Duration timeout, const char* what) {
  if (fut.wait_for(timeout) != std::future_status::ready) return util::fail(std::string(what) + " timed out");
  return fut.get();
}

}  // namespace

util::Status WebKitHost::pressKey(const std::string& key, util::Duration timeout) {
  auto prom = std::make_shared<std::promise<util::Status>>();
  auto fut = prom->get_future();
  onMain([self = impl, key, prom] {
    if (!self->alive || !self->window) return prom->set_value(util::fail("the window is not open"));
    std::string name = key;
    int mods = 0;
    for (auto [prefix, mask] : {std::pair<std::string_view, int>{"shift+", GDK_SHIFT_MASK},
                                {"ctrl+", GDK_CONTROL_MASK}, {"alt+", GDK_MOD1_MASK}}) {
      if (name.starts_with(prefix)) {
        mods |= mask;
        name.erase(0, prefix.size());
      }
    }
    guint keyval = gdk_keyval_from_name(name.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return prom->set_value(util::fail("no such key: " + key));
    if (keyval == GDK_KEY_Tab && (mods & GDK_SHIFT_MASK)) keyval = GDK_KEY_ISO_Left_Tab;
    sendKeyEvent(self->window, keyval, static_cast<GdkModifierType>(mods));
    prom->set_value(util::ok());
  });
  return waitDone(fut, timeout, "key");
}

util::Status WebKitHost::typeText(const std::string& text, util::Duration timeout) {
  auto prom = std::make_shared<std::promise<util::Status>>();
  auto fut = prom->get_future();
  onMain([self = impl, text, prom] {
    if (!self->alive || !self->window) return prom->set_value(util::fail("the window is not open"));
    if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) {
      return prom->set_value(util::fail("text is not UTF-8"));
    }
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      const guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(c);
      const bool upper = g_unichar_isupper(c);
      sendKeyEvent(self->window, keyval, upper ? GDK_SHIFT_MASK : static_cast<GdkModifierType>(0));
    }
    prom->set_value(util::ok());
  });
  return waitDone(fut, timeout, "typing");
}

util::Status WebKitHost::click(int x, int y, util::Duration timeout) {
  auto prom = std::make_shared<std::promise<util::Status>>();
  auto fut = prom->get_future();
  onMain([self = impl, x, y, prom] {
    if (!self->alive || !self->view) return prom->set_value(util::fail("the window is not open"));
    sendClick(GTK_WIDGET(self->view), x, y);
    prom->set_value(util::ok());
  });
  return waitDone(fut, timeout, "click");
}

util::Status WebKitHost::resize(int width, int height, util::Duration timeout) {
  if (width <= 0 || height <= 0) return util::fail("window size must be positive");
  auto prom = std::make_shared<std::promise<util::Status>>();
  auto fut = prom->get_future();
  onMain([self = impl, width, height, prom] {
    if (!self->alive || !self->window) return prom->set_value(util::fail("the window is not open"));
    gtk_window_resize(GTK_WINDOW(self->window), width, height);
    prom->set_value(util::ok());
  });
  return waitDone(fut, timeout, "resize");
}

void WebKitHost::close() {
  onMain([self = impl] {
    if (self->window) gtk_window_close(GTK_WINDOW(self->window));
  });
}

int WebKitHost::endSignal() const { return impl->endSignal; }

}  // namespace solvaren::platform
