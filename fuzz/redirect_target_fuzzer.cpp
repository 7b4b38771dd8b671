// Redirect target normalisation: http::resolveRedirectTarget and the redirect
// reply built on it, and the route table's path cleaning. The first input byte
// gives the length of the request path (after its leading "/"), the rest is the
// redirect target.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/redirect_target.hpp"
#include "http/replies.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"

namespace {

class FixedRequest final : public http::Request {
 public:
  FixedRequest(std::string_view method, std::string_view path) : method_(method), path_(path) {}
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return path_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string_view> rawQuery() const override { return std::nullopt; }
  unsigned versionMinor() const override { return 1; }
  boost::asio::awaitable<http::BodyResult> readBody(std::size_t) override { co_return http::BodyResult{}; }

 private:
  std::string_view method_;
  std::string_view path_;
};

// A resolved path has no empty, "." or ".." segment (a trailing "/" aside).
bool cleanRootedPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path == "/") return true;
  std::size_t start = 1;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty()) return end == std::string_view::npos;  // only a trailing "/" leaves one
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void checkReply(std::string_view method, std::string_view path, std::string_view target, int status) {
  const FixedRequest request(method, path);
  http::ResponseWriter w;
  http::redirectReply(request, w, target, status);
  FUZZ_CHECK(w.status() == status);
  const std::string* location = w.sentHeaders().get("Location");
  FUZZ_CHECK(location != nullptr);
  for (const char c : *location) FUZZ_CHECK(c != '\0' && static_cast<unsigned char>(c) < 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::text(data + 1, size - 1);
  const std::size_t pathLength = std::min<std::size_t>(data[0], input.size());
  const fuzz::ExactCopy pathCopy("/" + std::string(input.substr(0, pathLength)));
  const std::string_view path = pathCopy.view();
  const std::string_view target = input.substr(pathLength);

  const std::string resolved = http::resolveRedirectTarget(path, target);
  FUZZ_CHECK(http::resolveRedirectTarget(path, resolved) == resolved);
  if (resolved != target) {
    const std::string_view resolvedPath = std::string_view(resolved).substr(0, resolved.find('?'));
    FUZZ_CHECK(cleanRootedPath(resolvedPath));
  }

  // The route table's cleaning, which decides the 301 for unclean request paths.
  const std::string cleaned = http::cleanPath(target);
  FUZZ_CHECK(cleanRootedPath(cleaned));
  FUZZ_CHECK(http::cleanPath(cleaned) == cleaned);
  FUZZ_CHECK(http::isCleanPath(target) == (cleaned == target));
  FUZZ_CHECK(http::isCleanPath(cleaned));

  checkReply("GET", path, target, 302);
  checkReply("HEAD", path, target, 301);
  return 0;
}
