// A minimal editor launcher: the program chosen by the environment or the search path, started
// without a shell and waited for. It does not restore the terminal's settings afterwards.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iostream>

#include "console/editor.h"
#include "util/process.h"

// Handed to posix_spawnp below, so the editor inherits this process's environment.
extern char** environ;

namespace solvaren::console {

namespace {

std::string chooseEditor() {
  // A variable set to the empty string counts as unset: with EDITOR="" and VISUAL=vim the result
  // is vim.
  for (const char* var : {"EDITOR", "VISUAL"})
    if (const char* v = std::getenv(var); v && *v) return v;
  for (const char* name : {"code", "vim", "nano", "vi"})
    if (!util::lookPath(name).empty()) return name;
  return "nano";
}

util::Status runEditor(const std::string& editor, const std::string& path) {
  // argv needs writable char pointers, hence the copies. The whole editor value is one program
  // name, so "vim -u x" is not split into arguments.
  std::string arg0 = editor, arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (int rc = posix_spawnp(&pid, editor.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return util::fail(fmt::format("exec: \"{}\": {}", editor, std::strerror(rc)));
  int st = 0;
  // A signal handler can interrupt the wait with EINTR while the editor still runs; only other
  // errors give up.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return util::fail(std::strerror(errno));
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) != 0) return util::fail(fmt::format("exit status {}", WEXITSTATUS(st)));
  if (WIFSIGNALED(st)) return util::fail(fmt::format("signal: {}", strsignal(WTERMSIG(st))));
  return util::ok();
}

}  // namespace

util::Result<std::string> openInEditor(const std::filesystem::path& path) {
  const std::string editor = chooseEditor();
  std::cout << fmt::format("Abrindo no {}...\n", editor) << std::flush;
  if (auto st = runEditor(editor, path.string()); !st) {
    std::cout << fmt::format("✗ Erro ao abrir editor: {}\n", st.error().message) << std::flush;
    return util::fail(st.error());
  }
  return editor;
}

}  // namespace solvaren::console
