/*
 * Runs one content search: Execute checks the pattern and path, reads the options, and lets the
 * built-in engine or a named ripgrep program do the work under one deadline. The built-in engine
 * hands back its text in one go, while ripgrep's output arrives in pieces that OutputCollector
 * stores and counts. Both ways end in shapeGrepOutput, which needs the line count beside the text
 * to know whether lines were left out.
 */
#include "tools/search/grep_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tools/files/paths.h"
#include "util/files.h"
#include "util/place.h"
#include "util/process.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace solvaren::tools::search {

namespace {

constexpr int64_t kGrepDefaultMax = 100;
constexpr const char* kNoMatches = "No matches found. Try: case_insensitive=true, or check your pattern syntax.";

// An unfinished last line counts too: "a\nb" and "a\nb\n" both give 2, and empty text gives 0.
size_t countLines(std::string_view s) {
  size_t n = static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

grepOptions readOptions(const Params& params, std::string pattern, std::string path) {
  grepOptions o;
  o.pattern = std::move(pattern);
  o.path = std::move(path);
  // A limit of none or fewer is no limit anyone could mean: the default, as Glob and LS take theirs.
  o.maxResults = paramInt(params, "max_results").value_or(kGrepDefaultMax);
  if (o.maxResults <= 0) o.maxResults = kGrepDefaultMax;
  o.caseInsensitive = paramBool(params, "case_insensitive").value_or(false);
  o.outputMode = paramString(params, "output_mode").value_or("content");
  o.contextBefore = paramInt(params, "context_before").value_or(0);
  o.contextAfter = paramInt(params, "context_after").value_or(0);
  o.context = paramInt(params, "context").value_or(0);
  o.type = paramString(params, "type").value_or("");
  o.glob = paramString(params, "glob").value_or("");
  o.multiline = paramBool(params, "multiline").value_or(false);
  o.fixedString = paramBool(params, "fixed_string").value_or(false);
  return o;
}

// Collects ripgrep's output: everything up to the first maxResults lines or the byte cap, and
// the count of all lines; asks to stop once the answer can no longer change.
class OutputCollector {
 public:
  OutputCollector(int64_t maxResults, std::function<void()> stop) : max_(maxResults), stop_(std::move(stop)) {}

  // A piece may end in the middle of a line, so pieces are stored whole and the exact cut is left
  // to shapeGrepOutput. Past the byte cap nothing more is stored, but breaks are still counted,
  // because the total decides whether the line limit was passed.
  void add(std::string_view piece) {
    if (piece.empty()) return;
    size_t breaks = static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
    bool keepStoring = newlines_ <= static_cast<size_t>(std::max<int64_t>(max_, 0)) && text.size() <= kGrepMaxOutputBytes;
    if (keepStoring) text.append(piece);
    newlines_ += breaks;
    endsWithBreak_ = piece.back() == '\n';
    // With a limit of 100 the 101st break calls stop_; exactly 100 do not, as the output may be
    // complete there. stopped_ keeps later pieces from calling it again.
    if (newlines_ > static_cast<size_t>(std::max<int64_t>(max_, 0)) && !stopped_) {
      stopped_ = true;
      stop_();
    }
  }
  size_t totalLines() const { return newlines_ + ((newlines_ > 0 || !text.empty()) && !endsWithBreak_ ? 1 : 0); }

  std::string text;

 private:
  int64_t max_;
  std::function<void()> stop_;
  size_t newlines_ = 0;
  bool endsWithBreak_ = true;
  bool stopped_ = false;
};

}  // namespace

// The line limit is applied first, so the byte cut can take its note away and leave only the byte
// note. Notes are added after cutting, so the result may be a little longer than the cap. A
// negative maxResults counts as 0.
std::string shapeGrepOutput(std::string text, size_t totalLines, int64_t maxResults) {
  size_t max = static_cast<size_t>(std::max<int64_t>(maxResults, 0));
  if (totalLines > max) {
    // The first max lines, without the break after the last of them.
    size_t cut = 0;
    // With max 2, "a\nb\nc\n" moves cut to 2 and then 4, and stepping back over the break leaves
    // "a\nb". Text with fewer breaks than max, as when storing ended at the byte cap, is kept
    // whole.
    for (size_t i = 0; i < max; ++i) {
      size_t nl = text.find('\n', cut);
      if (nl == std::string::npos) {
        cut = text.size();
        break;
      }
      cut = nl + 1;
    }
    if (cut > 0 && cut <= text.size() && text[cut - 1] == '\n') --cut;
    text.resize(std::min(cut, text.size()));
    text += fmt::format("\n\n[Output truncated: showing {} matches. Use glob, type, or path to narrow search.]", max);
  }
  if (text.size() > kGrepMaxOutputBytes) {
    text = std::string(util::cutBytes(text, kGrepMaxOutputBytes));
    text += fmt::format(
        "\n\n[Output truncated at {} chars (~{} tokens). Use max_results, glob, or type filters to reduce output.]",
        kGrepMaxOutputBytes, kGrepMaxOutputBytes / 4);
  }
  return text;
}

SmartGrepTool::SmartGrepTool(util::Duration timeout, std::string rgProgram)
    : BasicTool("Grep"),
      timeout_(timeout),
      rgProgram_(std::move(rgProgram)) {}

util::Result<Result> SmartGrepTool::Execute(const util::Context& ctx, const Params& params) {
  auto pattern = paramString(params, "pattern");
  if (!pattern || pattern->empty()) return util::fail("pattern is required");
  std::string path = paramString(params, "path").value_or(".");
  if (path.empty()) path = ".";
  if (path == "/") {
    return Result::failure("Cannot search from root. Specify a directory. Use path=\".\" for current directory.");
  }
  path = files::expandHome(path);
  // The path is the judged place: looked at as it will be searched (no link, beneath the
  // confinement, never one of the program's secrets).
  struct stat st;
  // O_PATH gives a descriptor for examining the place without opening it for reading, so a FIFO
  // does not block here. st is read only when fstat has filled it.
  if (auto probe = util::openPlace(path, O_PATH); !probe) {
    if (probe.error() == ENOENT) {
      return Result::failure(fmt::format("Path not found: {}. Use LS to verify the path exists.", path));
    }
    return Result::failure(files::fsError("open", path, probe.error()).text);
  } else {
    const bool seen = ::fstat(*probe, &st) == 0;
    ::close(*probe);
    if (seen && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      // A FIFO would hold either engine until the time limit, a device may never end.
      return Result::failure(files::notRegularFile(path).text);
    }
  }
  grepOptions o = readOptions(params, *pattern, path);
  auto [dctx, release] = util::Context::withTimeout(ctx, timeout_);
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseOnExit{release};

  const std::string rg = rgProgram_ == "-" ? std::string() : rgProgram_;
  if (rg.empty()) {
    NativeOutput native = nativeSearch(dctx, o);
    if (native.failed && native.out.empty()) return Result::ok(kNoMatches);
    size_t lines = countLines(native.out);
    return Result::ok(shapeGrepOutput(std::move(native.out), lines, o.maxResults));
  }

  // A second context lets the collector end ripgrep without ending dctx, so the deadline check
  // below can tell a time-out from a search that was stopped because it had enough.
  auto [rctx, stopRg] = util::Context::withCancel(dctx);
  OutputCollector collector(o.maxResults, stopRg);
  util::ProcessOptions po;
  po.argv.push_back(rg);
  for (auto& a : ripgrepArgs(o)) po.argv.push_back(std::move(a));
  po.maxOutput = 1;  // the collector keeps what is needed
  po.onOutput = [&collector](std::string_view piece) { collector.add(piece); };
  auto run = util::runProcess(rctx, po);
  stopRg();
  if (auto err = dctx.err(); err && err->is(util::ErrorCode::DeadlineExceeded)) {
    return Result::failure("Search timed out (30s). Try narrowing your search with type, glob, or path filters.");
  }
  // A run that was stopped or partly failed may still have printed lines, and those are returned.
  // Only a failure without text, such as ripgrep's status 1 for no match, becomes the no-matches
  // answer.
  bool failed = !run || run->exitCode != 0;
  if (failed && collector.text.empty()) return Result::ok(kNoMatches);
  return Result::ok(shapeGrepOutput(std::move(collector.text), collector.totalLines(), o.maxResults));
}

}  // namespace solvaren::tools::search
