// The TLS context every upstream connection shares: the trusted roots read
// once, on a thread of its own, so that no event loop waits on the disk.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

namespace relay {

class TrustStore {
 public:
  // Starts reading at once: `caFile` and `caDir` when set (SSL_CERT_FILE,
  // SSL_CERT_DIR), else OpenSSL's default places.
  TrustStore(std::string caFile, std::string caDir);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Waits, without blocking the loop, until the context is ready; then it,
  // or nullptr with `failure` telling why not.
  boost::asio::awaitable<boost::asio::ssl::context*> ready(std::string& failure);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay
