/*
 * Serves previews by walking a list of providers and, for office documents, by making a PDF once
 * and reusing it. PreviewManager::Preview moves on to the next provider when one declines or
 * fails, so a failed conversion still ends at the light provider. AdvancedProvider::Preview opens
 * the document once, derives the cached PDF's name from its path and modification time, and calls
 * convert only when that PDF is absent. convert works in a throwaway folder inside the cache and
 * moves only a finished PDF to the cached name. The start-up clean-up works through a raw pointer
 * to the advanced provider, so it must be joined before the providers go.
 */
#include "preview/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/place.h"
#include "util/project_fs.h"
#include "util/process.h"
#include "util/walk.h"
#include <cstring>

namespace solvaren::preview {

namespace {

const char* const kOfficeExtensions[] = {".docx", ".xlsx", ".pptx", ".doc", ".xls", ".ppt", ".odt", ".ods", ".odp"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the wall
// clock's resolution allows. The cache key depends on it: two saves within the same second can
// still differ.
util::WallTime modTime(const struct stat& st) {
  return util::WallTime(std::chrono::duration_cast<util::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A timeout or cancellation is tested first and reported as a kill, whatever signal or exit code
// came with it. The exit code is used only when neither a kill nor a signal explains the end.
std::string runFailure(const util::ProcessResult& r) {
  if (r.timedOut || r.cancelled) return "signal: killed";
  if (r.signal != 0) return "signal: " + std::string(strsignal(r.signal));
  return "exit status " + std::to_string(r.exitCode);
}

}  // namespace

std::string modTimeText(util::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Integer division rounds towards zero, so a time before 1970 leaves a negative remainder. For
  // -0.5 s, secs is 0 and frac -500000000; the correction gives secs -1 and frac 500000000, the
  // same instant with a fraction that can be printed.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // A whole second prints no fraction. Otherwise trailing zeros go, so 120000000 becomes
  // ".120000000" and then ".12"; as frac is not zero, the loop stops at a digit before it reaches
  // the dot.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  // The sign is taken off first so that hours and minutes are both divided from a positive number:
  // -12600 gives '-', 3 and 30, printed as "-0330".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld ", sign, off / 3600, (off % 3600) / 60);
  out += zone;
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

// A changed modification time gives a new key, so an edited document misses its old PDF and is
// converted again. The old PDF stays until CleanCache finds it too old.
std::string cacheKey(const std::string& path, util::WallTime modified) {
  return util::sha256Hex(path + modTimeText(modified)).substr(0, 16);
}

// ---- advanced ----

AdvancedProvider::AdvancedProvider(std::shared_ptr<runtime::RuntimeManager> r, AdvancedOptions o)
    : rm(std::move(r)), opts(std::move(o)) {
  if (opts.cacheDir.empty()) opts.cacheDir = util::joinPath(util::solvarenDir(), "cache/preview");
  // A caller may pass a null clock explicitly; CleanCache dereferences it without a check, so it
  // is filled in here.
  if (!opts.clock) opts.clock = util::Clock::real();
  util::ignoreResult(util::mkdirAll(opts.cacheDir, 0755), "a missing cache folder shows as the conversion's failure");
}

// The switch and the installation are asked on each call, so a change in either takes effect
// without rebuilding the chain. The extension is lower-cased to match the list, so "A.DOCX" is
// taken too.
bool AdvancedProvider::CanHandle(const std::string& path) const {
  if (enabled && !enabled()) return false;
  if (!rm || !rm->IsInstalled()) return false;
  std::string ext = lower(util::extName(path));
  return std::find(std::begin(kOfficeExtensions), std::end(kOfficeExtensions), ext) != std::end(kOfficeExtensions);
}

util::Result<files::PreviewResult> AdvancedProvider::Preview(const util::Context& ctx, const std::string& path) {
  // The document is opened as its caller judged it (beneath the caller's confinement, no link,
  // never a secret); the converter gets a copy of what was opened, never the name.
  auto opened = util::openRegularForRead(path);
  if (!opened) {
    if (opened.error().kind != util::OpenRefusal::Kind::System) return util::fail("stat " + path + ": not a regular file");
    return util::fail("stat " + path + ": " + util::errnoText(opened.error().err));
  }
  util::DirFd source(*opened);
  struct stat st;
  // The size and time come from the open descriptor, not from the path, so they describe the very
  // file that convert will copy even if the name is replaced meanwhile.
  if (::fstat(source.get(), &st) != 0) return util::fail("stat " + path + ": " + util::errnoText(errno));
  // The cache is the program's own folder, outside any project.
  util::ConfinementScope own("");
  const std::string cached = util::joinPath(opts.cacheDir, cacheKey(path, modTime(st)) + ".pdf");
  struct stat cst;
  if (::stat(cached.c_str(), &cst) != 0) {
    if (auto c = convert(ctx, source.get(), path, cached); !c) return util::fail(util::wrap("conversion failed", c.error()));
  }
  auto pdf = util::readFile(cached);
  if (!pdf) return util::fail(util::wrap("failed to read converted PDF", pdf.error()));
  files::PreviewResult r;
  r.Format = "pdf";
  r.Language = "pdf";
  // The size reported is the source document's, while the content is the PDF in base64.
  r.FileSize = st.st_size;
  r.Content = util::base64Encode(*pdf);
  return r;
}

util::Status AdvancedProvider::convert(const util::Context& ctx, int sourceFd, const std::string& sourcePath,
                                       const std::string& output) {
  std::string soffice = rm ? rm->SofficePath() : "";
  if (soffice.empty()) return util::fail("soffice not available");
  std::lock_guard lk(convertMu);
  // Another preview of the same file may have made the PDF while this one waited.
  struct stat done;
  if (::stat(output.c_str(), &done) == 0) return util::ok();

  // The work folder sits in the same folder as the output, which lets the finished PDF be moved by
  // a rename instead of a copy.
  const std::string cacheDir = util::dirName(output);
  const std::string outName = "convert-" + util::randomHex(8);
  std::string outDir = util::joinPath(cacheDir, outName);
  if (auto made = util::createProjectFolder(cacheDir, outName); !made)
    return util::fail("soffice error: " + made.error().message + " (output: )");
  // Declared only after the folder exists, so each later return removes it, success included; by
  // then the PDF has been moved out.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (auto gone = util::removeTree(dir); !gone) util::logf("[preview] a conversion's folder stays: {}", gone.error().message);
    }
  } cleanup{outDir};

  // The converter reads a copy, under the document's own name, of the file that was opened.
  std::string content;
  {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(sourceFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail("soffice error: read " + sourcePath + ": " + util::errnoText(errno) + " (output: )");
      if (n == 0) break;
      // The limit is tested before the append, so content never grows past kMaxConvertedBytes,
      // even if the file grows while it is read.
      if (content.size() + static_cast<size_t>(n) > kMaxConvertedBytes)
        return util::failf("soffice error: {} is larger than {} bytes (output: )", sourcePath, kMaxConvertedBytes);
      content.append(buf, static_cast<size_t>(n));
    }
  }
  // The copy goes into an "in" subfolder, apart from the converter's output: in/report.docx is the
  // source and report.pdf appears one level above it.
  const std::string source = util::joinPath(outDir, "in", util::baseName(sourcePath));
  if (auto made = util::createProjectFolder(outDir, "in"); !made)
    return util::fail("soffice error: " + made.error().message + " (output: )");
  if (auto written = util::writeProjectFile(outDir, "in/" + util::baseName(sourcePath), content, 0600); !written)
    return util::fail("soffice error: " + written.error().message + " (output: )");

  // The time limit starts here, after the lock and the copy, so waiting behind another conversion
  // does not use it up. Cancelling ctx is meant to end the child as well.
  auto [child, cancel] = util::Context::withTimeout(ctx, opts.convertLimit);
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{cancel};
  util::ProcessOptions p;
  // A profile of its own under the cache, so the user's office profile is never read or changed.
  const std::string profile = util::joinPath(opts.cacheDir, "office-profile");
  p.argv = {soffice, "-env:UserInstallation=" + util::fileUrl(profile), "--headless", "--norestore", "--convert-to", "pdf", "--outdir", outDir, source};
  p.extraEnv = {"HOME=" + opts.cacheDir};
  p.mergeStderr = true;
  p.maxOutput = 64 * 1024;
  auto r = util::runProcess(child, p);
  if (!r) return util::fail("soffice error: " + r.error().message + " (output: )");
  if (r->exitCode != 0 || r->timedOut || r->cancelled)
    return util::fail("soffice error: " + runFailure(*r) + " (output: " + r->out + ")");

  // The converter names its result after the source, so the name is rebuilt: "report.docx" loses
  // its 5-character extension and becomes "report.pdf".
  std::string base = util::baseName(source);
  std::string ext = util::extName(base);
  if (!ext.empty() && base.ends_with(ext)) base.resize(base.size() - ext.size());
  std::string produced = util::joinPath(outDir, base + ".pdf");
  struct stat pst;
  // This also catches a converter that exits with 0 but writes nothing. lstat does not follow
  // links, so a link in place of the PDF is refused by the next test.
  if (::lstat(produced.c_str(), &pst) != 0)
    return util::fail("failed to rename output: rename " + produced + " " + output + ": " + util::errnoText(errno));
  if (!S_ISREG(pst.st_mode))
    return util::fail("failed to rename output: " + produced + ": not a regular file");
  // An output that already exists counts as success: its name stands for the same path and
  // modification time, and Preview reads whatever is there.
  if (auto moved = util::renameNoReplace(produced, output); !moved && !moved.error().is(util::ErrorCode::Exists))
    return util::fail("failed to rename output: " + moved.error().message);
  return util::ok();
}

void AdvancedProvider::CleanCache(util::Duration maxAge) {
  auto listing = util::listDir(opts.cacheDir);
  if (!listing.ok()) return;
  // Age is counted from the PDF's own modification time, not the document's. With a maxAge of 24
  // hours, a PDF exactly that old stays.
  auto cutoff = opts.clock->now() - std::chrono::duration_cast<util::WallClock::duration>(maxAge);
  for (const auto& e : listing.entries) {
    if (!e.name.ends_with(".pdf")) continue;
    std::string p = util::joinPath(opts.cacheDir, e.name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (modTime(st) < cutoff)
      util::ignoreResult(util::removeProjectEntry(opts.cacheDir, e.name), "an old copy that cannot go is tried again at the next start");
  }
}

// ---- the chain ----

PreviewManager::PreviewManager(std::shared_ptr<runtime::RuntimeManager> rm,
                               std::shared_ptr<const files::Registry> registry, EnabledFn enabled,
                               AdvancedOptions opts) {
  if (rm) {
    auto adv = std::make_unique<AdvancedProvider>(rm, std::move(opts));
    adv->enabled = std::move(enabled);
    // Moving the unique_ptr into providers does not move the provider itself, so this pointer
    // stays valid for the task. enabled is set before the task starts.
    AdvancedProvider* raw = adv.get();
    cleanup.spawn([raw] { raw->CleanCache(kCacheMaxAge); });
    providers.push_back(std::move(adv));
  }
  // LightProvider uses its registry without a null check, so one must exist here.
  if (!registry) registry = files::NewRegistry();
  providers.push_back(std::make_unique<LightProvider>(std::move(registry)));
}

PreviewManager::~PreviewManager() { cleanup.joinAll(); }

util::Result<files::PreviewResult> PreviewManager::Preview(const util::Context& ctx, const std::string& path) {
  util::logf("[PreviewManager] path={} providers={}", path, providers.size());
  std::optional<util::Error> last;
  for (auto& p : providers) {
    bool can = p->CanHandle(path);
    util::logf("[PreviewManager] provider={} canHandle={}", p->Name(), can);
    if (!can) continue;
    auto r = p->Preview(ctx, path);
    if (r) {
      util::logf("[PreviewManager] provider={} returned format={}", p->Name(), r->Format);
      return r;
    }
    util::logf("[PreviewManager] provider={} error: {}", p->Name(), r.error().message);
    last = r.error();
  }
  // When several providers fail, the last one's error is returned; earlier ones appear only in the
  // log.
  if (last) return util::fail(*last);
  return util::fail("no preview provider takes " + path);
}

// Only CanHandle is asked, so this may name "advanced" for a file whose conversion then fails and
// whose preview comes from "light".
std::string PreviewManager::ActiveProvider(const std::string& path) const {
  for (auto& p : providers)
    if (p->CanHandle(path)) return p->Name();
  return "none";
}

std::shared_ptr<PreviewManager> NewPreviewManager(std::shared_ptr<runtime::RuntimeManager> rm,
                                                  std::shared_ptr<const files::Registry> registry, EnabledFn enabled) {
  return std::make_shared<PreviewManager>(std::move(rm), std::move(registry), std::move(enabled));
}

}  // namespace solvaren::preview
