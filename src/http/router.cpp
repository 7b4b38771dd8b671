/*
 * Picks the handler for a request or answers it on the spot. route checks in a fixed order: the
 * "*" target, then a path that needs cleaning, then the table, and last the 404 reply. A null
 * result means no handler is to run, and serve awaits the handler otherwise.
 */
#include "http/router.hpp"

#include <cctype>

#include "http/clean_path.hpp"
#include "http/replies.hpp"
#include "text/hex.hpp"

namespace http {
namespace {

// Bytes a path segment may hold as they are: unreserved, sub-delims, ":" and "@".
bool pathByteAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// The cleaned path is percent-decoded; written back into a target it must be
// escaped again, or a decoded "?", "#" or "%" would change what it addresses.
std::string escapedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathByteAllowed(c)) {
      out += ch;
    } else {
      const char escaped[3] = {'%', text::upperHexDigit(c >> 4), text::upperHexDigit(c)};
      out.append(escaped, 3);
    }
  }
  return out;
}

}  // namespace

void Router::handle(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

boost::asio::awaitable<void> Router::serve(Request& r, ResponseWriter& w) const {
  if (const Handler* handler = route(r, w)) co_await (*handler)(r, w);
}

// The returned pointer refers into routes_, so a later handle call may reallocate the vector and
// leave it dangling; add routes before serving.
const Handler* Router::route(Request& r, ResponseWriter& w) const {
  if (r.target() == "*") {
    if (r.method() == "OPTIONS") {
      w.writeHeader(200);
      return nullptr;
    }
    if (r.versionMinor() >= 1) w.header().set("Connection", "close");
    w.writeHeader(400);
    return nullptr;
  }
  // CONNECT is exempt because its authority form has an empty path, which isCleanPath rejects.
  // Otherwise "//a%3Fb?x=1" redirects to "/a%3Fb?x=1": the path is escaped anew, the query
  // appended as received.
  if (r.method() != "CONNECT" && !isCleanPath(r.path())) {
    const std::string cleaned = cleanPath(r.path());
    std::string target = escapedPath(cleaned);
    if (const auto query = r.rawQuery(); query && !query->empty()) target.append("?").append(*query);
    redirectReply(r, w, target, 301);
    return nullptr;
  }
  for (const auto& [path, handler] : routes_)
    if (path == r.path()) return &handler;
  errorReply(w, "404 page not found", 404);
  return nullptr;
}

bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t at = 1;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // For "/a/" this steps to 3, the size, and the loop ends, so one trailing slash is clean;
    // "/a//" yields an empty segment and is not.
    at = end + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) { return cleanSlashPath(path, PathRoot::always); }

boost::asio::awaitable<void> healthcheckHandler(Request&, ResponseWriter& w) {
  w.write("OK\n");
  co_return;
}

}  // namespace http
