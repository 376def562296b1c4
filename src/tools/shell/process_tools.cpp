/*
 * Turns a pid parameter into a process report, a kill, or the text of an approval question. All
 * three read the id through pidParam, so the approval describes the same id the kill acts on.
 * Process state and kept output live in the platform layer; nothing is stored here between calls.
 * A missing pid is a call error, while a bad filter or a failed kill comes back as a failed
 * result.
 */
#include "tools/shell/process_tools.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/process.h"
#include "tools/approval.h"
#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::tools::shell {

namespace {

// The pid parameter: any number, cut toward zero; absent otherwise.
std::optional<pid_t> pidParam(const Params& params) {
  auto n = paramInt(params, "pid");
  if (!n) return std::nullopt;
  // Outside the range of process ids the number names no process; keep it invalid.
  if (*n > std::numeric_limits<pid_t>::max() || *n < std::numeric_limits<pid_t>::min()) return pid_t{-1};
  // The range check makes this cast exact; with a 32-bit pid_t, 4294967297 would otherwise become
  // process 1.
  return static_cast<pid_t>(*n);
}

// The lines of text that the filter matches, as the tool appends them.
std::string filtered(std::string_view text, const util::Regex& re, std::string_view filter) {
  std::vector<std::string> kept;
  for (auto& line : util::split(text, "\n"))
    if (re.matches(line)) kept.push_back(line);
  // Says so explicitly, so that output without a match is not mistaken for no output.
  if (kept.empty()) return "\nNo lines matched filter: " + std::string(filter);
  return "\nFiltered output:\n" + util::join(kept, "\n");
}

}  // namespace

std::optional<ApprovalFacts> killProcessFacts(const util::Json& args) {
  auto pid = pidParam(args);
  if (!pid) return std::nullopt;
  std::vector<std::string> words = platform::processCommandLine(*pid);
  std::string what = "no such process";
  if (!words.empty()) {
    std::vector<std::string> quoted;
    // Quoted word by word, so an argument holding a space still reads as one argument.
    for (const auto& w : words) quoted.push_back(shellQuote(w));
    what = util::join(quoted, " ");
  }
  return ApprovalFacts{fmt::format("pid={} ({})", *pid, what), {"pid"}};
}

BashOutputTool::BashOutputTool() : BasicTool("BashOutput") {}

util::Result<Result> BashOutputTool::Execute(const util::Context&, const Params& params) {
  auto pid = pidParam(params);
  if (!pid) return util::fail("pid is required");
  std::optional<util::Regex> re;
  std::string filter = paramString(params, "filter").value_or("");
  if (!filter.empty()) {
    // Compiled before the process is looked up, so an invalid pattern returns without any status.
    auto compiled = util::Regex::compile(filter);
    if (!compiled) return Result::failure("Invalid filter regex: " + compiled.error().message);
    re = std::move(*compiled);
  }
  auto st = platform::platformIsProcessRunning(*pid);
  std::string out = st.running ? fmt::format("Process {} is still running\n", *pid)
                               : fmt::format("Process {} has finished\n", *pid);
  // A background process started here shows its kept output; any other process its listing.
  const std::string& text = st.tracked ? st.output : st.listing;
  // A filter searches the listing of an untracked process too; without a filter that listing is
  // not shown, only the status line. Empty text adds nothing in either case.
  if (re) {
    if (!text.empty()) out += filtered(text, *re, filter);
  } else if (st.tracked && !text.empty()) {
    out += "\nOutput:\n" + text;
  }
  return Result::ok(std::move(out));
}

KillProcessTool::KillProcessTool() : BasicTool("KillProcess") {}

util::Result<Result> KillProcessTool::Execute(const util::Context& ctx, const Params& params) {
  auto pid = pidParam(params);
  if (!pid) return util::fail("pid is required");
  if (auto st = platform::platformKillProcess(ctx, *pid); !st) return Result::failure(st.error().message);
  return Result::ok(fmt::format("Process {} killed", *pid));
}

}  // namespace solvaren::tools::shell
