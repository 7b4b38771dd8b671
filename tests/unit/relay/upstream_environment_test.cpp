// Which environment variables decide the upstream client's proxy and trust.
#include "relay/upstream/client_environment.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using Vars = std::map<std::string, std::string>;

// Feeds the reader from a map in place of the process's environment, so the tests neither depend
// on the machine's variables nor change them. The lookup tells a missing name (nullopt) from one
// set to an empty value, a difference the precedence rows rest on.
relay::ClientEnvironment readFrom(const Vars& vars) {
  return relay::readClientEnvironment([&](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(UpstreamEnvironment, ProxyPrecedence) {
  struct Case {
    Vars vars;
    // For both settings the upper-case name wins when it is present, even with an empty value; the
    // lower-case one is read only when the other is missing.
    std::string proxy, noProxy;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTPS_PROXY", "http://a:1"}}, "http://a:1", ""},
      {{{"https_proxy", "http://b:2"}}, "http://b:2", ""},
      {{{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "http://a:1", ""},
      // Set but empty still counts: it means a direct connection.
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}}, "", ""},
      // Plain-HTTP proxy variables never apply to the https endpoint.
      {{{"HTTP_PROXY", "http://c:3"}, {"http_proxy", "http://c:3"}, {"ALL_PROXY", "x"}}, "", ""},
      {{{"NO_PROXY", "gw.prd.api.enedis.fr"}, {"no_proxy", "other"}}, "", "gw.prd.api.enedis.fr"},
      {{{"no_proxy", "other"}}, "", "other"},
      {{{"NO_PROXY", ""}, {"no_proxy", "other"}}, "", ""},
  };
  for (const Case& c : cases) {
    const auto e = readFrom(c.vars);
    EXPECT_EQ(e.proxy, c.proxy);
    EXPECT_EQ(e.noProxy, c.noProxy);
  }
}

TEST(UpstreamEnvironment, TrustStores) {
  // A variable set to an empty value gives the same empty result as one that is not set, as
  // SSL_CERT_DIR is here.
  const auto none = readFrom({{"SSL_CERT_FILE", ""}});
  EXPECT_EQ(none.caFile, "");
  EXPECT_EQ(none.caDir, "");
  const auto both = readFrom({{"SSL_CERT_FILE", "ca.pem"}, {"SSL_CERT_DIR", "certs"}});
  // Relative paths come through as written, with no directory put in front.
  EXPECT_EQ(both.caFile, "ca.pem");
  EXPECT_EQ(both.caDir, "certs");
}

}  // namespace
