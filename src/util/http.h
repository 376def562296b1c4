// HTTP client over libcurl. Certificates are always verified, proxy settings from the
// environment are ignored, and there is no overall time-out unless a request asks for one:
// the caller's Context bounds each request and ends it within ~100 ms of cancellation.
// httpOpen returns once the response headers are in; the body is then read piece by piece
// (a background task owns the transfer). Transport failures read as "unexpected EOF",
// "connection reset by peer", "connection refused", ... so retry rules can match on them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace solvaren::util {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; "" when absent.
std::string headerValue(const HttpHeaders& h, std::string_view name);

// What a request does with a redirect (a 3xx answer with a Location). The answer's body is
// dropped and the request is sent again to the target: 301, 302 and 303 turn a POST into a GET
// without a body, 307 and 308 keep the method and the body. Only http and https targets are
// followed; any other scheme is an error.
struct RedirectPolicy {
  // How many redirects one request follows; one more fails with "stopped after N redirects"
  // (or with limitText when one is set). 0: a redirect answer is returned to the caller as it is.
  int maxRedirects = 10;
  std::string limitText;
  // Follow only to the request's own host over https. A redirect anywhere else fails with
  // "redirect to <scheme>://<host> refused: ..." and nothing is sent there. A request that carries
  // credentials (X-API-Key, Authorization, Proxy-Authorization or Cookie) always gets this rule,
  // whatever is set here, so a key never leaves for another host or travels in clear.
  bool sameHostHttpsOnly = false;
};

// Headers that carry credentials (compared without regard to case).
bool isCredentialHeader(std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. A header with an empty value is not sent, and keeps the client from adding
  // its own header of that name (libcurl's "Accept: */*"): {"Accept", ""} sends no Accept.
  HttpHeaders headers;
  std::string body;
  Duration timeout{0};         // whole exchange including the body; 0: none
  // How long the answer's headers may take once the request is under way; 0: no limit. Past it
  // the request is abandoned and httpOpen fails with code Timeout ("... no answer within <d>").
  Duration headersTimeout{0};
  Duration connectTimeout{0};  // 0: libcurl's default
  std::string caFile;          // extra trust anchors (tests with their own certificate)
  RedirectPolicy redirects;
  // Keep the connection for the next request to the same scheme, host and port that also asks
  // for it. It is kept only when the whole answer arrived and the server keeps it open (an
  // HTTP/1.1 answer without "Connection: close"); an answer cut short, closed or cancelled closes
  // it. A kept connection the server has closed meanwhile is replaced by a new one, unnoticed by
  // the caller. Up to kKeptConnections idle connections are kept per scheme, host and port.
  bool keepConnection = false;
};
inline constexpr size_t kKeptConnections = 4;

class HttpResponse {
 public:
  ~HttpResponse();
  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headerValue(headers_, name); }

  // The next piece of the body: a value, nullopt at the clean end, or an error (transport
  // failure or ctx ended). With an idle limit, waiting longer than it gives an error with
  // code Timeout and the transfer stays open (the caller decides).
  Result<std::optional<std::string>> read(const Context& ctx, Duration idle = Duration::zero());
  // The rest of the body; more than limit bytes (when limit > 0) is an error
  // ("http: response body too large").
  Result<std::string> readAll(const Context& ctx, size_t limit = 0);
  // At most limit bytes of the rest of the body; what lies beyond is never read: the transfer
  // is closed as soon as the limit is reached. cut (when given) tells whether anything was left.
  Result<std::string> readAtMost(const Context& ctx, size_t limit, bool* cut = nullptr);
  // Aborts the transfer; later reads report "http: read on closed response body".
  void close();

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  HttpHeaders headers_;
  friend Result<std::unique_ptr<HttpResponse>> httpOpen(const Context&, const HttpRequest&);
};

Result<std::unique_ptr<HttpResponse>> httpOpen(const Context& ctx, const HttpRequest& req);

// The HTTP library is loaded by the first request of a process, not at start (its dependencies
// cost every start several milliseconds). This loads it now; later calls return at once. The
// error says why it cannot be loaded.
Status httpPreload();

struct HttpResult {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool cut = false;  // BodyLimit::Cut left part of the body unread
};
// What a body longer than the limit gives: an error, or its first bytes (the rest unread).
enum class BodyLimit { Fail, Cut };
// The whole exchange; the body is limited to maxBody bytes when maxBody > 0.
Result<HttpResult> httpDo(const Context& ctx, const HttpRequest& req, size_t maxBody = 0,
                          BodyLimit over = BodyLimit::Fail);

// Parsed pieces of a URL (scheme, host without brackets, port or "", path with query).
struct UrlParts {
  std::string scheme, host, port, path;
};
std::optional<UrlParts> parseUrl(std::string_view url);
// Whether an address names the local machine: its host is exactly "localhost", "::1" or an
// IPv4 loopback address (127.x.y.z written as four decimal parts). Plain http is accepted only
// for such addresses.
bool isLocalhost(std::string_view address);
// The address a request carrying a key goes to: a plain "http://" address of another machine
// becomes "https://" (the scheme compared without regard to case); anything else is unchanged.
std::string secureEndpoint(std::string_view url);
// Percent-encoding for query values.
std::string urlQueryEscape(std::string_view s);

}  // namespace solvaren::util
