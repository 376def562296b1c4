/*
 * Fetches the runtime manifest, downloads an archive and checks a file's digest. Both network
 * calls build their request with getRequest, open it through openWithIdle and read the body with
 * readPiece, so the same idle limit covers the wait for the answer and each wait for data. A
 * download collects its bytes in a ".partial" file beside the destination and is renamed only at
 * the end of the body. Download does not check the digest itself: VerifySHA256 is a separate step
 * on the finished file.
 */
#include "runtime/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "util/crypto.h"
#include "util/files.h"
#include "util/project_fs.h"
#include "util/place.h"
#include "util/gofmt.h"
#include "util/http.h"
#include "util/json.h"
#include "util/timer.h"

namespace solvaren::runtime {

namespace {

// The manifest is a small document; anything larger is refused.
constexpr size_t kMaxManifestBytes = 1 << 20;

// An open response and the context its transfer lives under.
struct OpenResponse {
  // A child of the caller's context: cancelling it ends this transfer alone and leaves the
  // caller's context running.
  util::Context ctx;
  std::function<void()> cancel;
  std::unique_ptr<util::HttpResponse> resp;
  // Closes the response while its context is still live and cancels after that. When opening
  // failed there is no response, and only the cancellation runs.
  ~OpenResponse() {
    if (resp) resp->close();
    if (cancel) cancel();
  }
};

// httpOpen that gives up when no answer arrives within the idle limit ("no response for 1m0s",
// code Timeout).
util::Result<std::unique_ptr<OpenResponse>> openWithIdle(const util::Context& ctx, const util::HttpRequest& req,
                                                          util::Duration idle) {
  auto out = std::make_unique<OpenResponse>();
  auto [child, cancel] = util::Context::withCancel(ctx);
  out->ctx = child;
  out->cancel = cancel;
  // Shared because the timer's callback keeps its own copy, which stays valid even if it runs when
  // this function has already returned.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  uint64_t timer = util::Timer::instance().schedule(util::SteadyClock::now() + idle, [fired, cancel] {
    fired->store(true);
    cancel();
  });
  auto r = util::httpOpen(child, req);
  // The timer covers only the wait for the answer. It is stopped here so that it cannot cut off
  // the body, whose waits readPiece limits.
  util::Timer::instance().cancel(timer);
  if (!r) {
    // Cancellation by the caller also makes the opening fail. Only when the timer fired and the
    // caller's context is still live is the failure reported as a timeout; otherwise the original
    // error is kept.
    if (fired->load() && !ctx.done())
      return util::fail("no response for " + util::formatDuration(idle), util::ErrorCode::Timeout);
    return util::fail(r.error());
  }
  out->resp = std::move(*r);
  return out;
}

// Shared by the manifest and the archive, so both follow the same redirect limit and trust the
// same extra certificates.
util::HttpRequest getRequest(const std::string& url, const FetchOptions& opts) {
  util::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.caFile = opts.caFile;
  req.redirects.maxRedirects = 10;
  return req;
}

// Needs a host as well as the right scheme, so a "file" address or a bare path is refused before
// any request is made.
bool isHttpAddress(const std::string& url) {
  auto u = util::parseUrl(url);
  return u && !u->host.empty() && (u->scheme == "http" || u->scheme == "https");
}

// A piece of the body, or nullopt at its end; a stall longer than the idle limit is an error.
util::Result<std::optional<std::string>> readPiece(OpenResponse& o, util::Duration idle) {
  // The limit is given anew to each read, so a slow transfer may last far longer than it as long
  // as data keeps coming.
  auto r = o.resp->read(o.ctx, idle);
  if (!r && r.error().is(util::ErrorCode::Timeout))
    return util::fail("no data received for " + util::formatDuration(idle), util::ErrorCode::Timeout);
  return r;
}

}  // namespace

