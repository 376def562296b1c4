/*
 * Answers a Read call with a window of lines, scanning the open file once from its start. Checks
 * on the path come first (existence, kind, office extension), then the loop skips offset lines,
 * collects up to the limit or the byte cap, and finally counts the remaining lines, or takes their
 * count from the shared LineCounts. Header and hints are added after the loop, because they need
 * the numbers it ends with. index counts lines read, collected those put in the answer.
 */
#include "tools/files/read_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "tools/files/line_scan.h"
#include "tools/files/paths.h"
#include "tools/files/read_header.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace solvaren::tools::files {

namespace {

// Used as a bit mask, so it must stay a power of two less one: the context is looked at when index
// is 65536, 131072 and so on.
constexpr size_t kLinesBetweenLooks = (1 << 16) - 1;

struct Converter {
  const char* skill;
  const char* script;
};

const std::map<std::string, Converter>& officeConverters() {
  static const std::map<std::string, Converter> table = {
      {".docx", {"docx_skill", "docx_to_md.py"}},
      {".xlsx", {"excel_skill", "excel_to_md.py"}},
      {".pptx", {"ppt_skill", "ppt_to_md.py"}},
      {".pdf", {"pdf_skill", "pdf_to_md.py"}},
  };
  return table;
}

// From the last "." to the end, unless a separator follows it.
std::string lowerExtension(std::string_view path) {
  // Only the last dot counts: "a.tar.PDF" gives ".pdf", while "dir.d/file" gives "" because a
  // separator follows its dot.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  return util::asciiLower(ext);
}

}  // namespace

std::vector<std::string> skillSearchBases() {
  std::vector<std::string> bases;
  std::string cwd = util::currentDir();
  if (!cwd.empty()) bases.push_back(util::joinPath(cwd, ".solvaren", "skills"));
  std::string home = util::homeDir();
  if (!home.empty()) bases.push_back(util::joinPath(home, ".solvaren", "skills"));
  return bases;
}

// Judges by the extension alone, without opening the file. The first base that holds the script
// wins, so a workspace copy goes before the one in the home folder; with no script found, the text
// explains how to install the skills.
std::string officeReadGuidance(const std::string& path) {
  std::string ext = lowerExtension(path);
  if (ext.empty()) return "";
  auto it = officeConverters().find(ext);
  if (it == officeConverters().end()) return "";
  std::string script;
  for (const auto& base : skillSearchBases()) {
    std::string candidate = util::joinPath(base, it->second.skill, "scripts", it->second.script);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      script = candidate;
      break;
    }
  }
  if (!script.empty()) {
    return fmt::format(
        "Read bloqueado para {}: esse formato é binário e leria bytes crus. Converta para Markdown via skill do "
        "grupo docs:\n  Execute: python {} {} /tmp/out.md\nDepois chame Read em /tmp/out.md.",
        ext, script, util::quote(path));
  }
  return fmt::format(
      "Read bloqueado para {}: esse formato é binário e leria bytes crus. A skill de conversão não está instalada "
      "neste workspace. Peça ao usuário para rodar:\n  /skill install-group docs\nIsso instala docx_skill, "
      "excel_skill, ppt_skill e pdf_skill. Em seguida use Execute com o script <fmt>_to_md.py para gerar um .md e "
      "dê Read nele.",
      ext);
}

SmartReadTool::SmartReadTool() : BasicTool("Read") {}

