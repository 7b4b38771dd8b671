#include "relay/upstream/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/upstream/posted_completion.hpp"

namespace relay {

namespace asio = boost::asio;

struct TrustStore::State {
  std::mutex mutex;
  bool done = false;                                    // under mutex
  std::unique_ptr<asio::ssl::context> context;          // set once, before done
  std::string failure;                                  // set once, before done
  std::vector<std::unique_ptr<Completion<bool>>> waiters;  // under mutex
  std::thread reader;
};

namespace {

std::string openSslError(const char* what) {
  const unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// A name that OpenSSL's lookup in a hashed directory opens: the subject's
// hash in 8 lower-case hex digits, a dot, a sequence number ("5ad8a5d6.0").
bool hashedCertificateName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < 8 ? !(digit || (c >= 'a' && c <= 'f')) : i > 8 && !digit) return false;
  }
  return true;
}

// OpenSSL reads a hashed directory lazily: the handshake that first needs a
// root opens its file, and under a shortage of descriptors that open fails
// and the handshake reports an untrusted certificate. Every certificate the
// lookup could find in `dirs` (separated by ':') is read here instead, once; a
// file that does not load is left out, as the lookup would leave it.
void readHashedDirectories(X509_STORE* store, const std::string& dirs) {
  namespace fs = std::filesystem;
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (hashedCertificateName(it->path().filename().native()) && X509_STORE_load_file(store, it->path().c_str()) != 1)
        ERR_clear_error();
  }
}

std::unique_ptr<asio::ssl::context> makeContext(const std::string& caFile, const std::string& caDir,
                                                std::string& failure) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Sessions are kept by the pool, one per origin, and offered by each new
  // connection to it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  const bool given = !caFile.empty() || !caDir.empty();
  const int loaded = given ? SSL_CTX_load_verify_locations(ctx, caFile.empty() ? nullptr : caFile.c_str(),
                                                           caDir.empty() ? nullptr : caDir.c_str())
                           : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    failure = openSslError(given ? "reading the trusted certificates of SSL_CERT_FILE / SSL_CERT_DIR"
                                 : "reading the system's trusted certificates");
    return nullptr;
  }
  // The lookup stays, for a root that was added to the directory since.
  if (!caDir.empty()) readHashedDirectories(SSL_CTX_get_cert_store(ctx), caDir);
  // OpenSSL works out what a certificate's extensions say at its first use and
  // keeps it in the certificate; done here for the roots, every loop's
  // handshakes only read it, rather than one of them writing it while another
  // reads.
  STACK_OF(X509_OBJECT)* roots = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(roots); ++i)
    if (X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(roots, i)); root != nullptr)
      (void)X509_check_purpose(root, -1, 0);
  return context;
}

}  // namespace

TrustStore::TrustStore(std::string caFile, std::string caDir) : state_(std::make_shared<State>()) {
  state_->reader = std::thread([s = state_, caFile = std::move(caFile), caDir = std::move(caDir)] {
    std::string failure;
    auto context = makeContext(caFile, caDir, failure);
    std::vector<std::unique_ptr<Completion<bool>>> waiters;
    {
      std::lock_guard lock(s->mutex);
      s->context = std::move(context);
      s->failure = std::move(failure);
      s->done = true;
      waiters.swap(s->waiters);
    }
    for (auto& w : waiters) w->complete(true);
  });
}

TrustStore::~TrustStore() {
  std::thread reader;
  {
    std::lock_guard lock(state_->mutex);
    reader.swap(state_->reader);
  }
  if (reader.joinable()) reader.join();  // outside the lock, which the reader takes
}

asio::awaitable<asio::ssl::context*> TrustStore::ready(std::string& failure) {
  bool done = false;
  {
    std::lock_guard lock(state_->mutex);
    done = state_->done;
  }
  if (!done) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [this](auto handler) {
          auto waiter = postedCompletion<bool>(std::move(handler));
          {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
              state_->waiters.push_back(std::move(waiter));
              return;
            }
          }
          waiter->complete(true);
        },
        asio::use_awaitable);
  }
  // The reader has handed out its result and has only its exit left: it is
  // joined by the first exchange to see the result, so no thread of it is
  // left to end with the process.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reader.joinable()) state_->reader.join();
  }
  failure = state_->failure;
  co_return state_->context.get();
}

}  // namespace relay
