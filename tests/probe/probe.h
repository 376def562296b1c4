// The probe driver's command table. Each area file registers its subcommands:
//   PROBE_COMMAND(config, "config  print the loaded configuration") { ...; return 0; }
// A handler gets the arguments after its name and returns the exit status
// (0 done, 1 the operation failed, 2 usage error or error value).
#pragma once

#include <string>
#include <vector>

namespace solvaren::probe {

using Args = std::vector<std::string>;
using Handler = int (*)(const Args& args);

struct Registrar {
  Registrar(const char* name, Handler h, const char* usage);
};

// Prints "usage: probe <usage>" to standard error and returns 2.
int usage(const char* text);

}  // namespace solvaren::probe

#define PROBE_COMMAND(name, usageText)                                                   \
  static int probe_cmd_##name(const ::solvaren::probe::Args& args);                      \
  static ::solvaren::probe::Registrar probe_reg_##name(#name, &probe_cmd_##name, usageText); \
  static int probe_cmd_##name([[maybe_unused]] const ::solvaren::probe::Args& args)
