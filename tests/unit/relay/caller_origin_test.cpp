// The allow-list of caller origins: which targets a browser would read as one
// of the listed origins, and which lists are refused at start.
#include <gtest/gtest.h>

#include <string>

#include "relay/caller_origin.hpp"

namespace {

using relay::AllowedOrigins;
using relay::originAllowed;
using relay::parseAllowedOrigins;

struct TargetCase {
  std::string target;  // as the relay holds it, after decoding the query
  bool allowed;
};

const AllowedOrigins& list() {
  static const AllowedOrigins origins = [] {
    const auto parsed = parseAllowedOrigins(
        "https://app.example.org, https://*.example.net,https://ops.example.com:8443,"
        "https://127.0.0.1:9443,https://[::1]");
    EXPECT_EQ(parsed.error, "");
    return parsed.origins;
  }();
  return origins;
}

class OriginAllowedTest : public testing::TestWithParam<TargetCase> {};

TEST_P(OriginAllowedTest, ReadsTheTargetAsABrowserDoes) {
  EXPECT_EQ(originAllowed(list(), GetParam().target), GetParam().allowed) << GetParam().target;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OriginAllowedTest,
    testing::Values(
        // Listed origins, with what a browser ignores in the comparison.
        TargetCase{"https://app.example.org", true},
        TargetCase{"https://app.example.org/", true},
        TargetCase{"https://app.example.org/cb/x-y?z=1", true},
        TargetCase{"https://app.example.org#f", true},
        TargetCase{"HTTPS://APP.Example.ORG/cb", true},
        TargetCase{"https://app.example.org:443/", true},
        TargetCase{"https://app.example.org:/", true},
        TargetCase{"https://app.example.org:0443/", true},
        TargetCase{"https://ops.example.com:8443/", true},
        TargetCase{"https://127.0.0.1:9443/", true},
        TargetCase{"https://[::1]/", true},
        TargetCase{"https://[0:0::1]/", true},
        // Scheme: only https, never a script or a document.
        TargetCase{"http://app.example.org/", false},
        TargetCase{"javascript:alert(1)//https://app.example.org", false},
        TargetCase{"data:text/html,<script>x</script>", false},
        TargetCase{"wss://app.example.org/", false},
        // Relative and scheme-relative targets, which browsers resolve against the relay or
        // read as another host.
        TargetCase{"", false},
        TargetCase{"//evil.example/", false},
        TargetCase{"/\\evil.example", false},
        TargetCase{"/\t/evil.example", false},
        TargetCase{"/cb", false},
        TargetCase{"https:evil.example", false},
        TargetCase{"https:/app.example.org", false},
        TargetCase{"https:///app.example.org", false},
        // What browsers strip or turn into "/".
        TargetCase{"https://app.example.org\\@evil.example/", false},
        TargetCase{"https:\\\\evil.example", false},
        TargetCase{"https://app.exa\tmple.org/", false},
        TargetCase{"https://app.example.org\n/", false},
        TargetCase{" https://app.example.org", false},
        TargetCase{"https://app.example.org/ ", false},
        TargetCase{std::string("https://app.example.org\0", 24), false},
        // Userinfo and look-alike hosts.
        TargetCase{"https://app.example.org@evil.example/", false},
        TargetCase{"https://app.example.org:443@evil.example/", false},
        TargetCase{"https://@app.example.org/", false},
        TargetCase{"https://app.example.org.evil.example/", false},
        TargetCase{"https://evilapp.example.org/", false},
        TargetCase{"https://app.example.org./", false},
        TargetCase{"https://app%2Eexample.org/", false},
        TargetCase{"https://%61pp.example.org/", false},
        TargetCase{"https://app.example.org%2F@evil.example/", false},
        TargetCase{"https://\xC3\xA0pp.example.org/", false},
        TargetCase{"https://xn--pp-ula.example.org/", false},
        // Ports: compared as numbers, 443 when absent.
        TargetCase{"https://app.example.org:8443/", false},
        TargetCase{"https://ops.example.com/", false},
        TargetCase{"https://app.example.org:65979/", false},
        TargetCase{"https://app.example.org:0/", false},
        TargetCase{"https://app.example.org:443x/", false},
        TargetCase{"https://app.example.org:evil.example/", false},
        TargetCase{"https://127.0.0.1/", false},
        // Names a browser reads as IPv4 addresses are not names.
        TargetCase{"https://2130706433:9443/", false},
        TargetCase{"https://0x7f.1:9443/", false},
        TargetCase{"https://127.000.0.1:9443/", false},
        // "*." allows subdomains at any depth, not the domain itself nor look-alikes.
        TargetCase{"https://a.example.net/", true},
        TargetCase{"https://a.b.example.net/cb", true},
        TargetCase{"https://A.EXAMPLE.NET/", true},
        TargetCase{"https://example.net/", false},
        TargetCase{"https://.example.net/", false},
        TargetCase{"https://evilexample.net/", false},
        TargetCase{"https://a.example.net.evil.example/", false},
        TargetCase{"https://a.example.net:444/", false}));

struct ListCase {
  std::string list;
  std::string error;  // empty: accepted
  std::string entry;
};

class ParseAllowedOriginsTest : public testing::TestWithParam<ListCase> {};

TEST_P(ParseAllowedOriginsTest, AcceptsOnlyHttpsOrigins) {
  const auto parsed = parseAllowedOrigins(GetParam().list);
  EXPECT_EQ(parsed.error, GetParam().error);
  EXPECT_EQ(parsed.entry, GetParam().entry);
  EXPECT_EQ(parsed.origins.empty(), !GetParam().error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ParseAllowedOriginsTest,
    testing::Values(
        ListCase{"https://a.example", "", ""},
        ListCase{" https://a.example/ ,\thttps://*.b.example:8443", "", ""},
        ListCase{"HTTPS://A.Example", "", ""},
        ListCase{"", "no origin listed", ""},
        ListCase{" ", "no origin listed", ""},
        ListCase{"https://a.example,", "invalid origin", ""},
        ListCase{"https://a.example,,https://b.example", "invalid origin", ""},
        ListCase{"http://a.example", "invalid origin", "http://a.example"},
        ListCase{"a.example", "invalid origin", "a.example"},
        ListCase{"https://a.example/cb", "invalid origin", "https://a.example/cb"},
        ListCase{"https://a.example?x", "invalid origin", "https://a.example?x"},
        ListCase{"https://u@a.example", "invalid origin", "https://u@a.example"},
        ListCase{"https://a.example.", "invalid origin", "https://a.example."},
        ListCase{"https://a.example:99999", "invalid origin", "https://a.example:99999"},
        ListCase{"https://*.127.0.0.1", "invalid origin", "https://*.127.0.0.1"},
        ListCase{"https://*", "invalid origin", "https://*"},
        ListCase{"https://a.*.example", "invalid origin", "https://a.*.example"},
        ListCase{"https://a.example https://b.example", "invalid origin",
                 "https://a.example https://b.example"}));

TEST(ParseAllowedOrigins, KeepsEachEntryAsABrowserWouldCompareIt) {
  const auto parsed = parseAllowedOrigins("https://A.Example:443/,https://*.b.example:8443,https://[0::1]");
  ASSERT_EQ(parsed.origins.size(), 3u);
  EXPECT_EQ(parsed.origins[0].host, "a.example");
  EXPECT_EQ(parsed.origins[0].port, 443);
  EXPECT_FALSE(parsed.origins[0].subdomains);
  EXPECT_EQ(parsed.origins[1].host, "b.example");
  EXPECT_EQ(parsed.origins[1].port, 8443);
  EXPECT_TRUE(parsed.origins[1].subdomains);
  EXPECT_EQ(parsed.origins[2].host, "::1");
}

}  // namespace
