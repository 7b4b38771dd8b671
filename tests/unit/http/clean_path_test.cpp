// The one path cleaning of the route table and the redirect targets: the same
// input rooted as written and rooted always.
#include <gtest/gtest.h>

#include <string>

#include "http/clean_path.hpp"

namespace {

struct CleanCase {
  std::string path;
  std::string asWritten;
  std::string always;
};

TEST(CleanSlashPath, RootedAsWrittenOrAlways) {
  const CleanCase cases[] = {
      {"", ".", "/"},
      {"/", "/", "/"},
      {"//", "/", "/"},
      {"a", "a", "/a"},
      {"a/", "a/", "/a/"},
      {"./", "./", "/"},
      {"a/..", ".", "/"},
      {"a/../", "./", "/"},
      {"../a", "../a", "/a"},            // unrooted keeps the ".." it cannot resolve
      {"../../a/./b//", "../../a/b/", "/a/b/"},
      {"a/../../b", "../b", "/b"},
      {"/a/b/../../..", "/", "/"},        // never above the root
      {"/a/./b/.", "/a/b", "/a/b"},
      {"/a/...", "/a/...", "/a/..."},     // not a dot segment
      {"/.a/..b/", "/.a/..b/", "/.a/..b/"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(http::cleanSlashPath(c.path), c.asWritten) << c.path;
    EXPECT_EQ(http::cleanSlashPath(c.path, http::PathRoot::always), c.always) << c.path;
  }
}

}  // namespace
