// The libcrypto entry points that signed states use, opened at run time: the
// relay does not link OpenSSL, so a relay without STATE_SECRET maps no TLS
// library until its first token exchange, and one with it maps libcrypto alone.
#pragma once

#include <openssl/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace relay {

// By their OpenSSL names: the one list that the members and their lookups are
// made from.
#define RELAY_CRYPTO_FUNCTIONS(X)                                                      \
  X(EVP_MAC_fetch) X(EVP_MAC_free) X(EVP_MAC_CTX_new) X(EVP_MAC_CTX_dup) X(EVP_MAC_CTX_free) \
  X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_MAC_final) X(OSSL_PARAM_construct_utf8_string)  \
  X(OSSL_PARAM_construct_end) X(CRYPTO_memcmp)

struct CryptoLibrary {
#define RELAY_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  RELAY_CRYPTO_FUNCTIONS(RELAY_CRYPTO_MEMBER)
#undef RELAY_CRYPTO_MEMBER
};

struct CryptoLoad {
  const CryptoLibrary* library = nullptr;  // lives as long as the process
  std::string error;  // the loader's cause when there is no library
};

// Opens libcrypto.so.3 and looks up every entry point, once for the process
// (later calls give the first one's result); safe on any thread.
const CryptoLoad& cryptoLibrary();

}  // namespace relay
