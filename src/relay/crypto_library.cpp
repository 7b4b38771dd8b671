/*
 * Fills a table of function pointers from libcrypto, all or none: one missing symbol discards
 * table and handle, and the error names that symbol.
 */
#include "relay/crypto_library.hpp"

#include <dlfcn.h>

namespace relay {
namespace {

CryptoLoad load() {
  // RTLD_NOW resolves the library's symbols here, so an unresolvable one fails the load, not a
  // later call.
  void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!handle) return {nullptr, ::dlerror()};
  auto* library = new CryptoLibrary;  // never closed: the signer uses it to the end
#define RELAY_CRYPTO_BIND(name)                                                   \
  if (!(library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)))) { \
    delete library;                                                               \
    ::dlclose(handle);                                                            \
    return {nullptr, "libcrypto.so.3: no " #name};                                \
  }
  RELAY_CRYPTO_FUNCTIONS(RELAY_CRYPTO_BIND)
#undef RELAY_CRYPTO_BIND
  return {library, {}};
}

}  // namespace

const CryptoLoad& cryptoLibrary() {
  // Initialised once even when threads race; a failed load is kept too, not retried.
  static const CryptoLoad loaded = load();
  return loaded;
}

}  // namespace relay
