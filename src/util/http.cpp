#include "util/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "util/crypto.h"
#include "util/curl_api.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace solvaren::util {

bool isCredentialHeader(std::string_view name) {
  std::string n = asciiLower(name);
  return n == "x-api-key" || n == "authorization" || n == "proxy-authorization" || n == "cookie";
}

std::string headerValue(const HttpHeaders& h, std::string_view name) {
  for (auto& [k, v] : h)
    if (asciiLower(k) == asciiLower(name)) return v;
  return "";
}

namespace {
constexpr size_t kPauseAbove = 8u << 20;  // buffered body bytes before the transfer pauses
// The body waits for its reader in pieces of at most this size (a network read larger than this
// is a piece of its own). A reader that falls behind takes piece after piece, each of which goes
// back to the allocator whole once read, so a long answer reuses the same warm memory instead of
// one buffer growing (and being copied) to the size of everything not yet read.
constexpr size_t kPieceBytes = 64u << 10;

// Idle transfer engines (libcurl multi handles), each holding the connection its last request
// left open, by scheme, host and port. A handle belongs to one request at a time: taken out for
// it, put back when its answer has been read to the end, so no connection is ever used by two
// threads at once. Guarded by mu. Never destroyed: the kept connections close with the process.
class KeptConnections {
 public:
  CURLM* take(const std::string& origin) {
    std::lock_guard lk(mu);
    auto it = idle.find(origin);
    if (it == idle.end() || it->second.empty()) return nullptr;
    CURLM* m = it->second.back();
    it->second.pop_back();
    return m;
  }
  // Keeps m for origin, or cleans it up when origin has enough idle handles.
  void give(const std::string& origin, CURLM* m) {
    {
      std::lock_guard lk(mu);
      std::vector<CURLM*>& list = idle[origin];
      if (list.size() < kKeptConnections) {
        list.push_back(m);
        return;
      }
    }
    detail::curl().multi_cleanup(m);
  }

 private:
  std::mutex mu;
  std::map<std::string, std::vector<CURLM*>> idle;
};

KeptConnections& keptConnections() {
  static auto* kept = new KeptConnections;
  return *kept;
}

// "scheme://host:port" with the default port filled in, or "" when the address cannot be read.
std::string originOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return "";
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  return u->scheme + "://" + asciiLower(u->host) + ":" + port;
}

std::string methodWord(const std::string& m) {
  if (m.empty()) return "Get";
  std::string w = asciiLower(m);
  w[0] = static_cast<char>(w[0] - 32);
  return w;
}
}  // namespace

struct HttpResponse::Impl {
  HttpRequest req;
  Context ctx;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;  // received and not yet read, oldest first (guarded by mu)
  size_t queued = 0;                // bytes in pieces (guarded by mu)
  bool headersReady = false;
  bool finished = false;
  bool paused = false;
  std::optional<Error> error;
  int status = 0;
  HttpHeaders headers;
  HttpHeaders pendingHeaders;

  // Redirects: the address asked for now, how many redirects were followed, and the target of
  // the answer being read when it is a redirect to follow (its body is dropped).
  std::string currentUrl;
  int redirectsFollowed = 0;
  std::optional<std::string> redirectTo;
  long redirectCode = 0;
  bool sameHostHttpsOnly = false;

  std::atomic<bool> abort{false};
  std::atomic<bool> resume{false};
  uint64_t ctxCallback = 0;
  std::jthread worker;
  // Where the multi handle goes back to ("" when the request keeps no connection), and whether
  // the whole answer arrived, which leaves its connection ready for another request.
  std::string keepFor;
  bool complete = false;

  ~Impl() {
    stop();
    if (worker.joinable()) worker.join();
    ctx.removeOnDone(ctxCallback);
    if (multi && easy) detail::curl().multi_remove_handle(multi, easy);
    if (easy) detail::curl().easy_cleanup(easy);
    if (multi && complete && !keepFor.empty()) {
      keptConnections().give(keepFor, multi);
    } else if (multi) {
      detail::curl().multi_cleanup(multi);
    }
    if (headerList) detail::curl().slist_free_all(headerList);
  }

  void stop() {
    abort = true;
    if (multi) detail::curl().multi_wakeup(multi);
  }

