// The route table: path cleaning, the 301 to the clean path, exact lookup and
// the 404; and the health check handler.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "support/fake_request.hpp"

namespace {

using namespace std::string_literals;

// Checks path cleaning by itself and then the router that builds on it. The cleaning table
// compares cleanPath with the expected text and isCleanPath with the result. The routing table
// builds a fresh router per case, runs its serve coroutine to the end on a local io_context, and
// reads the reply from the writer. No socket is involved, so paths are given already decoded.
struct PathCase {
  std::string path;
  std::string expected;
};

class CleanPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(CleanPathTest, Cleans) {
  const std::string& path = GetParam().path;
  // A final "/" is kept if the input ends in one, so "/a/./" gives "/a/" but "/a/." gives "/a".
  EXPECT_EQ(http::cleanPath(path), GetParam().expected) << path;
  // The router's shortcut agrees with cleaning and comparing.
  EXPECT_EQ(http::isCleanPath(path), http::cleanPath(path) == path) << path;
}

// A ".." at the root is dropped: "/a/b/../../../c" has three for two segments and still gives
// "/c". Names that merely contain dots, such as "..b", are left alone.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    testing::Values(PathCase{"", "/"}, PathCase{"/", "/"}, PathCase{"abc", "/abc"}, PathCase{"a/b/c", "/a/b/c"},
                    PathCase{"abc/", "/abc/"}, PathCase{"/abc", "/abc"}, PathCase{"/abc/", "/abc/"},
                    PathCase{"//abc", "/abc"}, PathCase{"///abc///def//", "/abc/def/"}, PathCase{".", "/"},
                    PathCase{"..", "/"}, PathCase{"../../abc", "/abc"}, PathCase{"/./", "/"}, PathCase{"/a/.", "/a"},
                    PathCase{"/a/./", "/a/"}, PathCase{"/a/..", "/"}, PathCase{"/a/../", "/"},
                    PathCase{"/../a", "/a"}, PathCase{"/a/b/../../../c", "/c"},
                    PathCase{"/abc/def/../ghi/../jkl", "/abc/jkl"}, PathCase{"/a/../auth", "/auth"},
                    PathCase{"/...", "/..."}, PathCase{"/.a/..b/", "/.a/..b/"}, PathCase{"/a\0b"s, "/a\0b"s}));

using test::FakeRequest;

struct RouteCase {
  std::string method;
  std::string path;  // percent-decoded, as the server hands it over
  // Absent and empty are distinct inputs, but neither puts a "?" into the Location: "/a/../auth"
  // with "" redirects to "/auth".
  std::optional<std::string> query;
  int status;
  std::string body;  // for 301: the Location instead
};

class RouterTest : public testing::TestWithParam<RouteCase> {};

// Each test handler names itself in the body.
http::Router testRouter() {
  http::Router router;
  router.handle("/healthcheck", http::healthcheckHandler);
  for (const char* path : {"/auth", "/redirect", "/token"}) {
    // Capturing the pointer by value is enough because the paths are string literals, which
    // outlive this function. The coroutine reads it through the lambda object, so the router must
    // live until the handler has finished.
    router.handle(path, [path](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      w.write(path);
      co_return;
    });
  }
  return router;
}

TEST_P(RouterTest, SelectsRoute) {
  const RouteCase& c = GetParam();
  const http::Router router = testRouter();
  FakeRequest request(c.method, c.path, c.query);
  http::ResponseWriter w;
  boost::asio::io_context io;
  // The coroutine makes progress inside run(), which returns once no work is left, so the reply is
  // complete when it is checked. Router, request and writer are declared outside and outlive it.
  boost::asio::co_spawn(io, router.serve(request, w), boost::asio::detached);
  io.run();
  EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
  if (c.status == 301) {
    const std::string* location = w.sentHeaders().get("Location");
    // Stops the test here if the header is missing, before the pointer is dereferenced.
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(*location, c.body);
  } else {
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
  if (c.status == 404) {
    EXPECT_EQ(*w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*w.sentHeaders().get("X-Content-Type-Options"), "nosniff");
  }
}

// Lookup is exact and ignores the method: "/Auth" and "/healthcheck/" give 404, while DELETE on
// "/healthcheck" gives 200. An unclean path redirects even if the clean one has no route, as
// "/x/../auth/" to "/auth/" shows. CONNECT skips the redirect, so "//auth" is looked up as it
// stands and gives 404. A decoded "%" goes back as "%25", so decoding the Location's path yields
// the cleaned path again.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTest,
    testing::Values(RouteCase{"GET", "/healthcheck", std::nullopt, 200, "OK\n"},
                    RouteCase{"DELETE", "/healthcheck", "a=1", 200, "OK\n"},
                    RouteCase{"POST", "/token", std::nullopt, 200, "/token"},
                    RouteCase{"GET", "/redirect", "code=x", 200, "/redirect"},
                    RouteCase{"GET", "/healthcheck/", std::nullopt, 404, "404 page not found\n"},
                    RouteCase{"GET", "/", std::nullopt, 404, "404 page not found\n"},
                    RouteCase{"GET", "/Auth", std::nullopt, 404, "404 page not found\n"},
                    RouteCase{"GET", "/token/x", std::nullopt, 404, "404 page not found\n"},
                    RouteCase{"GET", "//auth", "x=1", 301, "/auth?x=1"},
                    RouteCase{"POST", "/a/../auth", "x=1", 301, "/auth?x=1"},
                    RouteCase{"GET", "/./healthcheck", std::nullopt, 301, "/healthcheck"},
                    RouteCase{"GET", "/a/../auth", "", 301, "/auth"},
                    RouteCase{"GET", "/x/../auth/", std::nullopt, 301, "/auth/"},
                    // A decoded "?", "%" or space goes back into the target escaped.
                    RouteCase{"GET", "//a?b%c d", "q", 301, "/a%3Fb%25c%20d?q"},
                    RouteCase{"GET", "//caf\xc3\xa9", std::nullopt, 301, "/caf%C3%A9"},
                    RouteCase{"CONNECT", "//auth", std::nullopt, 404, "404 page not found\n"},
                    RouteCase{"CONNECT", "/auth", std::nullopt, 200, "/auth"}));

}  // namespace