util::Result<Result> SmartReadTool::Execute(const util::Context& ctx, const Params& params) {
  auto rawPath = paramString(params, "path");
  if (!rawPath || rawPath->empty()) return util::fail("path is required");
  std::string path = expandHome(*rawPath);

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return Result::failure("File not found: " + path);
    return Result::failure(fsError("stat", path, e).text);
  }
  if (S_ISDIR(st.st_mode)) return Result::failure("Path is a directory: " + path);
  // A device or pipe may never end (/dev/urandom): counting its lines would never finish.
  if (!S_ISREG(st.st_mode)) return Result::failure(notRegularFile(path).text);
  if (std::string guidance = officeReadGuidance(path); !guidance.empty()) return Result::failure(guidance);

  // offset is the number of lines to skip, so 0 starts at the first line; an absent limit and a
  // limit of 0 both mean the default.
  int64_t offset = paramInt(params, "offset").value_or(0);
  int64_t limit = paramInt(params, "limit").value_or(0);
  int64_t effLimit = limit == 0 ? kDefaultReadLines : limit;

  // The stat above follows links but this open does not, so a path ending in a link passes the
  // earlier checks and is refused here.
  auto opened = openRegularForRead(path);
  if (!opened) return Result::failure(opened.error().text);
  int fd = *opened;
  LineScanner scan(fd, kMaxLineBytes);
  // Taken from the open descriptor, not the path, so the count is tied to the file really being
  // read. When fstat fails it stays empty, and no count is looked up or kept.
  std::optional<LineCounts::Identity> identity;
  if (struct stat fst; ::fstat(fd, &fst) == 0) identity = util::FileStamp::of(fst);

  // One buffer for the whole answer, header and notes included: no copy of the lines, and no
  // growing through fresh memory, which costs a page fault per page touched.
  std::string body;
  body.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(MaxReadChars))) + 512);
  int64_t collected = 0;
  size_t total = 0;
  size_t index = 0;  // lines read so far
  bool capped = false;
  LineScanner::Status status;
  std::string_view line;
  auto windowOpen = [&] { return collected < effLimit; };
  while (true) {
    if (!windowOpen() && static_cast<int64_t>(index) >= offset) {
      // The window is complete: only the count of the remaining lines is needed, which an
      // unchanged file may already have.
      if (auto lines = identity ? LineCounts::shared().find(*identity) : std::nullopt; lines && *lines >= index) {
        // A remembered count below the lines already read cannot fit this file, so only one at
        // least as large is accepted.
        index = *lines;
        status = LineScanner::Status::End;
        break;
      }
      // Read before the counting begins, so the time kept with the count is not later than the
      // reading it describes. Only a count that reached the end is kept.
      const util::WallTime counted = util::Clock::real()->now();
      status = scan.countRest(index, ctx);
      if (status == LineScanner::Status::End && identity) LineCounts::shared().keep(*identity, index, counted);
      break;
    }
    // Skipping to a far offset may read much of a large file: look at the call now and then.
    if ((index & kLinesBetweenLooks) == 0 && index > 0 && ctx.done()) {
      status = LineScanner::Status::Stopped;
      break;
    }
    status = scan.next(line);
    if (status != LineScanner::Status::Line) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (static_cast<int64_t>(index) >= offset && windowOpen()) {
      // Each line counts with one byte for its line break. With 299,990 counted, a line of 9 bytes
      // still fits (300,000), while one of 10 is left out whole.
      total += line.size() + 1;
      if (total > MaxReadChars) {
        ++index;
        capped = true;
        break;
      }
      if (collected > 0) body += '\n';
      body.append(line);
      ++collected;
    }
    ++index;
  }
  // The loop ends only through break, so the descriptor is closed here once, for success and
  // failure alike, before any of the returns below. The error number is fetched ahead of that
  // close.
  int readErr = scan.readErrno();
  ::close(fd);
  // index counts complete lines, so after 4 good ones the line at fault is number 5.
  if (status == LineScanner::Status::TooLong) {
    return Result::failure(fmt::format("line {} of {} is longer than the {} bytes a line may have", index + 1,
                                       path, kMaxLineBytes));
  }
  if (status == LineScanner::Status::ReadError) return Result::failure(fsError("read", path, readErr).text);
  if (status == LineScanner::Status::Stopped) {
    auto err = ctx.err();
    return Result::failure("read " + path + ": " + (err ? err->message : std::string("context canceled")));
  }

  if (capped) {
    body += fmt::format(
        "\n\n[Read capped at {} chars (MaxReadChars). Read {} complete lines so far. For the rest, call Read again "
        "with offset={}, or use Grep/Tail if you only need a slice.]",
        MaxReadChars, collected, offset + collected);
  }
  // A window from the first line that neither fills the limit nor skips anything gets no header. A
  // file of exactly 2000 lines read by default does get one, but no hint, as nothing remains.
  if (offset > 0 || (effLimit > 0 && collected == effLimit)) {
    // offset counts from 0 and the header from 1: offset 100 with 50 lines shown gives "101-150",
    // and 150 is also the offset that continues the read.
    body.insert(0, formatReadHeader({offset + 1, offset + collected, static_cast<int64_t>(index)}) + "\n");
    int64_t shown = offset + collected;
    if (static_cast<int64_t>(index) > shown) {
      body += fmt::format("\n[... {} more lines. Use offset={} to continue]", static_cast<int64_t>(index) - shown,
                          shown);
    }
  }
  return Result::ok(std::move(body));
}

}  // namespace solvaren::tools::files
