// The caller-origin allow-list: relay::parseAllowedOrigins on any list, and
// relay::originAllowed on any target against a fixed list, checked against a
// plain reading of what a browser would take as the target's host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "relay/caller_origin.hpp"

namespace {

const relay::AllowedOrigins& fixedList() {
  static const relay::AllowedOrigins list =
      relay::parseAllowedOrigins("https://app.example.org,https://*.example.net,https://[::1]:8443").origins;
  return list;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An allowed target is an https URL whose authority, up to the first "/", "?"
// or "#", holds no userinfo, escape, blank, control or backslash, and whose host
// is a listed one.
void checkAllowed(std::string_view target) {
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b != 0x7F && c != '\\');
  }
  const std::string text = lower(target);
  FUZZ_CHECK(text.starts_with("https://"));
  const std::string_view rest = std::string_view(text).substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  FUZZ_CHECK(authority.find_first_of("@%") == std::string_view::npos);
  if (authority.starts_with('[')) return;  // the IPv6 entry, compared as an address
  const std::string_view host = authority.substr(0, authority.find(':'));
  FUZZ_CHECK(host == "app.example.org" || (host.size() > 12 && host.ends_with(".example.net")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const relay::AllowedOriginsParse parsed = relay::parseAllowedOrigins(input);
  FUZZ_CHECK(parsed.error.empty() != parsed.origins.empty());
  for (const relay::AllowedOrigin& origin : parsed.origins) FUZZ_CHECK(!origin.host.empty() && origin.port != 0);
  if (relay::originAllowed(fixedList(), input)) checkAllowed(input);
  return 0;
}
