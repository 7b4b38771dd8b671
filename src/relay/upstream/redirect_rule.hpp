// Where an upstream address leads: its parts, and the request a redirect asks for.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// An https address cut into what a connection and a request need.
struct Target {
  std::string host;       // without brackets
  int port = 443;
  std::string authority;  // host[:port] as the request's :authority / Host
  std::string path;       // path and query, "/" at least
  std::string error;      // why the address cannot be used; empty when it can
};

// Only https is served.
Target parseTarget(std::string_view url);

inline constexpr int kMaxRedirects = 10;

struct RedirectStep {
  enum Kind { done, follow, fail } kind = done;
  std::string url;    // follow: the next address
  bool post = false;  // follow: POST with the form again; otherwise GET without it
  std::string failure;
};

// What a reply of `status` to a request for `url` asks for, `followed`
// redirects into the exchange: 301, 302 and 303 are followed with GET and no
// form, 307 and 308 with the request as it was; the eleventh fails with
// "stopped after 10 redirects"; a redirect away from https fails. A redirect
// status without a Location is the reply itself.
RedirectStep redirectStep(std::string_view url, bool post, int status, std::string_view location,
                          int followed);

}  // namespace relay
