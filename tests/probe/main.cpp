/*
 * Runs one probe command: the first argument selects a handler, the rest are passed to it, and its
 * result is the exit status. Each Registrar adds its command to a table created on first use, so
 * registration works in any order. Setup failures and bad usage end with status 2 before a handler
 * runs.
 */
#include <cstdio>
#include <map>
#include <string>

#include "platform/process.h"
#include "probe/probe.h"
#include "util/files.h"
#include "util/process.h"

namespace solvaren::probe {

namespace {
struct Entry {
  Handler handler;
  const char* usage;
};
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
}  // namespace

Registrar::Registrar(const char* name, Handler h, const char* usageText) { table()[name] = {h, usageText}; }

int usage(const char* text) {
  fprintf(stderr, "usage: probe %s\n", text);
  return 2;
}

}  // namespace solvaren::probe

int main(int argc, char** argv) {
  using namespace solvaren::probe;
  if (auto st = solvaren::util::openMissingStandardStreams(); !st) {
    fprintf(stderr, "probe: open /dev/null: %s\n", solvaren::util::errnoText(st.error()).c_str());
    return 2;
  }
  // As the programs do, before any command reads a key.
  if (auto st = solvaren::platform::keepMemoryFromOtherProcesses(); !st) {
    fprintf(stderr, "probe: %s\n", st.error().message.c_str());
    return 2;
  }
  // Uses count, because operator[] would add an unknown name with a null handler.
  if (argc < 2 || !table().count(argv[1])) {
    fprintf(stderr, "usage: probe <command> [args...]\ncommands:\n");
    for (auto& [name, e] : table()) fprintf(stderr, "  %s\n", e.usage);
    return 2;
  }
  Args args(argv + 2, argv + argc);
  return table()[argv[1]].handler(args);
}
