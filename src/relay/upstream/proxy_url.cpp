/*
 * Cuts a proxy address from the outside in: scheme, then anything from the path on, then userinfo,
 * and last host and port. Each step shortens `rest`, so the later ones need not allow for
 * characters that belong to an earlier part. Problems are returned in the `error` field of an
 * otherwise default result, not thrown.
 */
#include "relay/upstream/proxy_url.hpp"

#include <charconv>

#include "text/ascii.hpp"
#include "text/hex.hpp"

namespace relay {
namespace {

// A '%' without two hex digits after it is kept as it stands: "a%40b" becomes "a@b", but "50%"
// stays "50%".
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = i + 2 < s.size() && s[i] == '%' ? text::hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? text::hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

ProxyUrl failed(std::string why) {
  ProxyUrl p;
  p.error = std::move(why);
  return p;
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in(user);
  in += ':';
  in += password;
  std::string out = "Basic ";
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The last group may hold 1 or 2 bytes; the missing ones count as zero bits, and n + 1
    // characters are written before the '=' padding. "a:b" is one full group, 0x613a62, and gives
    // "YTpi"; a single leftover byte gives two characters and "==".
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

ProxyUrl parseProxyUrl(std::string_view text) {
  ProxyUrl p;
  std::string_view rest = text;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (text::equalsIgnoringCase(scheme, "https")) {
      p.tls = true;
    } else if (!text::equalsIgnoringCase(scheme, "http")) {
      return failed("proxy scheme \"" + std::string(scheme) + "\" is not supported (only http and https)");
    }
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the userinfo, so a password may hold a bare '@'; the first ':' within it
  // ends the user name, so a password may hold colons too. Decoding waits until after both cuts,
  // so an encoded "%3A" in the user name does not split it.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    const std::string user = percentDecoded(userinfo.substr(0, colon));
    const std::string password =
        colon == std::string_view::npos ? std::string() : percentDecoded(userinfo.substr(colon + 1));
    p.authorization = basicAuthorization(user, password);
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return failed("proxy address has an unclosed \"[\"");
    p.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
    else if (!rest.empty()) return failed("proxy address has text after its host");
  } else {
    // An IPv6 address has to come in brackets: "fe80::1" would be cut at its first colon, leaving
    // ":1" to be refused as a port.
    const auto colon = rest.find(':');
    p.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return failed("proxy address names no host");
  p.port = p.tls ? 443 : 1080;
  // An empty port, as in "host:", keeps the default.
  if (!port.empty()) {
    int n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n <= 0 || n > 65535)
      return failed("proxy port \"" + std::string(port) + "\" is not a port");
    p.port = n;
  }
  return p;
}

}  // namespace relay
