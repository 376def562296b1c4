#include "desktop/media_service.h"

#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/config.h"
#include "config/site.h"
#include "desktop/project_manager.h"
#include "desktop/settings_service.h"
#include "desktop/viewer_service.h"
#include "files/common.h"
#include "platform/window/binding.h"
#include "util/background.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/http.h"
#include "util/log.h"
#include "util/place.h"
#include "util/process.h"
#include "util/utf8.h"

namespace solvaren::desktop {

namespace {

// The longest image file name: well within the file system's 255 bytes, with room for the
// temporary sibling the file is written through.
constexpr size_t kNameMax = 200;
// How much of a failed answer "no image in response" quotes.
constexpr size_t kQuotedAnswerBytes = 200;

// Waits for a started program without holding anyone up: polls on a background task until it
// ends, and stops polling when the process shuts its background work down.
void reapInBackground(pid_t pid) {
  util::goBackground([pid] {
    const util::Context ctx = util::backgroundContext();
    for (;;) {
      pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) return;
      if (ctx.waitFor(std::chrono::milliseconds(100))) return;
    }
  });
}

// Starts program with one argument, without a shell, with a clean signal mask.
util::Status spawnWithArgument(const std::string& program, const std::string& argument) {
  auto pid = util::spawnInheriting(program, {argument});
  if (!pid) return util::fail("start " + program + ": " + util::errnoText(pid.error()));
  reapInBackground(*pid);
  return util::ok();
}

}  // namespace

util::OrderedJson toJson(const ImageResult& r) {
  util::OrderedJson j = util::OrderedJson::object();
  j["file_path"] = r.FilePath;
  j["base64"] = r.Base64;
  j["prompt"] = r.Prompt;
  if (!r.Revised.empty()) j["revised_prompt"] = r.Revised;
  return j;
}

std::string imageFileName(int64_t seconds, const std::string& prompt) {
  const std::string head = std::to_string(seconds) + "-";
  const std::string tail = ".png";
  std::string slug = slugify(prompt);
  const size_t room = kNameMax - head.size() - tail.size();
  if (slug.size() > room) {
    size_t cut = slug.rfind('-', room);
    slug.resize(cut == std::string::npos || cut == 0 ? room : cut);
  }
  return head + slug + tail;
}

const std::vector<ViewerLib>& viewerLibs() {
  static const std::vector<ViewerLib> libs = {
      {"three.min.js", "/npm/three@0.128.0/build/three.min.js",
       "9274bbcec8d96168626c732b5d31c775aa8cfb7eaa0599bec0c175908a2c1ce2"},
      {"STLLoader.js", "/npm/three@0.128.0/examples/js/loaders/STLLoader.js",
       "c392b93d1331e64082cbd76deb850fe5de11385472a3f4c5b7fe82ba216cb49e"},
      {"OBJLoader.js", "/npm/three@0.128.0/examples/js/loaders/OBJLoader.js",
       "e3c4cf3a6b061b6956e8e8d5cc360cf95da456dcced32961f859c8be6849a579"},
      // The package publishes no minified build; its browser bundle is served under the name the
      // page asks for.
      {"dxf-parser.min.js", "/npm/dxf-parser@1.1.2/dist/dxf-parser.js",
       "445dd62529369a4ef32520d8b6232031ea8af01f1029b08b2d876ff6b7807b7b"},
  };
  return libs;
}

MediaService::MediaService(AppCore& c, std::shared_ptr<ProjectManager> pm, SettingsService& s)
    : core(c), paths(std::move(pm)), settings(s), scriptCdn(config::DefaultScriptCdn()) {}

void MediaService::bind(std::vector<platform::BoundMethod>& methods) {
  using platform::bindMethod;
  methods.push_back(bindMethod("GenerateImage", this, &MediaService::GenerateImage));
  methods.push_back(bindMethod("GetCachedLib", this, &MediaService::GetCachedLib));
  methods.push_back(bindMethod("OpenWithOS", this, &MediaService::OpenWithOS));
  methods.push_back(bindMethod("ReadImageBase64", this, &MediaService::ReadImageBase64));
}

void MediaService::setScriptCdn(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::lock_guard lk(mu);
  scriptCdn = std::move(base);
}

void MediaService::setOpener(std::string program) {
  std::lock_guard lk(mu);
  opener = std::move(program);
}

