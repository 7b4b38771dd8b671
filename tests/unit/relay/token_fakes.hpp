// Stand-ins for the /token tests: a request with a chosen query and body, an
// upstream with a canned reply, the process logger captured line by line, and a
// runner for the handler coroutines.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "logging/logger.hpp"
#include "relay/upstream_client.hpp"

namespace relay::test {

class FakeRequest : public http::Request {
 public:
  explicit FakeRequest(std::optional<std::string> query, std::string body = {})
      : query_(std::move(query)) {
    body_.bytes = std::move(body);
  }

  // Reading stops with `error` after the bytes given.
  void failReadWith(boost::system::error_code error) { body_.error = error; }

  std::string_view method() const override { return "POST"; }
  std::string_view target() const override { return "/token"; }
  std::string_view path() const override { return "/token"; }
  std::optional<std::string_view> rawQuery() const override {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
  }
  unsigned versionMinor() const override { return 1; }

  boost::asio::awaitable<http::BodyResult> readBody(std::size_t limit) override {
    ++bodyReads;
    if (body_.bytes.size() > limit) co_return http::BodyResult{{}, {}, true};
    co_return body_;
  }

  int bodyReads = 0;

 private:
  std::optional<std::string> query_;
  http::BodyResult body_;
};

class FakeUpstream : public Upstream {
 public:
  explicit FakeUpstream(ExchangeResult reply = {}) : reply_(std::move(reply)) {}

  boost::asio::awaitable<ExchangeResult> postForm(std::string url, std::string body) override {
    calls.push_back({std::move(url), std::move(body)});
    co_return reply_;
  }

  struct Call {
    std::string url;
    std::string form;
  };
  std::vector<Call> calls;

 private:
  ExchangeResult reply_;
};

// Runs a coroutine to its end on a private io_context and hands back its value.
template <class T>
T runToEnd(boost::asio::awaitable<T> work) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  std::optional<T> value;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    value = std::move(v);
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

inline void runToEnd(boost::asio::awaitable<void> work) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// Points the process logger at an in-memory file at threshold debug for the
// life of the object; lines() gives what was written, each without its time
// pair, so expectations start at "level=".
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("token-log", 0)) {
    auto& log = logging::logger();
    log.setOutput(fd_);
    log.setLayout(logging::Layout::configured);
    log.setClock([] { return std::chrono::system_clock::time_point{}; });
    log.setLevel(logging::Level::debug);
  }
  ~LogCapture() {
    auto& log = logging::logger();
    log.setOutput(STDERR_FILENO);
    log.setLevel(logging::Level::info);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::string all;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += n)
      all.append(buffer, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      const auto level = line.find("level=");
      out.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace relay::test
