// Opening a shared library at run time and binding its entry points by name.
#pragma once

#include <dlfcn.h>

#include <string>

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

// Binds slot to the entry point `symbol` of lib; on failure why names the missing symbol.
template <typename F>
bool bindSymbol(void* lib, const char* library, const char* symbol, F& slot, std::string& why) {
  slot = reinterpret_cast<F>(::dlsym(lib, symbol));
  if (!slot) why = std::string(library) + " has no " + symbol;
  return slot != nullptr;
}

}  // namespace solvaren::util
