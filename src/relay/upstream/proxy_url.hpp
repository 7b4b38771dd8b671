// The proxy named by HTTPS_PROXY, read into what a tunnel through it needs.
#pragma once

#include <string>
#include <string_view>

namespace relay {

struct ProxyUrl {
  bool tls = false;  // an https proxy: TLS to the proxy itself, then the tunnel inside it
  std::string host;  // without brackets
  int port = 0;
  std::string authorization;  // "Basic ..." from the userinfo; empty for none
  std::string error;          // why the text names no proxy served; empty when it does
};

// "http://", "https://" or no scheme (http); the port defaults to 1080 over
// http and 443 over https; a user name and password, percent-decoded, become a
// Basic Proxy-Authorization. Any other scheme (socks4, socks5, ...) is an
// error, as is a text without a host.
ProxyUrl parseProxyUrl(std::string_view text);

// "Basic " and the base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace relay
