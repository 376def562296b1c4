#include "util/curl_api.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "util/error.h"
#include "util/shared_library.h"

namespace solvaren::util::detail {

namespace {

// The system's libcurl, which the system's updates keep patched.
constexpr const char* kSystemLibrary = "libcurl.so.4";

CurlApi gApi;
const CurlApi* gLoaded = nullptr;
std::string gWhy;

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
  return util::bindSymbol(lib, "libcurl", name, slot, gWhy);
}

// libcurl starts the TLS library it is built on (the system's libcrypto), and libcrypto's start
// adds an exit handler that tears its tables down. The library is loaded beside the program's
// work, so a program that ends meanwhile would run that handler while the loading still builds
// those tables (a crash, or a loading that spins for ever on a freed lock). Started first without
// that handler, libcrypto leaves its memory to the process's end, and the program's own exit
// handlers wait for the loading (util::shutdownBackground). A libcurl built on another TLS
// library has no libcrypto to start: nothing is done then.
void startTlsWithoutExitHandler() {
  std::string why;
  void* crypto = util::openSharedLibrary("libcrypto.so.3", why);
  if (!crypto) return;
  int (*init)(uint64_t, const void*) = nullptr;
  if (!util::bindSymbol(crypto, "libcrypto", "OPENSSL_init_crypto", init, why)) return;
  constexpr uint64_t kNoExitHandler = 0x00080000;  // OPENSSL_INIT_NO_ATEXIT
  util::ignoreResult(init(kNoExitHandler, nullptr), "a start that fails here fails again, and is said, when libcurl starts it");
}

void load() {
  startTlsWithoutExitHandler();
  void* lib = util::openSharedLibrary(kSystemLibrary, gWhy);
  if (!lib) return;
  CurlApi a{};
  bool ok = bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
            bind(lib, "curl_easy_setopt", a.easy_setopt) && bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
            bind(lib, "curl_easy_pause", a.easy_pause) && bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
            bind(lib, "curl_easy_strerror", a.easy_strerror) && bind(lib, "curl_multi_init", a.multi_init) &&
            bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
            bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
            bind(lib, "curl_multi_perform", a.multi_perform) && bind(lib, "curl_multi_info_read", a.multi_info_read) &&
            bind(lib, "curl_multi_poll", a.multi_poll) && bind(lib, "curl_multi_wakeup", a.multi_wakeup) &&
            bind(lib, "curl_multi_cleanup", a.multi_cleanup) && bind(lib, "curl_slist_append", a.slist_append) &&
            bind(lib, "curl_slist_free_all", a.slist_free_all) && bind(lib, "curl_url", a.url) &&
            bind(lib, "curl_url_set", a.url_set) && bind(lib, "curl_url_get", a.url_get) &&
            bind(lib, "curl_url_cleanup", a.url_cleanup) && bind(lib, "curl_free", a.free);
  // The library stays loaded for the life of the process, as a linked one would.
  if (!ok) return;
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    gWhy = "libcurl failed to initialise";
    return;
  }
  gApi = a;
  gLoaded = &gApi;
}

}  // namespace

const CurlApi* loadCurl(std::string* why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!gLoaded && why) *why = gWhy;
  return gLoaded;
}

const CurlApi& curl() { return gApi; }

}  // namespace solvaren::util::detail