  std::string prefix() const { return methodWord(req.method) + " " + "\"" + req.url + "\""; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    std::string_view t = trimSpace(line);
    std::lock_guard lk(im->mu);
    if (t.starts_with("HTTP/")) {
      im->pendingHeaders.clear();
      return size * n;
    }
    if (t.empty()) {
      long code = 0;
      detail::curl().easy_getinfo(im->easy, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = im->req.redirects.maxRedirects > 0 && code >= 300 && code < 400 &&
                      !headerValue(im->pendingHeaders, "Location").empty();
      if (redirect) return im->decideRedirect(code) ? size * n : 0;  // 0 ends the transfer
      if (code >= 200 && !im->headersReady) {
        im->status = static_cast<int>(code);
        im->headers = im->pendingHeaders;
        im->headersReady = true;
        im->cv.notify_all();
      }
      return size * n;
    }
    if (auto c = t.find(':'); c != std::string_view::npos)
      im->pendingHeaders.emplace_back(std::string(trimSpace(t.substr(0, c))), std::string(trimSpace(t.substr(c + 1))));
    return size * n;
  }

  // Whether the redirect answer just read is followed (mu held). When not, error says why.
  bool decideRedirect(long code) {
    if (redirectsFollowed >= req.redirects.maxRedirects) {
      error = Error(prefix() + ": " +
                    (req.redirects.limitText.empty()
                         ? "stopped after " + std::to_string(req.redirects.maxRedirects) + " redirects"
                         : req.redirects.limitText));
      return false;
    }
    // The Location resolved against the address just asked for (it may be relative), whatever
    // its scheme: the check below names a scheme that is not followed, including one the HTTP
    // library was built without.
    std::string target;
    if (CURLU* u = detail::curl().url()) {
      char* full = nullptr;
      if (detail::curl().url_set(u, CURLUPART_URL, currentUrl.c_str(), 0) == CURLUE_OK &&
          detail::curl().url_set(u, CURLUPART_URL, headerValue(pendingHeaders, "Location").c_str(),
                                    CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
          detail::curl().url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
        target = full;
      }
      detail::curl().free(full);
      detail::curl().url_cleanup(u);
    }
    auto to = parseUrl(target);
    if (!to) {
      error = Error(prefix() + ": invalid redirect location");
      return false;
    }
    if (to->scheme != "http" && to->scheme != "https") {
      error = Error(prefix() + ": redirect to " + to->scheme + ": refused: only http and https are followed");
      return false;
    }
    if (sameHostHttpsOnly) {
      auto from = parseUrl(currentUrl);
      if (to->scheme != "https" || !from || asciiLower(to->host) != asciiLower(from->host)) {
        error = Error(prefix() + ": redirect to " + to->scheme + "://" + to->host +
                      " refused: this request follows redirects only to https://" + (from ? from->host : "") +
                      " (it carries credentials or asks for its own host only)");
        return false;
      }
    }
    redirectTo = std::move(target);
    redirectCode = code;
    return true;
  }

  // Sends the request again to the redirect target, when the answer just finished was one.
  bool followRedirect() {
    std::string url;
    long code = 0;
    {
      std::lock_guard lk(mu);
      if (!redirectTo) return false;
      url = std::move(*redirectTo);
      redirectTo.reset();
      code = redirectCode;
      ++redirectsFollowed;
      currentUrl = url;
      pendingHeaders.clear();
    }
    detail::curl().multi_remove_handle(multi, easy);
    detail::curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    std::string method = asciiLower(req.method.empty() ? "GET" : req.method);
    if (code == 303 ? method != "head" : ((code == 301 || code == 302) && method == "post"))
      detail::curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    detail::curl().multi_add_handle(multi, easy);
    return true;
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    if (im->abort) return 0;
    std::lock_guard lk(im->mu);
    if (im->redirectTo) return size * n;  // the body of a redirect that is followed
    if (im->queued >= kPauseAbove) {
      im->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!im->headersReady) {
      long code = 0;
      detail::curl().easy_getinfo(im->easy, CURLINFO_RESPONSE_CODE, &code);
      im->status = static_cast<int>(code);
      im->headers = im->pendingHeaders;
      im->headersReady = true;
    }
    // A reader only waits while nothing is queued, so only the first piece needs to wake it.
    const size_t len = size * n;
    const bool wake = im->pieces.empty();
    if (wake || im->pieces.back().size() + len > kPieceBytes) {
      im->pieces.emplace_back().reserve(std::max(len, kPieceBytes));
    }
    im->pieces.back().append(data, len);
    im->queued += len;
    if (wake) im->cv.notify_all();
    return size * n;
  }

  // The failure of a transfer as words. Called with mu held.
  Error transportError(CURLcode rc) {
    std::string detail = errbuf[0] ? std::string(errbuf) : detail::curl().easy_strerror(rc);
    std::string low = asciiLower(detail);
    long osErr = 0;
    detail::curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
    if (osErr == ECONNREFUSED) low += " connection refused";
    if (osErr == ECONNRESET) low += " connection reset";
    std::string msg;
    ErrorCode code = ErrorCode::None;
    // libcurl takes a header line of at most 100 KB and headers of at most 300 KB in all; past
    // either it gives up with words of its own ("Out of memory" for a line too long).
    if (!headersReady && (rc == CURLE_OUT_OF_MEMORY || low.find("too large response headers") != std::string::npos)) {
      return Error(prefix() + ": the answer's headers are too large (" +
                   (rc == CURLE_OUT_OF_MEMORY ? std::string("a line longer than 102400 bytes") : detail) + ")");
    }
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
        msg = low.find("refused") != std::string::npos ? "connect: connection refused (" + detail + ")"
                                                         : "dial tcp: " + detail;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        msg = "dial tcp: lookup: no such host (" + detail + ")";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        msg = "context deadline exceeded (Client.Timeout exceeded) (" + detail + ")";
        code = ErrorCode::Timeout;
        break;
      case CURLE_GOT_NOTHING:
        msg = "EOF (" + detail + ")";
        code = ErrorCode::UnexpectedEof;
        break;
      case CURLE_PARTIAL_FILE:
        msg = "unexpected EOF (" + detail + ")";
        code = ErrorCode::UnexpectedEof;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        if (low.find("reset") != std::string::npos) {
          msg = "read: connection reset by peer (" + detail + ")";
        } else {
          msg = "unexpected EOF (" + detail + ")";
        }
        code = ErrorCode::UnexpectedEof;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        msg = "tls: failed to verify certificate: " + detail;
        break;
      default:
        msg = detail;
    }
    return Error(prefix() + ": " + msg, code);
  }

  void run() {
    int running = 1;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      if (abort) break;
      if (resume.exchange(false)) detail::curl().easy_pause(easy, CURLPAUSE_CONT);
      CURLMcode mc = detail::curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (CURLMsg* m = detail::curl().multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          done = true;
        }
      }
      if (done && result == CURLE_OK && followRedirect()) {
        done = false;
        continue;
      }
      if (done || running == 0) break;
      detail::curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lk(mu);
    if (done && result == CURLE_OK && !error) {
      // The whole answer arrived, so its connection is fit for another request, even when the
      // reader had already stopped: a reader that stops right after the last byte of the body
      // may close the response while this loop is still collecting the transfer's end.
      complete = true;
    } else if (abort) {
      if (!error) {
        if (auto e = ctx.err()) {
          error = Error(prefix() + ": " + e->message, e->code);
        } else {
          error = Error("http: read on closed response body");
        }
      }
    } else if (result != CURLE_OK && !error) {
      error = transportError(result);
    }
    finished = true;
    if (!headersReady && !error) {
      long code = 0;
      detail::curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
      headers = pendingHeaders;
      headersReady = true;
    }
    cv.notify_all();
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

void HttpResponse::close() {
  if (impl_) impl_->stop();
}

Result<std::optional<std::string>> HttpResponse::read(const Context& ctx, Duration idle) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  auto ready = [&] { return !im.pieces.empty() || im.finished || ctx.done(); };
  if (!ready()) {
    lk.unlock();
    {
      // The guard goes while mu is free: its removal waits for a callback that is running, and
      // that callback takes mu.
      OnDoneGuard g(ctx, [&im] {
        { std::lock_guard l(im.mu); }
        im.cv.notify_all();
      });
      lk.lock();
      if (idle > Duration::zero()) {
        if (!im.cv.wait_for(lk, idle, ready)) {
          lk.unlock();
          return fail("no data for " + std::to_string(idle.count()) + "ns", ErrorCode::Timeout);
        }
      } else {
        im.cv.wait(lk, ready);
      }
      lk.unlock();
    }
    lk.lock();
  }
  if (!im.pieces.empty()) {
    // The oldest piece, taken whole: everything that arrived while the reader was busy, up to a
    // piece's size, in one hand-off, each byte copied once on its way in.
    std::string c = std::move(im.pieces.front());
    im.pieces.pop_front();
    im.queued -= c.size();
    if (im.paused && im.queued <= kPauseAbove / 2) {
      im.paused = false;
      im.resume = true;
      detail::curl().multi_wakeup(im.multi);
    }
    return std::optional<std::string>(std::move(c));
  }
  if (ctx.done()) {
    auto e = ctx.err();
    return fail(Error(im.prefix() + ": " + e->message, e->code));
  }
  if (im.error) return fail(*im.error);
  return std::optional<std::string>();
}

Result<std::string> HttpResponse::readAll(const Context& ctx, size_t limit) {
  std::string out;
  for (;;) {
    auto r = read(ctx);
    if (!r) return fail(r.error());
    if (!*r) return out;
    out += **r;
    if (limit > 0 && out.size() > limit) return fail("http: response body too large");
  }
}

Result<std::string> HttpResponse::readAtMost(const Context& ctx, size_t limit, bool* cut) {
  std::string out;
  if (cut != nullptr) *cut = false;
  while (out.size() < limit) {
    auto r = read(ctx);
    if (!r) return fail(r.error());
    if (!*r) return out;
    out += **r;
  }
  if (out.size() > limit) {
    out.resize(limit);
    if (cut != nullptr) *cut = true;
  } else if (cut != nullptr) {
    // Exactly at the limit: something was left when the body has not ended.
    auto next = read(ctx);
    if (!next) return fail(next.error());
    if (*next) {
      *cut = true;
    }
  }
  close();
  return out;
}

Status httpPreload() {
  std::string why;
  if (!detail::loadCurl(&why)) return fail("cannot start HTTP client: " + why);
  return ok();
}

Result<std::unique_ptr<HttpResponse>> httpOpen(const Context& ctx, const HttpRequest& req) {
  auto im = std::make_unique<HttpResponse::Impl>();
  im->req = req;
  im->ctx = ctx;
  if (auto e = ctx.err()) return fail(Error(im->prefix() + ": " + e->message, e->code));
  std::string why;
  if (!detail::loadCurl(&why)) return fail(im->prefix() + ": cannot start HTTP client: " + why);
  im->easy = detail::curl().easy_init();
  if (req.keepConnection) {
    im->keepFor = originOf(req.url);
    if (!im->keepFor.empty()) im->multi = keptConnections().take(im->keepFor);
  }
  if (!im->multi) im->multi = detail::curl().multi_init();
  if (!im->easy || !im->multi) return fail(im->prefix() + ": cannot start HTTP client");
  CURL* e = im->easy;
  detail::curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  detail::curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  detail::curl().easy_setopt(e, CURLOPT_PROXY, "");
  detail::curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  detail::curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  detail::curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  detail::curl().easy_setopt(e, CURLOPT_ERRORBUFFER, im->errbuf);
  detail::curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::onHeader);
  detail::curl().easy_setopt(e, CURLOPT_HEADERDATA, im.get());
  detail::curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::onData);
  detail::curl().easy_setopt(e, CURLOPT_WRITEDATA, im.get());
  detail::curl().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  detail::curl().easy_setopt(e, CURLOPT_USERAGENT, "solvaren/1.0");
  // Redirects are followed here, not by libcurl, which would resend every header to any host;
  // and only ever over http or https.
  detail::curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  detail::curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  im->currentUrl = req.url;
  im->sameHostHttpsOnly = req.redirects.sameHostHttpsOnly;
  for (const auto& h : req.headers)
    if (isCredentialHeader(h.first)) im->sameHostHttpsOnly = true;
  if (req.timeout > Duration::zero())
    detail::curl().easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  if (req.connectTimeout > Duration::zero())
    detail::curl().easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.connectTimeout).count()));
  if (!req.caFile.empty()) detail::curl().easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
  std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "GET") {
    detail::curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    detail::curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") detail::curl().easy_setopt(e, CURLOPT_POST, 1L);
    else detail::curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    detail::curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(im->req.body.size()));
    detail::curl().easy_setopt(e, CURLOPT_POSTFIELDS, im->req.body.data());
  }
  bool hasExpect = false;
  for (auto& [k, v] : req.headers) {
    im->headerList = detail::curl().slist_append(im->headerList, (k + ": " + v).c_str());
    if (asciiLower(k) == "expect") hasExpect = true;
  }
  if (!hasExpect) im->headerList = detail::curl().slist_append(im->headerList, "Expect:");
  detail::curl().easy_setopt(e, CURLOPT_HTTPHEADER, im->headerList);
  detail::curl().multi_add_handle(im->multi, e);

  HttpResponse::Impl* raw = im.get();
  im->ctxCallback = ctx.onDone([raw] { raw->stop(); });
  im->worker = std::jthread([raw] { raw->run(); });

  std::unique_lock lk(raw->mu);
  auto answered = [&] { return raw->headersReady || raw->finished; };
  if (req.headersTimeout > Duration::zero()) {
    if (!raw->cv.wait_for(lk, req.headersTimeout, answered)) {
      lk.unlock();
      raw->stop();
      if (auto e = ctx.err()) return fail(Error(raw->prefix() + ": " + e->message, e->code));
      return fail(Error(raw->prefix() + ": no answer within " + formatDuration(req.headersTimeout), ErrorCode::Timeout));
    }
  } else {
    raw->cv.wait(lk, answered);
  }
  if (!raw->headersReady) {
    Error err = raw->error ? *raw->error : Error(raw->prefix() + ": EOF", ErrorCode::UnexpectedEof);
    lk.unlock();
    return fail(err);
  }
  int status = raw->status;
  HttpHeaders headers = raw->headers;
  lk.unlock();
  auto resp = std::make_unique<HttpResponse>(std::move(im));
  resp->status_ = status;
  resp->headers_ = std::move(headers);
  return resp;
}

