// The route table: exact, case-sensitive paths; every method; "*" answered here,
// unclean paths redirected with 301, unknown paths 404.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;

class Router {
 public:
  void handle(std::string path, Handler handler);
  boost::asio::awaitable<void> serve(Request& r, ResponseWriter& w) const;
  // What serve does up to the handler, without a coroutine of its own: the
  // handler of the request's path, for the caller to await, or nothing when
  // the request has been answered here.
  const Handler* route(Request& r, ResponseWriter& w) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// The cleaned form of a request path: leading "/" added, runs of "/" collapsed,
// "." and ".." segments resolved without climbing above "/", a trailing "/" kept.
std::string cleanPath(std::string_view path);

// Whether CleanPath would leave `path` as it is; cheaper than comparing.
bool isCleanPath(std::string_view path);

// Writes "OK\n".
boost::asio::awaitable<void> healthcheckHandler(Request& r, ResponseWriter& w);

}  // namespace http
