// A server on 127.0.0.1 with test routes, and the diagnostic lines it wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/replies.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "server_test_client.hpp"

namespace servertest {

using Awaitable = boost::asio::awaitable<void>;

inline std::size_t queryNumber(const http::Request& r) {
  // With no query the number is 0. Text that does not start with a number makes std::stoul throw
  // out of the handler.
  return std::stoul(std::string(r.rawQuery().value_or("0")));
}

class ServerFixture : public testing::Test {
 protected:
  ServerFixture() {
    router_.handle("/healthcheck", http::healthcheckHandler);
    // A body of as many bytes as the query says.
    router_.handle("/size", [](http::Request& r, http::ResponseWriter& w) -> Awaitable {
      w.write(std::string(queryNumber(r), 'a'));
      co_return;
    });
    router_.handle("/empty", [](http::Request&, http::ResponseWriter&) -> Awaitable { co_return; });
    router_.handle("/late-error", [](http::Request&, http::ResponseWriter& w) -> Awaitable {
      // The body begins before the error, so the 500 can no longer become the status: the reply
      // stays 200 and its body reads "partial failed".
      w.write("partial ");
      http::errorReply(w, "failed", 500);
      co_return;
    });
    // Reads the body under the limit the query names.
    router_.handle("/echo", [](http::Request& r, http::ResponseWriter& w) -> Awaitable {
      const http::BodyResult body = co_await r.readBody(queryNumber(r));
      if (body.tooLarge) {
        http::errorReply(w, "too large", 413);
      } else if (body.error) {
        http::errorReply(w, "read failed", 400);
      } else {
        w.write("read " + body.bytes);
      }
    });
    router_.handle("/ignore", [](http::Request&, http::ResponseWriter& w) -> Awaitable {
      w.write("ignored");
      co_return;
    });
    router_.handle("/throw", [](http::Request& r, http::ResponseWriter&) -> Awaitable {
      // The co_return below makes this lambda a coroutine, so the exception comes out where the
      // handler is awaited and not where it is called.
      if (!r.path().empty()) throw std::runtime_error("boom");
      co_return;
    });
  }

  void SetUp() override {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.loops = 2;
    options.diagnostic = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      diagnostics_.emplace_back(text);
    };
    configure(options);
    server_ = std::make_unique<http::Server>(router_, options);
    ASSERT_EQ(server_->listen(0), "");
    listenMore();
    server_->start();
  }

  // The server must go first: its diagnostic callback locks mutex_ and appends to diagnostics_,
  // which are declared after server_ and so would be destroyed before it.
  void TearDown() override { server_.reset(); }

  // Lets a test's fixture change the options before the server starts.
  virtual void configure(http::ServerOptions&) {}
  // Lets a test's fixture open further listeners before the server starts.
  virtual void listenMore() {}

  std::uint16_t port() const { return server_->port(); }

  // Waits (at most five seconds) for a diagnostic line holding `part`.
  bool sawDiagnostic(const std::string& part) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is dropped before the sleep below, so the server can add the awaited line in
        // the meantime.
        std::lock_guard lock(mutex_);
        for (const auto& d : diagnostics_)
          if (d.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mutex_);
    return diagnostics_;
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  std::vector<std::string> diagnostics_;
};

}  // namespace servertest
