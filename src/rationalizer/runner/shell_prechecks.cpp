/*
 * Guards a shell call on both sides of its run. Before the run, prepareExecuteCall passes the
 * mapped arguments through analyseShellArgs and, if they are accepted, copies the usable ones into
 * an ExecuteRequest. After a successful run, downloadNote takes that same request, recognises a
 * download by its text, extracts the output path and checks the file's size on disk. The functions
 * keep no state between calls, apart from two patterns compiled on first use.
 */
#include "rationalizer/runner/shell_prechecks.h"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "rationalizer/records.h"
#include "tools/bash/bash_security.h"
#include "tools/shell/execute_tool.h"
#include "tools/tool_spec.h"
#include "tools/tool.h"
#include "util/files.h"
#include "util/gofmt.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/strings.h"

namespace solvaren::rationalizer {

namespace {

// A downloaded file smaller than this is most likely an error page.
constexpr long long kDownloadWarnBytes = 5000;
// Bytes of the examined text shown in the log line.
constexpr size_t kLoggedCommandBytes = 80;

const util::Regex& outFilePattern() {
  static const util::Regex re = util::Regex::must(R"((?i)-OutFile\s+["']?([^\s"']+)["']?)");
  return re;
}

// Whitespace is needed on both sides of -o, so "curl -o page.html" yields page.html while
// "--output page.html" does not match. Case is ignored, so -O followed by a word matches too.
const util::Regex& dashOPattern() {
  static const util::Regex re = util::Regex::must(R"((?i)\s-o\s+["']?([^\s"']+)["']?)");
  return re;
}

}  // namespace

bool isExecuteAlias(std::string_view name) {
  const tools::CallRow* row = tools::toolSpecs().callRow(name);
  return row != nullptr && row->step == tools::CallStep::Shell;
}

util::Status analyseShellArgs(const util::Json& args) {
  const std::string examined = tools::shell::commandLine(args);
  if (examined.empty()) return util::ok();
  // Only a verdict that is both analysed and not ok refuses the call; the test below lets the
  // other combinations through.
  auto verdict = tools::bash::ValidateBashCommand(examined);
  // A command the analysis could not parse is no refusal: the clearing asked the user about it
  // at every autonomy level (the firewall's kNotAnalysedReason), and the answer stands.
  if (verdict.ok || !verdict.analysed) return util::ok();
  util::logf("[bash-security] BLOCKED command={} validator={} reason={}",
             util::quote(truncateStr(examined, kLoggedCommandBytes)), verdict.id, verdict.reason);
  return util::failf(
      "command blocked by security policy: {}. Use the appropriate tool (Read, Write, WebFetch, WebSearch) "
      "instead of shell commands for this operation.",
      verdict.reason);
}

// The analysis runs first, so a refused command returns its policy error before any request is
// built.
util::Result<ExecuteRequest> prepareExecuteCall(const util::Json& mapped) {
  if (auto st = analyseShellArgs(mapped); !st) return util::fail(st.error());
  const util::Json none = util::Json::object();
  // Arguments that are not an object are read as an empty one, so the lookups below find nothing.
  // The reference avoids a copy, and `none` has to outlive it.
  const util::Json& in = mapped.is_object() ? mapped : none;
  auto text = [&](std::string_view key) { return util::firstNonEmptyString(in, std::array{key}); };
  // A JSON null counts as absent, so it is not forwarded to the tool. The pointer refers into
  // `mapped`.
  auto raw = [&](std::string_view key) -> const util::Json* {
    auto it = in.find(key);
    return it != in.end() && !it->is_null() ? &*it : nullptr;
  };
  const std::string program = text("program");
  const std::string command = text("command");

  ExecuteRequest req;
  // A non-empty program wins when both forms are given; req.command then stays empty, which also
  // keeps downloadNote silent.
  req.programForm = !program.empty();
  if (req.programForm) {
    req.args["program"] = program;
    if (const auto* a = raw("args")) req.args["args"] = *a;
    req.eventDetail = program;
  } else if (!command.empty()) {
    req.args["command"] = command;
    req.command = command;
    req.eventDetail = command;
  } else {
    return util::fail("Execute: program+args or command is required");
  }
  if (const std::string dir = text("cwd"); !dir.empty()) req.args["cwd"] = dir;
  for (std::string_view key : {"env", "background", "timeout"})
    if (const auto* v = raw(key)) req.args[std::string(key)] = *v;
  return req;
}

std::string downloadNote(const ExecuteRequest& request, const std::string& folder) {
  if (request.programForm || request.command.empty() || !isDownloadCommand(request.command)) return {};
  std::string path = extractOutFile(request.command);
  if (path.empty()) return {};
  // With folder "/work", "out.zip" is looked up as /work/out.zip, while an absolute path is used
  // unchanged. The note shows the path as the command wrote it.
  const std::string where = path.starts_with('/') || folder.empty() ? path : util::joinPath(folder, path);
  struct stat st;
  if (::stat(where.c_str(), &st) != 0) return {};
  long long size = static_cast<long long>(st.st_size);
  // The limit is exclusive: 4999 bytes gives the warning, 5000 the plain saved note.
  if (size < kDownloadWarnBytes)
    return fmt::format(
        "\n[WARNING: Downloaded file {} is only {} bytes. This is likely an error page, not the intended file. Try a "
        "different URL.]",
        path, size);
  return fmt::format("\n[File saved: {} ({} bytes)]", path, size);
}

bool isDownloadCommand(std::string_view command) {
  std::string c = util::toLower(command);
  auto has = [&](std::string_view s) { return c.find(s) != std::string::npos; };
  return has("invoke-webrequest") || has("-outfile") || (has("curl") && has("-o")) || has("wget");
}

std::string extractOutFile(std::string_view command) {
  // The order decides when both options appear: the -OutFile path is returned and -o is not tried.
  for (const util::Regex* re : {&outFilePattern(), &dashOPattern()}) {
    if (auto m = re->findSubmatch(command); m && m->size() > 1) return (*m)[1];
  }
  return {};
}

}  // namespace solvaren::rationalizer