util::Result<ImageResult> MediaService::GenerateImage(const std::string& prompt) {
  auto cloud = settings.cloud();
  if (!cloud) return util::fail("cloud config not set");
  auto root = paths.activeRoot();
  if (!root) return util::fail("no active project");

  util::HttpRequest req;
  req.method = "POST";
  req.url = util::secureEndpoint(cloud->endpoint) + "/v1/image/generate";
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", cloud->key}};
  req.body = util::dumpJson(util::Json{{"prompt", prompt}});
  req.timeout = kImageTimeout;
  auto resp = util::httpDo(util::Context::background(), req, kImageAnswerLimit);
  if (!resp) return util::fail(util::wrap("image request failed", resp.error()));
  if (resp->status != 200) return util::failf("image error ({}): {}", resp->status, resp->body);
  auto parsed = util::parseJson(resp->body);
  if (!parsed) return util::fail(util::wrap("parse error", parsed.error()));
  if (!parsed->is_object()) return util::failf("parse error: want object, got {}", parsed->type_name());

  std::optional<std::string> image;
  if (auto p = parsed->find("predictions"); p != parsed->end() && p->is_array() && !p->empty()) {
    const auto& first = (*p)[0];
    if (first.is_object()) {
      if (auto b = first.find("bytesBase64Encoded"); b != first.end() && b->is_string()) image = b->get<std::string>();
    }
  } else if (auto i = parsed->find("image"); i != parsed->end() && i->is_string()) {
    image = i->get<std::string>();
  }
  std::string revised = util::jsonStringOr(*parsed, "revised_prompt", "");
  if (!image || image->empty())
    return util::fail("no image in response: " + std::string(util::cutBytes(resp->body, kQuotedAnswerBytes)));

  const std::string name = imageFileName(core.nowSeconds(), prompt);
  std::string_view text = *image;
  if (size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = util::base64Decode(text);
  if (!bytes) return util::fail(util::wrap("base64 decode", bytes.error()));
  // Written beneath the project: a "generated-images" that leads out of it is refused.
  const std::string rel = std::string(kImagesDir) + "/" + name;
  if (auto st = util::writeBeneath(*root, rel, *bytes, util::kFileMode); !st) return util::fail(st.error());
  const std::string full = util::joinPath(*root, rel);
  util::logf("[desktop] image generated: {} ({} bytes)", full, bytes->size());
  core.events.emit("files_changed", nullptr);
  return ImageResult{std::string(kImagesDir) + "/" + name, "", prompt, revised};
}

std::optional<std::pair<uint64_t, uint64_t>> imagePixelSize(std::string_view b) {
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(b[i])); };
  auto be16 = [&](size_t i) { return byte(i) << 8 | byte(i + 1); };
  auto be32 = [&](size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  auto le16 = [&](size_t i) { return byte(i) | byte(i + 1) << 8; };
  auto le24 = [&](size_t i) { return le16(i) | byte(i + 2) << 16; };
  auto le32 = [&](size_t i) { return le16(i) | le16(i + 2) << 16; };
  if (b.size() >= 24 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) && b.substr(12, 4) == "IHDR")
    return std::pair{be32(16), be32(20)};
  if (b.size() >= 10 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return std::pair{le16(6), le16(8)};
  if (b.size() >= 26 && b.starts_with("BM")) {
    // The height is negative for a picture stored top-down.
    const uint64_t h = le32(22);
    return std::pair{le32(18), h & 0x80000000u ? (~h + 1) & 0xffffffffu : h};
  }
  if (b.size() >= 4 && b.starts_with(std::string_view("\xff\xd8", 2))) {
    // JPEG: the segments up to the first frame header (any coding: baseline, progressive,
    // lossless, arithmetic), each after a marker and its length.
    size_t i = 2;
    while (i + 4 <= b.size()) {
      if (byte(i) != 0xff) return std::nullopt;
      const uint64_t marker = byte(i + 1);
      if (marker == 0xff) {  // fill byte before a marker
        ++i;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // markers without a length
        i += 2;
        continue;
      }
      const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (frame) {
        if (i + 9 > b.size()) return std::nullopt;
        return std::pair{be16(i + 7), be16(i + 5)};
      }
      if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // end of image, or pixels before any frame
      i += 2 + be16(i + 2);
    }
    return std::nullopt;
  }
  if (b.size() >= 16 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    const std::string_view kind = b.substr(12, 4);
    if (kind == "VP8L" && b.size() >= 25 && byte(20) == 0x2f) {
      const uint64_t bits = le32(21);
      return std::pair{(bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1};
    }
    if (b.size() < 30) return std::nullopt;
    if (kind == "VP8X") return std::pair{le24(24) + 1, le24(27) + 1};
    if (kind == "VP8 ") return std::pair{le16(26) & 0x3fff, le16(28) & 0x3fff};
    return std::nullopt;
  }
  if (b.size() >= 6 && b.starts_with(std::string_view("\0\0\x01\0", 4))) {
    // An icon: the largest of its entries. An entry's own size is at most 256 × 256, but one
    // that holds a PNG is as large as that PNG says.
    std::pair<uint64_t, uint64_t> largest{0, 0};
    const uint64_t count = le16(4);
    for (uint64_t n = 0; n < count && 6 + 16 * (n + 1) <= b.size(); ++n) {
      const size_t entry = 6 + 16 * n;
      std::pair<uint64_t, uint64_t> size{byte(entry) ? byte(entry) : 256, byte(entry + 1) ? byte(entry + 1) : 256};
      const uint64_t at = le32(entry + 12);
      // Only a PNG is read inside: never the icon itself again.
      if (at < b.size() && b.substr(at).starts_with("\x89PNG"))
        if (auto inner = imagePixelSize(b.substr(at))) size = *inner;
      if (size.first * size.second > largest.first * largest.second) largest = size;
    }
    return largest;
  }
  return std::nullopt;
}

util::Result<std::string> MediaService::ReadImageBase64(const std::string& path) {
  auto place = paths.place(path);
  if (!place) return util::fail(place.error());
  util::ConfinementScope confined(place->root);
  auto tooLarge = [](int64_t n) {
    return util::failf("image too large to preview: {} bytes (at most {})", n, kImagePreviewBytes);
  };
  auto size = files::regularFileSize(place->full);
  if (!size) return util::fail(size.error());
  if (*size > kImagePreviewBytes) return tooLarge(*size);
  // One byte past the bound at most: a file that grew since it was measured is still refused.
  auto data = util::readFilePrefix(place->full, static_cast<size_t>(kImagePreviewBytes) + 1);
  if (!data) return util::fail(data.error());
  if (data->size() > static_cast<size_t>(kImagePreviewBytes)) return tooLarge(static_cast<int64_t>(data->size()));
  if (auto px = imagePixelSize(*data); px && px->first * px->second > kImagePreviewPixels)
    return util::failf("image too large to preview: {} x {} pixels (at most {})", px->first, px->second,
                       kImagePreviewPixels);
  return util::base64Encode(*data);
}

util::Status MediaService::OpenWithOS(const std::string& path) {
  // The program is handed the judged place (no link in it), never a link that leads out.
  auto place = paths.place(path);
  if (!place) return util::fail(place.error());
  const std::string* full = &place->full;
  std::string program;
  {
    std::lock_guard lk(mu);
    program = opener;
  }
  return spawnWithArgument(program, *full);
}

std::string MediaService::libsDir() const {
  return util::joinPath(core.store ? core.store->Dir() : util::desktopStateDir(), "libs");
}

util::Result<std::string> MediaService::GetCachedLib(const std::string& name) {
  const ViewerLib* lib = nullptr;
  for (const auto& l : viewerLibs())
    if (l.name == name) lib = &l;
  if (!lib) return util::failf("unknown lib: {}", name);

  const std::string dir = libsDir();
  const std::string cached = util::joinPath(dir, name);
  if (auto data = util::readFile(cached); data && data->size() > kLibMinBytes && util::sha256Hex(*data) == lib->sha256)
    return std::move(*data);

  std::string base;
  {
    std::lock_guard lk(mu);
    base = scriptCdn;
  }
  if (auto st = config::CheckDownloadAddress(base); !st) return util::fail(util::wrap("download " + name, st.error()));
  const std::string url = base + std::string(lib->cdnPath);
  util::logf("[desktop] downloading lib {} from {}", name, url);
  util::HttpRequest req;
  req.url = url;
  req.timeout = kLibTimeout;
  auto resp = util::httpDo(util::Context::background(), req, kLibSizeLimit);
  if (!resp) return util::fail(util::wrap("download " + name, resp.error()));
  if (resp->status != 200) return util::failf("download {}: HTTP {}", name, resp->status);
  if (std::string got = util::sha256Hex(resp->body); got != lib->sha256)
    return util::failf("integrity check failed for {}: SHA-256 {}, want {}", name, got, lib->sha256);
  // A library that cannot be kept is handed over all the same and downloaded again next time.
  util::Status kept = util::mkdirAll(dir, util::kDirMode);
  if (kept) kept = util::atomicWrite(cached, resp->body, util::kFileMode);
  if (kept) util::logf("[desktop] cached lib {} ({} bytes)", name, resp->body.size());
  else util::logf("[desktop] lib {} not kept: {}", name, kept.error().message);
  return std::move(resp->body);
}

}  // namespace solvaren::desktop
