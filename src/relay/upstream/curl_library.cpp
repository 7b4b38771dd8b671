#include "relay/upstream/curl_library.hpp"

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
// cannot drift apart; the first one missing stops the lookups.
bool bindAll(void* handle, CurlLibrary& curl) {
#define RELAY_CURL_BIND(name) &&bind(handle, "curl_" #name, curl.name)
  return true RELAY_CURL_FUNCTIONS(RELAY_CURL_BIND) && bind(handle, "curl_multi_socket_all", curl.multi_socket_all);
#undef RELAY_CURL_BIND
}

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
