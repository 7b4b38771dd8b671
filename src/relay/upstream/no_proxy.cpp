/*
 * Walks a bypass list entry by entry and stops at the first one that covers the given host and
 * port. The host is parsed as an IP address once, up front, and the outcome fixes how entries are
 * compared: by leading bits for an address, by trailing labels for a name. Entries are string
 * views into the caller's list, so nothing here outlives the call.
 */
#include "relay/upstream/no_proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "text/ascii.hpp"

namespace relay {
namespace {

struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

// inet_pton needs a terminated string, which a view does not promise, hence the copy. An IPv4
// address fills just the first 4 of the 16 bytes.
std::optional<Address> parseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Expects `bits` to be no more than the family's width. With 0 the loop does not run and any two
// addresses agree.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For a /20, bytes 0 and 1 are compared whole; 4 bits are then left, so byte 2 is masked with
    // 0xf0.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// An entry's host part and its port (0: any), the brackets of an IPv6
// address taken off.
struct Entry {
  std::string_view host;
  int port = 0;
};

Entry splitEntry(std::string_view e) {
  Entry out{e, 0};
  std::string_view rest;
  if (e.starts_with('[')) {
    const auto close = e.find(']');
    if (close == std::string_view::npos) return out;
    out.host = e.substr(1, close - 1);
    rest = e.substr(close + 1);
    if (!rest.starts_with(':')) return out;
  } else {
    const auto colon = e.rfind(':');
    // More than one colon without brackets: an IPv6 address, no port.
    if (colon == std::string_view::npos || e.find(':') != colon) return out;
    out.host = e.substr(0, colon);
    rest = e.substr(colon);
  }
  int port = 0;
  // Both branches get here with `rest` starting at the colon: "[::1]:443" gives host "::1" and
  // digits "443".
  const auto digits = rest.substr(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535) out.port = port;
  return out;
}

bool addressMatches(const Address& host, std::string_view entry) {
  // -1 stands for an entry without a slash, which later becomes the full width, so a lone address
  // matches only itself.
  int bits = -1;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    entry = entry.substr(0, slash);
  }
  const auto range = parseAddress(entry);
  if (!range || range->family != host.family) return false;
  if (bits < 0) bits = host.bits();
  if (bits > host.bits()) return false;
  return samePrefix(host, *range, bits);
}

bool nameMatches(std::string_view host, std::string_view entry) {
  while (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return text::equalsIgnoringCase(host, entry);
  // The dot keeps a match on a label boundary: for entry "example.com", "a.example.com" has '.' at
  // index 13 - 11 - 1 = 1, while "badexample.com" has 'd' at index 2 and fails.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         text::equalsIgnoringCase(host.substr(host.size() - entry.size()), entry);
}

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool bypassesProxy(std::string_view noProxy, std::string_view host, int port) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto address = parseAddress(host);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    if (isSeparator(noProxy[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < noProxy.size() && !isSeparator(noProxy[end])) ++end;
    const std::string_view raw = noProxy.substr(i, end - i);
    // Moved on before the port check, whose `continue` would otherwise meet the same entry
    // forever.
    i = end;
    if (raw == "*") return true;
    const Entry e = splitEntry(raw);
    if (e.port != 0 && e.port != port) continue;
    if (address ? addressMatches(*address, e.host) : nameMatches(host, e.host)) return true;
  }
  return false;
}

}  // namespace relay
