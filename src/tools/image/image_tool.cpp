/*
 * Asks an image service for one picture and saves it or reports its size. Execute checks the
 * parameters, takes one copy of the settings, builds either a gateway request or a direct one,
 * then reads the JSON answer and decodes the base64 image inside it. The setters may run on other
 * threads, since settings_ is touched only under mu_. From the moment the request is sent, each
 * failure goes through one lambda that strips the direct key.
 */
#include "tools/image/image_tool.h"

#include <cstdlib>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::image {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(120);
constexpr size_t kQuotedBodyBytes = 4096;
constexpr std::string_view kHiddenKey = "[hidden key]";

// The body is cut for use in an error text. The count is taken from what was really kept, so it
// stays right when the cut falls short of the limit to spare a character: 5000 ASCII bytes give
// 4096 and "[... 904 more bytes]".
std::string quotedBody(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  std::string_view head = util::cutBytes(body, kQuotedBodyBytes);
  return fmt::format("{}[... {} more bytes]", head, body.size() - head.size());
}

// An empty text counts as absent and also gives the fallback.
std::string textParam(const Params& params, std::string_view key, std::string_view fallback) {
  auto v = paramString(params, key);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::string envKey() {
  for (const char* name : {"GOOGLE_API_KEY", "NANOBANANA_API_KEY"}) {
    // An empty variable is passed over like an unset one, so the second name still gets its turn.
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// "~rest" names a place in the home folder: "~/img/a.png" and "~a.png" alike.
std::string expandTilde(const std::string& path) {
  if (!path.starts_with('~')) return path;
  return util::joinPath(util::homeDir(), path.substr(1));
}

// The text with every form of the key in it replaced.
std::string withoutKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  text = util::replaceAll(text, key, kHiddenKey);
  // The address carries the escaped key while a peer may echo the raw one, so both are replaced. A
  // key "a+b" is also looked for as "a%2Bb".
  if (std::string escaped = util::urlQueryEscape(key); escaped != key) text = util::replaceAll(text, escaped, kHiddenKey);
  return text;
}

}  // namespace

// Only these exact sizes are matched; nothing is computed, so "3072x2048" gives "1:1" although its
// sides stand 3 to 2.
std::string aspectRatioFor(std::string_view size) {
  if (size == "1536x1024") return "3:2";
  if (size == "1024x1536") return "2:3";
  if (size == "1792x1024" || size == "1920x1080") return "16:9";
  if (size == "1024x1792" || size == "1080x1920") return "9:16";
  return "1:1";
}

ImageTool::ImageTool(std::string apiBase) : BasicTool("GenerateImage"), apiBase_(std::move(apiBase)) {}

void ImageTool::SetCloudConfig(const std::string& endpoint, const std::string& apiKey) {
  // Both values change under one lock, so a reader never pairs a new endpoint with an old key.
  std::lock_guard lock(mu_);
  settings_.CloudEndpoint = endpoint;
  settings_.CloudAPIKey = apiKey;
}

void ImageTool::SetAPIKey(const std::string& key) {
  std::lock_guard lock(mu_);
  settings_.APIKey = key;
}

ImageTool::Settings ImageTool::settings() const {
  // The copy lets Execute run its long exchange without holding the lock; a setter called
  // meanwhile affects the next call only.
  std::lock_guard lock(mu_);
  return settings_;
}

util::Result<Result> ImageTool::Execute(const util::Context& ctx, const Params& params) {
  auto prompt = paramString(params, "prompt");
  // A missing prompt is returned as an error of the call itself; the later failures are a Result
  // that carries the failure text.
  if (!prompt || prompt->empty()) return util::fail("prompt is required");
  const std::string size = textParam(params, "size", "1024x1024");
  const std::string quality = textParam(params, "quality", "standard");
  const std::string style = textParam(params, "style", "vivid");
  const std::string output = paramString(params, "output").value_or("");
  const Settings s = settings();

  util::HttpRequest req;
  req.method = "POST";
  req.timeout = kExchangeTimeout;
  req.headers = {{"Content-Type", "application/json"}};
  std::string directKey;  // the key that travels in the address, hidden from every failure text
  // Cloud mode needs both values. With either one empty the call goes the direct way.
  if (!s.CloudEndpoint.empty() && !s.CloudAPIKey.empty()) {
    req.url = util::secureEndpoint(s.CloudEndpoint) + "/v1/image/generate";
    req.headers.emplace_back("X-API-Key", s.CloudAPIKey);
    req.body = util::dumpJsonHtmlSafe(util::Json{{"prompt", *prompt}, {"quality", quality}, {"size", size}});
  } else {
    directKey = !s.APIKey.empty() ? s.APIKey : envKey();
    if (directKey.empty())
      return Result::failure("API key not configured. Set GOOGLE_API_KEY or NANOBANANA_API_KEY, or use cloud mode");
    req.url = apiBase_ + std::string(kPredictPath) + "?key=" + util::urlQueryEscape(directKey);
    // The key is part of this address, so redirects are held to the same host over https.
    req.redirects.sameHostHttpsOnly = true;
    req.body = util::dumpJsonHtmlSafe(
        util::Json{{"instances", util::Json::array({{{"prompt", *prompt}}})},
                   {"parameters", {{"aspectRatio", aspectRatioFor(size)}, {"personGeneration", "allow_adult"}, {"sampleCount", 1}}}});
  }
  // Failures may quote the address or the peer's answer: neither may show the key. Successes are
  // the tool's own texts.
  auto failed = [&](std::string text) { return Result::failure(withoutKey(std::move(text), directKey)); };

  auto opened = util::httpOpen(ctx, req);
  if (!opened) return failed("API request failed: " + opened.error().message);
  // The status is not consulted: the answer's body decides.
  auto body = (*opened)->readAll(ctx, kImageAnswerBound);
  if (!body) return failed("Failed to read response: " + body.error().message);
  auto parsed = util::parseJson(*body);
  // Valid JSON that is not an object is refused here, because the lookups below need an object.
  if (!parsed || !parsed->is_object()) {
    std::string why = parsed ? "the answer is not a JSON object" : parsed.error().message;
    return failed(fmt::format("Failed to parse response: {} - {}", why, quotedBody(*body)));
  }
  // The service's own message is looked for first; otherwise such an answer would end as "No image
  // generated".
  if (auto err = parsed->find("error"); err != parsed->end() && err->is_object())
    return failed(util::jsonStringOr(*err, "message", ""));
  auto predictions = parsed->find("predictions");
  if (predictions == parsed->end() || !predictions->is_array() || predictions->empty())
    return failed("No image generated");
  // Only the first prediction is read, matching the sampleCount of 1 asked for.
  auto image = util::base64Decode(util::jsonStringOr((*predictions)[0], "bytesBase64Encoded", ""));
  if (!image) return failed("Failed to decode image: " + image.error().message);

  if (output.empty()) {
    return Result::ok(
        fmt::format("Image generated: {} bytes, {}, {} quality, {} style", image->size(), size, quality, style));
  }
  const std::string path = expandTilde(output);
  // A bare file name has no folder to create.
  if (std::string dir = util::dirName(path); !dir.empty() && dir != ".") {
    if (auto err = files::mkdirAll(dir, util::kDirMode))
      return failed("Failed to create directory: " + err->text);
  }
  if (auto err = files::atomicWriteWithRetry(path, *image))
    return failed("Failed to save image: " + err->text);
  return Result::ok(fmt::format("Image saved to: {} ({} bytes, {})", path, image->size(), size));
}

}  // namespace solvaren::tools::image
