// A request with a chosen method, path, query and body, for handler tests that
// run without a server.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "http/request.hpp"

namespace test {

class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string method, std::string path, std::optional<std::string> query = std::nullopt,
              std::string body = {})
      : method_(std::move(method)), path_(std::move(path)), query_(std::move(query)) {
    target_ = path_;
    if (query_) target_ += "?" + *query_;
    body_.bytes = std::move(body);
  }

  // The target as received, when it differs from the path and query (percent-escapes).
  void setTarget(std::string target) { target_ = std::move(target); }
  // Reading stops with `error` after the bytes given.
  void failReadWith(boost::system::error_code error) { body_.error = error; }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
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
  std::string method_;
  std::string path_;
  std::optional<std::string> query_;
  std::string target_;
  http::BodyResult body_;
};

}  // namespace test
