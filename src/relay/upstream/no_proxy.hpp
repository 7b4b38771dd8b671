// Whether the host of an address is reached without the proxy.
#pragma once

#include <string_view>

namespace relay {

// `noProxy` as NO_PROXY gives it: entries apart by commas or white space. An
// entry "*" matches every host. A name matches itself and every name below it,
// with or without a leading dot ("example.com" and ".example.com" both match
// "a.example.com"), letter case aside. An IP address or CIDR range
// ("10.0.0.0/8", "fd00::/8") matches the addresses within it, when the host
// is an address. An entry with a port ("example.com:8443", "[::1]:443")
// matches that port only. `host` may be an IPv6 address in brackets.
bool bypassesProxy(std::string_view noProxy, std::string_view host, int port);

}  // namespace relay
