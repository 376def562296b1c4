/*
 * Fetches one address over HTTP and turns the response into a bounded text result. Execute wraps
 * fetch so that a thrown exception becomes a failed Result. fetch checks the parameters, opens the
 * request, reads a bounded body and reduces it to text when the content type is HTML. The order of
 * the last steps matters: the prompt header goes on before the length cut, the notices after it.
 */
#include "tools/web/fetch_tool.h"

#include <execinfo.h>

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "tools/web/html_text.h"
#include "util/http.h"
#include "util/gofmt.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::web {

namespace {

constexpr int64_t kDefaultMaxLength = 10000;
constexpr auto kFetchTimeout = std::chrono::seconds(30);
constexpr int kMaxRedirects = 4;
constexpr size_t kLittleContent = 150;
// A UTF-8 character has at most four bytes, so three more complete one that starts on the last
// byte kept.
constexpr size_t kUtf8Tail = 3;
constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Solvaren/1.0)";

constexpr std::string_view kLittleContentWarning =
    "\n\n[WARNING: Very little content returned. This site likely uses JavaScript rendering (SPA). WebFetch "
    "cannot render JavaScript. CHANGE STRATEGY: Use WebSearch to find the information from a different source, or "
    "use Execute with Invoke-WebRequest to access an API endpoint directly.]";

// Runs cancel on every way out of the scope, exceptions included. cancel must hold a callable: an
// empty std::function throws, which ends the program from a destructor.
struct CancelOnExit {
  std::function<void()> cancel;
  ~CancelOnExit() { cancel(); }
};

// The call stack at this point, one frame a line.
std::string callStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come in one allocated block, so a single free releases them all; when it is null
  // each frame prints as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

// An address a request can be made of: a scheme, a host, and no blank or control character.
bool usableAddress(std::string_view url) {
  // Read as unsigned, so bytes of 0x80 and above do not turn negative and count as control
  // characters.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) return false;
  auto parts = util::parseUrl(url);
  return parts && !parts->host.empty();
}

}  // namespace

WebFetchTool::WebFetchTool() : BasicTool("WebFetch") {}

util::Result<Result> WebFetchTool::Execute(const util::Context& ctx, const Params& params) {
  try {
    return fetch(ctx, params);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[WebFetch] panic recovered: %s\n%s\n", e.what(), callStack().c_str());
    return Result::failure(fmt::format("WebFetch panicked while processing response: {}", e.what()));
  } catch (...) {
    std::fprintf(stderr, "[WebFetch] panic recovered: %s\n%s\n", "unknown fault", callStack().c_str());
    return Result::failure("WebFetch panicked while processing response: unknown fault");
  }
}

util::Result<Result> WebFetchTool::fetch(const util::Context& ctx, const Params& params) {
  auto url = paramString(params, "url");
  if (!url || url->empty()) return util::fail("url is required");
  std::string address = *url;
  if (!address.starts_with("http://") && !address.starts_with("https://")) address = "https://" + address;
  int64_t maxLength = paramInt(params, "max_length").value_or(kDefaultMaxLength);
  if (maxLength < 0) return Result::failure(fmt::format("max_length cannot be negative: {}", maxLength));
  std::string prompt = paramString(params, "prompt").value_or("");
  std::string selector = paramString(params, "selector").value_or("");

  // One 30-second limit covers both opening the request and reading the body.
  auto [call, cancel] = util::Context::withTimeout(ctx, kFetchTimeout);
  CancelOnExit cancelAtEnd{cancel};

  if (!usableAddress(address)) return Result::failure(fmt::format("parse {}: invalid URL", util::quote(address)));
  util::HttpRequest req;
  req.url = address;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.redirects.maxRedirects = kMaxRedirects;
  req.redirects.limitText = "too many redirects";
  auto opened = util::httpOpen(call, req);
  if (!opened) return Result::failure(opened.error().message);
  auto& resp = **opened;
  if (resp.status() != 200)
    return Result::failure(
        fmt::format("HTTP {}. Try a different URL or check if it requires authentication.", resp.status()));
  // A few bytes past the bound show whether the cut would split a character; the body is cut
  // before it.
  auto body = resp.readAtMost(call, kFetchBodyBound + kUtf8Tail);
  if (!body) return Result::failure(body.error().message);
  if (body->size() > kFetchBodyBound) body->resize(util::cutBytes(*body, kFetchBodyBound).size());

  // Matches "text/html; charset=utf-8" and "application/xhtml+xml" alike. For other types the
  // selector has no effect.
  const bool html = resp.header("Content-Type").find("html") != std::string::npos;
  std::string text;
  if (html) {
    text = selector.empty() ? extractTextFromHTML(*body) : extractBySelector(*body, selector);
  } else {
    text = std::move(*body);
  }
  if (!prompt.empty()) text = fmt::format("[Extraction instruction: {}]\n\n---\n\n{}", prompt, text);
  // maxLength was checked to be non-negative, so the casts cannot wrap. The prompt header counts
  // towards the limit; with max_length 0 only the notice remains of a non-empty text.
  if (text.size() > static_cast<uint64_t>(maxLength)) {
    text = std::string(util::cutBytes(text, static_cast<size_t>(maxLength)));
    text += fmt::format(
        "\n\n[Output truncated at {} chars. Use 'selector' to extract specific sections, or 'max_length' to increase "
        "limit.]",
        maxLength);
  }
  // Added after the cut, so the warning is never cut off and the result can be longer than
  // max_length.
  if (html && util::trimSpace(text).size() < kLittleContent) text += kLittleContentWarning;
  return Result::ok(std::move(text));
}

}  // namespace solvaren::tools::web
