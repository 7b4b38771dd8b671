// libcurl, opened at run time: the relay does not link it, so its ~37 shared
// libraries (OpenSSL, Kerberos, LDAP, ...) are mapped only once the upstream
// client is first used, not at every start.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "relay/upstream/upstream_client.hpp"

namespace relay {

// The libcurl entry points the upstream client calls, by their names without
// the "curl_" prefix: the one list both the table below and its lookups are
// made from, so a new call is one line here.
#define RELAY_CURL_FUNCTIONS(X)                                                       \
  X(global_init) X(version_info) X(slist_append)                                      \
  X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_cleanup) X(easy_strerror)       \
  X(multi_init) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle)            \
  X(multi_socket_action) X(multi_perform) X(multi_info_read) X(multi_strerror) X(multi_cleanup)   \
  X(url) X(url_set) X(url_cleanup)

// Each entry point of the list as a member of its declared type (the variadic
// setopt and getinfo ones included).
struct CurlLibrary {
#define RELAY_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  RELAY_CURL_FUNCTIONS(RELAY_CURL_MEMBER)
#undef RELAY_CURL_MEMBER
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

// A client like upstreamClientLoading() over entry points the caller looked up
// (some of them its own, to stand in for libcurl's failures): for tests.
std::unique_ptr<Upstream> upstreamClientOver(const CurlLibrary& library, UpstreamLimits limits = {});

}  // namespace relay
