#include "relay/curl_library.hpp"

#include <dlfcn.h>

namespace relay {

namespace {

std::string lastLoaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

template <typename Function>
bool bind(void* handle, const char* name, Function& slot) {
  (void)::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

// Each member is looked up under the libcurl name it is made of, so the two
// cannot drift apart.
#define RELAY_CURL_BIND(member) bind(handle, "curl_" #member, curl.member)

bool bindAll(void* handle, CurlLibrary& curl) {
  return RELAY_CURL_BIND(global_init) && RELAY_CURL_BIND(version_info) &&
         RELAY_CURL_BIND(slist_append) && RELAY_CURL_BIND(easy_init) &&
         RELAY_CURL_BIND(easy_setopt) && RELAY_CURL_BIND(easy_getinfo) &&
         RELAY_CURL_BIND(easy_cleanup) && RELAY_CURL_BIND(easy_reset) &&
         RELAY_CURL_BIND(easy_strerror) &&
         RELAY_CURL_BIND(multi_init) && RELAY_CURL_BIND(multi_setopt) &&
         RELAY_CURL_BIND(multi_add_handle) && RELAY_CURL_BIND(multi_remove_handle) &&
         RELAY_CURL_BIND(multi_perform) && RELAY_CURL_BIND(multi_poll) &&
         RELAY_CURL_BIND(multi_wakeup) && RELAY_CURL_BIND(multi_info_read) &&
         RELAY_CURL_BIND(multi_strerror);
}

#undef RELAY_CURL_BIND

// The options the client sets are those of the headers it was built with; an
// older libcurl would refuse some of them on every exchange.
std::string versionProblem(const CurlLibrary& curl, const char* soname) {
  const curl_version_info_data* v = curl.version_info(CURLVERSION_NOW);
  if (v->version_num >= LIBCURL_VERSION_NUM) return {};
  return std::string(soname) + ": libcurl " + v->version + " is older than " + LIBCURL_VERSION;
}

CurlLoadResult failed(void* handle, std::string cause) {
  if (handle != nullptr) ::dlclose(handle);
  return {std::nullopt, std::move(cause)};
}

}  // namespace

CurlLoadResult loadCurlLibrary(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(nullptr, lastLoaderError());
  CurlLibrary curl;
  if (!bindAll(handle, curl)) return failed(handle, lastLoaderError());
  if (std::string problem = versionProblem(curl, soname); !problem.empty())
    return failed(handle, std::move(problem));
  if (void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD)) {
    (void)bind(ssl, "SSL_get0_alpn_selected", curl.alpn_selected);
    ::dlclose(ssl);  // libcurl still holds it
  }
  return {curl, {}};
}

}  // namespace relay