// Lenient about absence and strict about type: a missing or null field keeps its default, while
// one wrong type fails the whole manifest, even in a build for another platform. Unknown fields
// are ignored.
util::Result<RuntimeManifest> parseManifest(std::string_view body) {
  auto j = util::parseJson(body);
  if (!j) return util::fail(j.error());
  if (!j->is_object()) return util::fail("manifest is not a JSON object");
  RuntimeManifest m;
  // Leaves out untouched when the field is missing or null, so callers cannot tell absence from an
  // empty string.
  auto str = [](const util::Json& o, const char* key, std::string& out) -> util::Status {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return util::ok();
    if (!it->is_string()) return util::fail(fmt::format("field {} is not a string", key));
    out = it->get<std::string>();
    return util::ok();
  };
  if (auto st = str(*j, "runtime", m.runtime); !st) return util::fail(st.error());
  if (auto st = str(*j, "version", m.version); !st) return util::fail(st.error());
  if (auto it = j->find("builds"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return util::fail("field builds is not an object");
    for (auto& [key, b] : it->items()) {
      if (!b.is_object()) return util::fail(fmt::format("build {} is not an object", key));
      Build build;
      if (auto st = str(b, "url", build.url); !st) return util::fail(st.error());
      if (auto st = str(b, "sha256", build.sha256); !st) return util::fail(st.error());
      // A missing size stays 0, the same as a stated zero.
      if (auto s = b.find("size"); s != b.end() && !s->is_null()) {
        auto n = util::jsonToInt64(*s);
        if (!n) return util::fail(fmt::format("build {}: size is not an integer", key));
        build.size = *n;
      }
      m.builds[key] = std::move(build);
    }
  }
  return m;
}

util::Result<RuntimeManifest> FetchManifest(const util::Context& ctx, const std::string& site,
                                            const FetchOptions& opts) {
  // Trailing slashes are dropped because kManifestPath brings its own: "site//" becomes
  // "site/runtimes/manifest.json". A site made only of slashes ends up empty and is refused below.
  std::string base = site;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return util::fail("failed to fetch manifest: no download site is set");
  auto o = openWithIdle(ctx, getRequest(base + kManifestPath, opts), opts.idleLimit);
  if (!o) return util::fail(util::wrap("failed to fetch manifest", o.error()));
  if ((*o)->resp->status() != 200) return util::failf("manifest server returned {}", (*o)->resp->status());
  std::string body;
  while (true) {
    auto piece = readPiece(**o, opts.idleLimit);
    if (!piece) return util::fail(util::wrap("failed to fetch manifest", piece.error()));
    if (!*piece) break;
    body += **piece;
    // Checked after each piece, so memory goes past the limit by one piece at most. A body of
    // exactly 1048576 bytes still passes.
    if (body.size() > kMaxManifestBytes) return util::fail("failed to parse manifest: manifest too large");
  }
  auto m = parseManifest(body);
  if (!m) return util::fail(util::wrap("failed to parse manifest", m.error()));
  return m;
}

util::Status Download(const util::Context& ctx, const std::string& url, const std::string& dest,
                      const ProgressFn& progress, const FetchOptions& opts) {
  if (!isHttpAddress(url))
    return util::fail("download request failed: unsupported address " + util::quote(url) + " (http or https only)");
  const std::string partial = dest + ".partial";
  int64_t offset = 0;
  struct stat st;
  // lstat does not follow links, so only a regular file under the partial name counts as an
  // earlier attempt; a link or a folder there leaves the offset at 0.
  if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) offset = st.st_size;

  auto req = getRequest(url, opts);
  // With 1000 bytes held the header is "bytes=1000-", which asks for everything from the byte
  // after the last one held.
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  auto o = openWithIdle(ctx, req, opts.idleLimit);
  if (!o) return util::fail(util::wrap("download request failed", o.error()));
  auto& resp = *(*o)->resp;
  int status = resp.status();
  if (offset > 0 && status != 206) {
    // The server sends the whole file again: the partial one is written over from its start
    // (O_TRUNC below), so a removal that fails changes nothing.
    util::ignoreResult(util::removeProjectEntry(util::dirName(partial), util::baseName(partial)),
                       "the partial file is truncated when opened below");
    offset = 0;
  }
  if (status != 200 && status != 206) return util::failf("server returned {}", status);
  std::string type = resp.header("Content-Type");
  if (type == "text/html" || type == "text/html; charset=utf-8")
    return util::fail("server returned HTML instead of binary — runtime package not yet available for this platform");

  int64_t length = -1;
  // The whole header must be one non-negative number; "12ab" or an empty value leaves the length
  // at -1, meaning unknown.
  if (std::string cl = resp.header("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) length = v;
  }
  // A 206 answer states only the length of the rest: 1000 bytes held and a length of 500 give a
  // total of 1500. A 200 answer states the full length.
  int64_t total = length < 0 ? -1 : (status == 206 ? offset + length : length);
  if (status == 200) offset = 0;

  // Appending puts the new bytes after those held; from offset 0 the file is emptied first, so no
  // old tail can remain behind a shorter body.
  int flags = O_WRONLY | O_CREAT | (offset == 0 ? O_TRUNC : O_APPEND);
  auto opened = util::openProjectFile(util::dirName(partial), util::baseName(partial), flags, 0644);
  if (!opened) return util::fail("failed to create download file: " + opened.error().message);
  int fd = opened->release();
  // Holds a reference, not a copy, so setting fd to -1 after the explicit close below also disarms
  // this guard.
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  // Starts at the offset, so a resumed download reports progress from where the earlier attempt
  // ended.
  int64_t held = offset;
  while (true) {
    if (auto e = ctx.err()) return util::fail(*e);
    auto piece = readPiece(**o, opts.idleLimit);
    if (!piece) {
      // A read broken off by the caller's cancellation is reported as that cancellation, not as a
      // failed read.
      if (auto e = ctx.err()) return util::fail(*e);
      return util::fail(util::wrap("read failed", piece.error()));
    }
    if (!*piece) break;
    const std::string& data = **piece;
    size_t done = 0;
    // write may take fewer bytes than it was given, so the loop goes on from the first byte not
    // yet written; an interrupted call is simply repeated.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::fail("write failed: write " + partial + ": " + util::errnoText(errno));
      }
      done += static_cast<size_t>(n);
    }
    held += static_cast<int64_t>(data.size());
    if (progress && !data.empty()) progress(held, total);
  }
  // Closed by hand because a late write error can surface only here, and the file must not get its
  // final name after one.
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return util::fail("write failed: close " + partial + ": " + util::errnoText(errno));
  // Both names lie in the same folder and are renamed through one handle, so the finished file
  // appears under dest in a single step.
  auto folder = util::openProjectFolder(util::dirName(dest), "", false);
  if (!folder) return util::fail("failed to finalize download: " + folder.error().message);
  if (auto moved = util::renameEntryAt(folder->get(), util::baseName(partial), folder->get(), util::baseName(dest)); !moved)
    return util::fail("failed to finalize download: rename " + partial + " " + dest + ": " + util::errnoText(moved.error()));
  return util::ok();
}

util::Status VerifySHA256(const std::string& path, const std::string& expected) {
  auto fd = util::openRegularForRead(path);
  if (!fd) {
    if (fd.error().kind == util::OpenRefusal::Kind::System)
      return util::fail("open " + path + ": " + util::errnoText(fd.error().err), util::ErrorCode::NotFound);
    return util::fail("open " + path + ": not a regular file");
  }
  util::Sha256 md;
  // A fixed 64 KiB buffer keeps memory use the same whatever the size of the file.
  std::string buf(65536, '\0');
  while (true) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(*fd);
      return util::fail("failed to hash file: read " + path + ": " + util::errnoText(e));
    }
    if (n == 0) break;
    md.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(*fd);
  std::string got = md.hex();
  if (got != expected) return util::failf("SHA256 mismatch: expected {}, got {}", expected, got);
  return util::ok();
}

}  // namespace solvaren::runtime
