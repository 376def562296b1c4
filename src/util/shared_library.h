// Opening a shared library at run time and binding its entry points by name.
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace solvaren::util {

// dlopen with the loader's message on failure ("cannot load <name>" when it gives none).
inline void* openSharedLibrary(const char* name, std::string& why) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    why = e ? e : std::string("cannot load ") + name;
  }
  return lib;
}

// Where a file the build makes for the program may be, in the order to try: `name` in the
// running program's folder, then `builtAt` (the absolute path where the build put it).
inline std::vector<std::string> builtFileCandidates(const char* name, const std::string& builtAt) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string beside = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  beside = beside.substr(0, beside.rfind('/') + 1) + name;
  return {beside, builtAt};
}

// A library the build makes for the program (builtFileCandidates). Null when none is there or
// loads; why then says why (the loader's message when one was there and did not load).
inline void* openBuiltLibrary(const char* name, const std::string& builtAt, std::string& why) {
  why = std::string(name) + " not found";
  for (const std::string& path : builtFileCandidates(name, builtAt)) {
    if (path.empty() || path[0] != '/' || ::access(path.c_str(), F_OK) != 0) continue;
    if (void* lib = openSharedLibrary(path.c_str(), why)) return lib;
  }
  return nullptr;
}

// Binds slot to the entry point `symbol` of lib; on failure why names the missing symbol.
template <typename F>
bool bindSymbol(void* lib, const char* library, const char* symbol, F& slot, std::string& why) {
  slot = reinterpret_cast<F>(::dlsym(lib, symbol));
  if (!slot) why = std::string(library) + " has no " + symbol;
  return slot != nullptr;
}

}  // namespace solvaren::util
