// libcurl, opened at run time: the relay does not link it, so its ~37 shared
// libraries (OpenSSL, Kerberos, LDAP, ...) are mapped only once the upstream
// client is first used, not at every start.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace relay {

// The libcurl entry points the upstream client calls, each of its declared type
// (the variadic setopt and getinfo ones included).
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  // OpenSSL's SSL_get0_alpn_selected, from the TLS library libcurl brought in:
  // the protocol a connection's handshake agreed. Absent for other TLS
  // libraries; nothing fails without it.
  void (*alpn_selected)(const void* ssl, const unsigned char** name, unsigned int* length) = nullptr;
};

struct CurlLoadResult {
  std::optional<CurlLibrary> library;  // empty when loading failed
  std::string error;                   // the cause, dlerror()'s text for the loader's failures
};

// Opens `soname` (the relay's is "libcurl.so.4") and looks up every entry point.
// It fails when the library is missing, lacks one of them, or is older than the
// libcurl the relay was built against. A loaded library stays for the process.
CurlLoadResult loadCurlLibrary(const char* soname);

}  // namespace relay
