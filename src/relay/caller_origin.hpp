// The allow-list of caller origins: where /auth and /redirect may send a browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// One entry of the list: an https origin, or with `subdomains` every host below
// `host` (written "*.host"), on one port.
struct AllowedOrigin {
  std::string host;  // lower case; an IP address in its canonical form
  bool subdomains = false;
  std::uint16_t port = 443;
};

using AllowedOrigins = std::vector<AllowedOrigin>;

struct AllowedOriginsParse {
  AllowedOrigins origins;  // empty on an error
  std::string error;  // empty when every entry is an origin
  std::string entry;  // the entry that is not
};

// Reads a comma-separated list of "https://host[:port]" entries (blanks around
// an entry ignored, a trailing "/" allowed), a host starting with "*." allowing
// its subdomains. A list without an entry, or with one that is not such an
// origin (an empty one included), is an error.
AllowedOriginsParse parseAllowedOrigins(std::string_view list);

// Whether a browser sent to `target` lands on an origin of `allowed`. The
// target is read as an absolute https URL, the way a browser reads it: refused
// are relative and scheme-relative targets, targets without a host, with
// userinfo, with a percent sign or a character outside letters, digits, "-" and
// "." in the host name, a name that a browser would read as an IPv4 address, and
// anywhere a control character, a blank or a backslash (which browsers strip or
// read as "/"). Scheme and host compare case-insensitively, ports as numbers
// (443 when none is given); everything else exactly.
bool originAllowed(const AllowedOrigins& allowed, std::string_view target);

}  // namespace relay
