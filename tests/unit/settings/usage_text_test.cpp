/*
 * Checks the help text that usageText builds from a program name and a Settings. The "defaults to"
 * wording belongs to the fixed help of each flag, while the "(default ...)" after it follows the
 * Settings passed in, so the two may disagree.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/settings.hpp"

namespace settings {
namespace {

TEST(UsageText, BuiltInDefaults) {
  EXPECT_EQ(usageText("./oauth-relay", Settings{}),
            "Usage of ./oauth-relay:\n"
            "  -http_port int\n"
            "    \tHTTP port to serve on (defaults to 80) (default 80)\n"
            "  -loglevel string\n"
            "    \tlog level (debug, info, warning, error) (defaults to debug) (default \"debug\")\n"
            "  -redirect_uri string\n"
            "    \tRedirect URI (defaults to https://oauth-relay.example/redirect) "
            "(default \"https://oauth-relay.example/redirect\")\n");
}

// Text defaults are quoted and escaped, unlike the port: a="b" in the URI is printed as a=\"b\",
// which takes three backslashes in the literal below.
TEST(UsageText, EnvironmentDefaultsChangeTheDefaultsButNotTheHelp) {
  Settings s;
  s.httpPort = 8080;
  s.logLevel = "INFO";
  s.redirectURI = "https://relay.example.org/redirect?a=\"b\"";
  EXPECT_EQ(usageText("relay", s),
            "Usage of relay:\n"
            "  -http_port int\n"
            "    \tHTTP port to serve on (defaults to 80) (default 8080)\n"
            "  -loglevel string\n"
            "    \tlog level (debug, info, warning, error) (defaults to debug) (default \"INFO\")\n"
            "  -redirect_uri string\n"
            "    \tRedirect URI (defaults to https://oauth-relay.example/redirect) "
            "(default \"https://relay.example.org/redirect?a=\\\"b\\\"\")\n");
}

// For 0 or an empty text the whole suffix goes, with the blank before it. An empty program name is
// printed as it is.
TEST(UsageText, ZeroAndEmptyDefaultsAreNotShown) {
  Settings s;
  s.httpPort = 0;
  s.logLevel = "";
  s.redirectURI = "";
  EXPECT_EQ(usageText("", s),
            "Usage of :\n"
            "  -http_port int\n"
            "    \tHTTP port to serve on (defaults to 80)\n"
            "  -loglevel string\n"
            "    \tlog level (debug, info, warning, error) (defaults to debug)\n"
            "  -redirect_uri string\n"
            "    \tRedirect URI (defaults to https://oauth-relay.example/redirect)\n");
}

// Only zero hides the port, so -1 is shown. A tab is printed as \t and the byte 1 as \x01.
TEST(UsageText, NegativePortAndUnprintableTextDefaults) {
  Settings s;
  s.httpPort = -1;
  s.logLevel = "a\tb\x01";
  const std::string text = usageText("p", s);
  EXPECT_NE(text.find("(defaults to 80) (default -1)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(defaults to debug) (default \"a\\tb\\x01\")\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace settings
