// The upstream client's pure rules: NO_PROXY, the proxy address, redirects.
#include <gtest/gtest.h>

#include "relay/upstream/no_proxy.hpp"
#include "relay/upstream/proxy_url.hpp"
#include "relay/upstream/redirect_rule.hpp"

namespace relay {
namespace {

TEST(NoProxy, Matches) {
  const struct {
    // Entries are separated by commas, blanks or both, and empty ones are skipped. A name covers
    // itself and the names below it, but only from a dot on: "example.com" takes "a.b.example.com"
    // and not "badexample.com". A leading or trailing dot and the case of letters make no
    // difference.
    const char* list;
    // May carry the brackets of an IPv6 address or the closing dot of a full name; both are
    // ignored in the comparison.
    const char* host;
    // Matters only for an entry that names a port itself: "example.com:8443" leaves port 443 to
    // the proxy, while plain "example.com" covers every port tried here.
    int port;
    bool direct;
  } cases[] = {
      {"", "example.com", 443, false},
      {"*", "example.com", 443, true},
      {"a.com, *", "example.com", 443, true},
      {"*.example.com", "a.example.com", 443, false},  // no wildcards inside names
      {"example.com", "example.com", 443, true},
      {"example.com", "EXAMPLE.Com", 443, true},
      {"example.com", "example.com.", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {".example.com", "a.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"example.com.", "a.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      {"a.example.com", "example.com", 443, false},
      {"other.org,example.com", "example.com", 443, true},
      {"other.org example.com", "example.com", 443, true},
      {" , other.org ,, ", "example.com", 443, false},
      {".", "example.com", 443, false},
      {"example.com:443", "example.com", 443, true},
      {"example.com:8443", "example.com", 443, false},
      {"127.0.0.1", "127.0.0.1", 1, true},
      {"127.0.0.1", "127.0.0.2", 1, false},
      {"127.0.0.1:1", "127.0.0.1", 1, true},
      {"127.0.0.1:2", "127.0.0.1", 1, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.128/25", "192.168.1.200", 443, true},
      {"192.168.1.128/25", "192.168.1.100", 443, false},
      {"0.0.0.0/0", "8.8.8.8", 443, true},
      {"10.0.0.0/33", "10.0.0.1", 443, false},
      {"10.0.0.0/x", "10.0.0.1", 443, false},
      {"::1", "[::1]", 443, true},
      {"::1", "::1", 443, true},
      {"[::1]:443", "[::1]", 443, true},
      {"[::1]:80", "[::1]", 443, false},
      {"fd00::/8", "[fd12:3456::1]", 443, true},
      {"fd00::/8", "[fe80::1]", 443, false},
      {"10.0.0.0/8", "[::1]", 443, false},   // families apart
      {"127.0.0.1", "localhost", 443, false},  // names are not resolved
      {"localhost", "127.0.0.1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bypassesProxy(c.list, c.host, c.port), c.direct) << '"' << c.list << "\" " << c.host << ':' << c.port;
}

TEST(ProxyUrl, Parses) {
  const struct {
    const char* text;
    bool tls;
    // An IPv6 host comes out without its brackets, and a path or query after the address is
    // dropped.
    const char* host;
    // Without a port in the text the scheme decides: 1080 for http or no scheme, 443 for https.
    int port;
    // The whole header value, empty without credentials. User and password are percent-decoded
    // first, then joined by a colon and encoded in Base64; a user alone keeps the colon, so "user"
    // is encoded as "user:".
    const char* authorization;
  } cases[] = {
      {"http://127.0.0.1:3128", false, "127.0.0.1", 3128, ""},
      {"HTTP://proxy.example:80/", false, "proxy.example", 80, ""},
      {"proxy.example:8080", false, "proxy.example", 8080, ""},
      {"proxy.example", false, "proxy.example", 1080, ""},
      {"https://proxy.example", true, "proxy.example", 443, ""},
      {"https://[::1]:8443/path?q", true, "::1", 8443, ""},
      {"http://[::1]", false, "::1", 1080, ""},
      {"http://Aladdin:open%20sesame@p:1", false, "p", 1, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"http://user@p:1", false, "p", 1, "Basic dXNlcjo="},
      {"http://a%3Ab:c%40d@p:1", false, "p", 1, "Basic YTpiOmNAZA=="},  // "a:b" and "c@d"
  };
  for (const auto& c : cases) {
    const ProxyUrl p = parseProxyUrl(c.text);
    // An empty error is how the parser reports success, so it is checked along with the fields.
    EXPECT_EQ(p.error, "") << c.text;
    EXPECT_EQ(p.tls, c.tls) << c.text;
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.port, c.port) << c.text;
    EXPECT_EQ(p.authorization, c.authorization) << c.text;
  }
}

TEST(ProxyUrl, RefusesWhatIsNotServed) {
  const struct {
    const char* text;
    // Compared word for word, so rewording a message in the parser means changing it here too.
    // Ports run from 1 to 65535, and trailing characters spoil the number: "80x" is refused and
    // not read as 80.
    const char* error;
  } cases[] = {
      {"socks5://127.0.0.1:1080", "proxy scheme \"socks5\" is not supported (only http and https)"},
      {"socks5h://p", "proxy scheme \"socks5h\" is not supported (only http and https)"},
      {"ftp://p", "proxy scheme \"ftp\" is not supported (only http and https)"},
      {"http://", "proxy address names no host"},
      {"http://user:pw@:8080", "proxy address names no host"},
      {"http://p:0", "proxy port \"0\" is not a port"},
      {"http://p:65536", "proxy port \"65536\" is not a port"},
      {"http://p:80x", "proxy port \"80x\" is not a port"},
      {"http://[::1", "proxy address has an unclosed \"[\""},
  };
  // Only the error is looked at; what the other fields hold after a refusal is left open by this
  // test.
  for (const auto& c : cases) EXPECT_EQ(parseProxyUrl(c.text).error, c.error) << c.text;
}

TEST(RedirectRule, Steps) {
  // Has a path of several segments so that the two kinds of relative target differ: "/a" replaces
  // the whole path, while "b?c=d" replaces only the last segment and gives /v1/oauth2/b?c=d.
  const std::string base = "https://up.example/v1/oauth2/token";
  const struct {
    // A status outside the followed ones, such as 304, ends the exchange even with a location, and
    // so does a 302 without one: the response is then the final answer.
    int status;
    bool post;
    const char* location;
    // Redirects already followed before this one. With 9 the tenth is still taken; with 10 the
    // step fails, whatever the method.
    int followed;
    RedirectStep::Kind kind;
    // Absolute address of the next request, without the fragment; empty unless the step is to
    // follow.
    const char* url;
    // After 301, 302 and 303 a POST goes on as a GET, while 307 and 308 keep the method. A wrong
    // value here would drop the form or send it where it is not expected.
    bool nextPost;
    const char* failure;
  } cases[] = {
      {200, true, "/x", 0, RedirectStep::done, "", false, ""},
      {304, true, "/x", 0, RedirectStep::done, "", false, ""},
      {302, true, "", 0, RedirectStep::done, "", false, ""},
      {301, true, "/a", 0, RedirectStep::follow, "https://up.example/a", false, ""},
      {302, true, "b?c=d", 0, RedirectStep::follow, "https://up.example/v1/oauth2/b?c=d", false, ""},
      {303, true, "https://other.example:8443/z#frag", 0, RedirectStep::follow, "https://other.example:8443/z",
       false, ""},
      {307, true, "/a", 0, RedirectStep::follow, "https://up.example/a", true, ""},
      {308, true, "/a", 9, RedirectStep::follow, "https://up.example/a", true, ""},
      {307, false, "/a", 0, RedirectStep::follow, "https://up.example/a", false, ""},  // a GET stays one
      {302, true, "/a", 10, RedirectStep::fail, "", false, "stopped after 10 redirects"},
      {308, true, "/a", 10, RedirectStep::fail, "", false, "stopped after 10 redirects"},
      {302, true, "http://up.example/a", 0, RedirectStep::fail, "", false,
       "redirect refused: unsupported protocol \"http\": only https is served"},
      {302, true, "http://[::1", 0, RedirectStep::fail, "", false, "redirect to a malformed address"},
  };
  for (const auto& c : cases) {
    const RedirectStep s = redirectStep(base, c.post, c.status, c.location, c.followed);
    // Status and location name the row in a failure message, as several rows share a status.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.post, c.nextPost);
    EXPECT_EQ(s.failure, c.failure);
  }
}

TEST(RedirectRule, Targets) {
  const struct {
    const char* url;
    const char* host;
    int port;
    // Host and port as they are written in a request: the default 443 is left out, another port is
    // kept, and an IPv6 address has its brackets here though the host field does not.
    const char* authority;
    // Includes the query, and is "/" when the address has no path, since a request needs at least
    // that.
    const char* path;
    // On an error the host, authority and path stay empty and the port stays at 443, so callers
    // have to look at the error and not at the port.
    const char* error;
  } cases[] = {
      {"https://gw.example/v1/oauth2/token", "gw.example", 443, "gw.example", "/v1/oauth2/token", ""},
      {"https://gw.example", "gw.example", 443, "gw.example", "/", ""},
      {"HTTPS://gw.example:8443/a?b=c", "gw.example", 8443, "gw.example:8443", "/a?b=c", ""},
      {"https://[::1]:9/a", "::1", 9, "[::1]:9", "/a", ""},
      {"http://gw.example/a", "", 443, "", "", "unsupported protocol \"http\": only https is served"},
      {"https:///a", "", 443, "", "", "address without a host"},
      {"not a url", "", 443, "", "", "malformed address"},
  };
  for (const auto& c : cases) {
    const Target t = parseTarget(c.url);
    EXPECT_EQ(t.error, c.error) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.authority, c.authority) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace relay
