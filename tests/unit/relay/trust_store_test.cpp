// The trusted roots of SSL_CERT_DIR are read once, before the first exchange:
// a handshake never needs a descriptor to find its root.
#include "relay/upstream/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// unique_ptr calls this only for a non-null pointer, and X509_free drops one reference, so a
// certificate that a store or another owner also holds lives on.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// A self-signed root named `name`.
Certificate makeRoot(const char* name) {
  // A new key for each root, so no two roots made here can vouch for each other by sharing one.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Certificate cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The validity starts a minute in the past, so a certificate checked within the same second as
  // its making is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Issuer equal to subject is what makes this a root. The signature covers names, dates and key,
  // so X509_sign has to come after every setter.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  // X509_set_pubkey took its own reference to the key, so the certificate keeps it after this
  // release.
  EVP_PKEY_free(key);
  return cert;
}

// ASSERT_NE returns only from this function, which must be void for it: after a file that could
// not be opened the calling test goes on.
void writePem(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// OpenSSL looks a root up in a directory by its subject hash: eight hex digits, a dot and a
// counter that starts at 0 for the first certificate with that hash. That makes ten characters,
// which fit in the buffer with their terminator.
std::string hashedName(X509* cert) {
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return name;
}

// Whether `cert` verifies against `context`'s trusted roots.
bool trusted(asio::ssl::context* context, X509* cert) {
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // No untrusted certificates are passed (the last argument), so the issuer can come only from the
  // context's store, which stays owned by the context.
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(context->native_handle()), cert, nullptr);
  // The call returns 1 for success and 0 or a negative number otherwise, so an internal error
  // counts as not trusted too.
  const bool ok = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return ok;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/trust-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The context that `store` made, once it is read.
  asio::ssl::context* read(TrustStore& store) {
    asio::io_context io;
    asio::ssl::context* context = nullptr;
    // The lambda captures this frame by reference, which holds because io.run() returns before the
    // frame ends. With detached an exception is dropped, and the caller then sees a null context.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { context = co_await store.ready(failure_); }, asio::detached);
    io.run();
    return context;
  }

  fs::path root_;
  std::string failure_;
};

TEST_F(TrustStoreTest, HashedDirectoriesAreReadBeforeTheFirstHandshake) {
  const Certificate first = makeRoot("first root"), second = makeRoot("second root"), stray = makeRoot("stray root");
  fs::create_directory(root_ / "a");
  fs::create_directory(root_ / "b");
  writePem(root_ / "a" / hashedName(first.get()), first.get());
  writePem(root_ / "b" / hashedName(second.get()), second.get());
  writePem(root_ / "b" / "stray.pem", stray.get());  // a name the lookup never opens
  fs::create_directory(root_ / "b" / "00000000.0");   // nor a directory
  // The third directory is never created: one missing entry in the list must not keep the others
  // from being read.
  TrustStore store("", (root_ / "a").native() + ":" + (root_ / "b").native() + ":" + (root_ / "gone").native());
  asio::ssl::context* context = read(store);
  // Stops here on null, since trusted() dereferences the context.
  ASSERT_NE(context, nullptr) << failure_;
  // Gone from the disk once read: what a handshake finds came from memory.
  fs::remove_all(root_ / "a");
  fs::remove_all(root_ / "b");
  EXPECT_TRUE(trusted(context, first.get()));
  EXPECT_TRUE(trusted(context, second.get()));
  EXPECT_FALSE(trusted(context, stray.get()));
}

TEST_F(TrustStoreTest, ARootAddedToTheDirectoryLaterIsStillFound) {
  TrustStore store("", root_.native());
  asio::ssl::context* context = read(store);
  ASSERT_NE(context, nullptr) << failure_;
  const Certificate late = makeRoot("late root");
  // The directory was empty when the store was read, so this root can only be found by a lookup on
  // the disk during the verification itself.
  writePem(root_ / hashedName(late.get()), late.get());
  EXPECT_TRUE(trusted(context, late.get()));
}

}  // namespace
}  // namespace relay
