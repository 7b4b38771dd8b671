#include "relay/caller_origin.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text/ascii.hpp"

namespace relay {
namespace {

namespace urls = boost::urls;

// The origin a browser derives from an https URL.
struct Origin {
  std::string host;
  bool ip = false;
  std::uint16_t port = 443;
};

// RFC 3986 and the URL Standard agree on where the authority of an https URL
// ends, except that browsers strip tabs and line feeds anywhere, strip leading
// and trailing controls and blanks, and read a backslash as a slash. A target
// holding any of them is not read the same way by both, so it is refused.
bool browserReadsDifferently(std::string_view text) {
  for (const unsigned char c : text)
    if (c <= 0x20 || c == 0x7F || c == '\\') return true;
  return false;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ::text::asciiLower(c);
  return out;
}

// A DNS name as a browser keeps it after lower-casing: labels of letters, digits
// and "-", none empty (so no trailing dot). A browser reads a name whose last
// label is a number (decimal, octal or 0x hexadecimal) as an IPv4 address, so
// the last label must begin with a letter, as every top-level domain does.
bool isHostName(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return label[0] >= 'a' && label[0] <= 'z';
    start = dot + 1;
  }
}

// 443 for no port or an empty one, as browsers read them; nothing for a port
// that cannot be connected to.
std::optional<std::uint16_t> portOf(const urls::url_view& url) {
  if (!url.has_port() || url.port().empty()) return 443;
  unsigned long value = 0;
  for (const char c : url.port()) {
    value = value * 10 + static_cast<unsigned long>(c - '0');  // the grammar admits digits only
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Origin> originOf(std::string_view text) {
  if (browserReadsDifferently(text)) return std::nullopt;
  const auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& url = *parsed;
  if (url.scheme_id() != urls::scheme::https || !url.has_authority() || url.has_userinfo())
    return std::nullopt;
  // After an authority the path is empty or begins with "/"; Boost.URL 1.81 also
  // takes "https://host:443x/" with a path "x/", which a browser reads as a port
  // that is not a number.
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/')) return std::nullopt;
  Origin origin;
  switch (url.host_type()) {
    case urls::host_type::name:
      origin.host = lowerCase(url.encoded_host());
      if (!isHostName(origin.host)) return std::nullopt;
      break;
    case urls::host_type::ipv4:
      origin.host = url.host_ipv4_address().to_string();
      origin.ip = true;
      break;
    case urls::host_type::ipv6:
      origin.host = url.host_ipv6_address().to_string();
      origin.ip = true;
      break;
    default:
      return std::nullopt;
  }
  const auto port = portOf(url);
  if (!port) return std::nullopt;
  origin.port = *port;
  return origin;
}

bool isOriginOnly(std::string_view text) {
  const auto parsed = urls::parse_uri(text);
  return parsed && !parsed->has_query() && !parsed->has_fragment() &&
         (parsed->encoded_path().empty() || parsed->encoded_path() == "/");
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<AllowedOrigin> parseEntry(std::string_view entry) {
  constexpr std::string_view kScheme = "https://";
  constexpr std::string_view kWildcard = "*.";
  std::string text(entry);
  bool subdomains = false;
  if (text::equalsIgnoringCase(entry.substr(0, kScheme.size()), kScheme) &&
      entry.substr(kScheme.size(), kWildcard.size()) == kWildcard) {
    subdomains = true;
    text.erase(kScheme.size(), kWildcard.size());
  }
  if (!isOriginOnly(text)) return std::nullopt;
  const auto origin = originOf(text);
  if (!origin || (subdomains && origin->ip)) return std::nullopt;
  return AllowedOrigin{origin->host, subdomains, origin->port};
}

bool matches(const AllowedOrigin& allowed, const Origin& origin) {
  if (allowed.port != origin.port) return false;
  if (!allowed.subdomains) return allowed.host == origin.host;
  const std::size_t n = allowed.host.size();
  return !origin.ip && origin.host.size() > n + 1 && origin.host.ends_with(allowed.host) &&
         origin.host[origin.host.size() - n - 1] == '.';
}

}  // namespace

AllowedOriginsParse parseAllowedOrigins(std::string_view list) {
  AllowedOriginsParse result;
  if (trimBlanks(list).empty()) {
    result.error = "no origin listed";
    return result;
  }
  for (std::size_t start = 0; start <= list.size();) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = trimBlanks(list.substr(start, comma - start));
    start = comma + 1;
    const auto origin = parseEntry(entry);
    if (!origin) {
      result.origins.clear();
      result.error = "invalid origin";
      result.entry = std::string(entry);
      return result;
    }
    result.origins.push_back(*origin);
  }
  return result;
}

bool originAllowed(const AllowedOrigins& allowed, std::string_view target) {
  const auto origin = originOf(target);
  if (!origin) return false;
  for (const AllowedOrigin& a : allowed)
    if (matches(a, *origin)) return true;
  return false;
}

}  // namespace relay