Result<HttpResult> httpDo(const Context& ctx, const HttpRequest& req, size_t maxBody, BodyLimit over) {
  auto r = httpOpen(ctx, req);
  if (!r) return fail(r.error());
  HttpResult out;
  out.status = (*r)->status();
  out.headers = (*r)->headers();
  auto body = over == BodyLimit::Cut && maxBody > 0 ? (*r)->readAtMost(ctx, maxBody, &out.cut)
                                                    : (*r)->readAll(ctx, maxBody);
  if (!body) return fail(body.error());
  out.body = std::move(*body);
  return out;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  UrlParts p;
  size_t se = url.find("://");
  if (se == std::string_view::npos || se == 0) return std::nullopt;
  p.scheme = asciiLower(url.substr(0, se));
  std::string_view rest = url.substr(se + 3);
  size_t pe = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, pe);
  p.path = pe == std::string_view::npos ? "" : std::string(rest.substr(pe));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t rb = auth.find(']');
    if (rb == std::string_view::npos) return std::nullopt;
    p.host = std::string(auth.substr(1, rb - 1));
    if (rb + 1 < auth.size() && auth[rb + 1] == ':') p.port = std::string(auth.substr(rb + 2));
  } else {
    size_t c = auth.rfind(':');
    if (c != std::string_view::npos) {
      p.host = std::string(auth.substr(0, c));
      p.port = std::string(auth.substr(c + 1));
    } else {
      p.host = std::string(auth);
    }
  }
  return p;
}

bool isLocalhost(std::string_view address) {
  auto u = parseUrl(address);
  if (!u) return false;
  std::string host = asciiLower(u->host);
  if (host == "localhost" || host == "::1") return true;
  // Any IPv4 loopback address (127.0.0.0/8), written as four decimal parts.
  auto parts = split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255)
      return false;
  }
  return true;
}

std::string secureEndpoint(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  if (url.size() >= kPlain.size() && asciiLower(url.substr(0, kPlain.size())) == kPlain && !isLocalhost(url))
    return "https://" + std::string(url.substr(kPlain.size()));
  return std::string(url);
}

std::string urlQueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace solvaren::util
