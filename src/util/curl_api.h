// libcurl, loaded the first time a request is made rather than when the program starts: the
// library and the thirty-odd libraries it pulls in (TLS, compression, name lookup, Kerberos,
// LDAP, ...) cost every process start several milliseconds of loading and relocation, and most
// processes never make a request. Used by util/http.cpp only.
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <string>

namespace solvaren::util::detail {

// The entry points the HTTP client uses, with libcurl's own signatures.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The loaded and globally initialised library, or null when it cannot be loaded (`why` then
// says why). Thread-safe; the work is done once per process.
const CurlApi* loadCurl(std::string* why);

// The library loaded by an earlier successful loadCurl.
const CurlApi& curl();

}  // namespace solvaren::util::detail
