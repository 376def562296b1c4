// Converting files with LibreOffice for the document fixtures: one `soffice --headless
// --convert-to <format>` run over several sources, its profile under a scratch HOME so that
// no user's profile is touched and parallel runs do not meet.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/files.h"
#include "util/process.h"

namespace solvaren::testing {

// True when every source was converted; the converter's output goes to standard error when not.
inline bool sofficeConvert(const std::vector<std::string>& sources, const std::string& format,
                           const std::string& outDir, const std::string& home) {
  util::ProcessOptions opts;
  // The profile is named outright: LibreOffice takes it from XDG_CONFIG_HOME before HOME, and
  // two conversions sharing one profile fail each other. It is named by URL, encoded: a raw space
  // in it makes LibreOffice stop with an exception and never end.
  opts.argv = {"soffice", "-env:UserInstallation=" + util::fileUrl(home + "/libreoffice-profile"), "--headless", "--norestore",
               "--convert-to", format, "--outdir", outDir};
  opts.argv.insert(opts.argv.end(), sources.begin(), sources.end());
  opts.extraEnv = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache"};
  opts.mergeStderr = true;
  opts.timeout = std::chrono::minutes(5);
  auto r = util::runProcess(util::Context::background(), opts);
  if (!r) {
    fprintf(stderr, "soffice could not start: %s\n", r.error().message.c_str());
    return false;
  }
  if (r->exitCode != 0) {
    fprintf(stderr, "soffice --convert-to %s ended with %d:\n%s\n", format.c_str(), r->exitCode, r->out.c_str());
    return false;
  }
  return true;
}

}  // namespace solvaren::testing
