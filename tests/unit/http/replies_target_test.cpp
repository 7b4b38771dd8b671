// How a redirect target becomes the Location before its byte escaping.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/redirect_target.hpp"
#include "support/placed_text.hpp"

namespace {

using namespace std::string_literals;

// Resolves a redirect target against a request path and compares the result byte for byte. The
// value tables below run through one parameterized comparison, grouped by what resolving must do:
// join to the request's directory, normalise dots and slashes, or hand the target back untouched.
// A separate test covers the query, which is outside the escape check that the path gets. No reply
// is built here, so the strings are as they stand before escaping.
struct TargetCase {
  std::string requestPath;
  // Held as std::string so that a target can contain a NUL; such a row needs the "s" literal
  // suffix, or the text would end at the NUL.
  std::string target;
  std::string expected;
};

class ResolveRedirectTargetTest : public testing::TestWithParam<TargetCase> {};

// The target is read as a view: bytes after it in its buffer change nothing.
TEST_P(ResolveRedirectTargetTest, Resolves) {
  const TargetCase& c = GetParam();
  test::forEachPlacement(c.target, [&c](std::string_view target) {
    EXPECT_EQ(http::resolveRedirectTarget(c.requestPath, target), c.expected)
        << "path " << c.requestPath << " target " << c.target;
  });
}

// The directory is the request path up to its last "/": "/a/b" gives "/a/", so "c" becomes "/a/c",
// while "/a/b/" gives "/a/b/c". Without a directory the result stays relative and a surplus ".."
// is kept: in "a/../../b/./c/.." the first ".." removes "a", the second has nothing left to
// remove, and the last removes "c", leaving "../b".
INSTANTIATE_TEST_SUITE_P(
    RelativeAgainstRequestDirectory, ResolveRedirectTargetTest,
    testing::Values(TargetCase{"/redirect", "abc", "/abc"},
                    TargetCase{"/a/b", "c", "/a/c"},
                    TargetCase{"/a/b/", "c", "/a/b/c"},
                    TargetCase{"", "abc", "/abc"},
                    TargetCase{"/redirect", "", "/"},
                    TargetCase{"/redirect", "?code=1&state=s", "/?code=1&state=s"},
                    TargetCase{"/a/b", "/abs", "/abs"},
                    // A request path without any "/" has no directory to put in front.
                    TargetCase{"x", "d/../e", "e"},
                    TargetCase{"x", "../e", "../e"},
                    TargetCase{"x", "a/../../b/./c/..", "../b"},
                    TargetCase{"x", "../a/..", ".."}));

// Here the result is rooted, so a surplus ".." is dropped: "/a/b/c" followed by four ".." ends at
// "/", and "..." is an ordinary name. A final "/" survives as a single one, as in "a/b/..//" to
// "/a/". The path ends at the first "?", so dots and slashes after it stay.
INSTANTIATE_TEST_SUITE_P(
    Normalised, ResolveRedirectTargetTest,
    testing::Values(TargetCase{"/x", "/a//b/./c/../d", "/a/b/d"},
                    TargetCase{"/x", "../../a", "/a"},
                    TargetCase{"/x", "/a/b/c/../../../../d/...", "/d/..."},
                    TargetCase{"/x", "/..", "/"},
                    TargetCase{"/x", "a/..", "/"},
                    TargetCase{"/x", ".", "/"},
                    TargetCase{"/x", "a/b/", "/a/b/"},
                    TargetCase{"/x", "a/./", "/a/"},
                    TargetCase{"/x", "a/b/..//", "/a/"},
                    TargetCase{"/x", "a//", "/a/"},
                    TargetCase{"/x", "//", "/"},
                    TargetCase{"/x", "///a/../b", "/b"},
                    TargetCase{"/x", "a b/../caf\xc3\xa9", "/caf\xc3\xa9"},
                    TargetCase{"/x", "a/../b?c=../d//e&f=.", "/b?c=../d//e&f=."},
                    TargetCase{"/x", "a/?b/../c?d", "/a/?b/../c?d"},
                    TargetCase{"/x", "a/b:c/../d?e", "/a/d?e"},  // ":" past the first segment
                    // A scheme-less reference whose authority names no host.
                    TargetCase{"/x", "//u@/../a", "/a"}));

// A scheme or a host makes the target absolute: nothing in it is touched.
INSTANTIATE_TEST_SUITE_P(
    AbsoluteUnchanged, ResolveRedirectTargetTest,
    testing::Values(TargetCase{"/x", "https://h.example/a/../b//c?x=1", "https://h.example/a/../b//c?x=1"},
                    TargetCase{"/x", "https://h.example", "https://h.example"},
                    TargetCase{"/x", "//h.example/a/../b", "//h.example/a/../b"},
                    TargetCase{"/x", "//u:p@h.example:8080/./a", "//u:p@h.example:8080/./a"},
                    TargetCase{"/x", "//[::1]:80/./a", "//[::1]:80/./a"},
                    TargetCase{"/x", "mailto:a/../b", "mailto:a/../b"},
                    TargetCase{"/x", "HTTP+x.y-z:/a/../b", "HTTP+x.y-z:/a/../b"},
                    TargetCase{"/x", "https:///a/../b", "https:///a/../b"}));

// Targets that are no URL reference are used as they are, unresolved.
INSTANTIATE_TEST_SUITE_P(
    UnparseableUnchanged, ResolveRedirectTargetTest,
    testing::Values(TargetCase{"/x", "a/../b%zz", "a/../b%zz"},
                    TargetCase{"/x", "a/../b%4", "a/../b%4"},
                    TargetCase{"/x", "a/../b#frag%", "a/../b#frag%"},
                    TargetCase{"/x", "a/../b\r\nSet-Cookie: x", "a/../b\r\nSet-Cookie: x"},
                    TargetCase{"/x", "a/../b\0"s, "a/../b\0"s},
                    TargetCase{"/x", "a/../b\x7f", "a/../b\x7f"},
                    TargetCase{"/x", "a/../b\t", "a/../b\t"},
                    TargetCase{"/x", ":a/../b", ":a/../b"},
                    TargetCase{"/x", "1a:b/../c", "1a:b/../c"},
                    TargetCase{"/x", "//%zz@/../a", "//%zz@/../a"},
                    TargetCase{"/x", "//u{}@/../a", "//u{}@/../a"}));

// The query is taken as it comes: a stray "%" there still resolves the path.
TEST(ResolveRedirectTarget, QueryEscapesAreNotChecked) {
  // The same "%zz" in the path would leave the target unresolved; after the "?" it is copied
  // through, as is the byte 0x80.
  EXPECT_EQ(http::resolveRedirectTarget("/x", "a/../b?x=%zz\x80"), "/b?x=%zz\x80");
}

}  // namespace
