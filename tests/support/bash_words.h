// The words bash reads from a command line, as a test checks what a shown command does once run:
// quoting, escapes and splitting exactly as the shell applies them (nothing runs but `set --`).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/context.h"
#include "util/process.h"
#include "util/strings.h"

namespace solvaren::testing {

// Empty, with a test failure, when bash cannot read the line.
inline std::vector<std::string> bashWords(const std::string& line) {
  util::ProcessOptions opts;
  opts.argv = {"/bin/bash", "-c", "set -- " + line + "\nprintf '%s\\0' \"$@\""};
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = util::runProcess(util::Context::background(), opts);
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "bash cannot read: " << line << "\n" << (r ? r->err : r.error().message);
    return {};
  }
  std::vector<std::string> words = util::split(r->out, std::string_view("\0", 1));
  if (!words.empty()) words.pop_back();  // after the last word's \0
  return words;
}

}  // namespace solvaren::testing
