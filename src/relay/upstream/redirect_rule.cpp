/*
 * Checks upstream addresses and decides what follows a reply. A redirect's target is resolved
 * against the current address and then put through the same parse as any other address, so a hop
 * cannot reach one that a direct request would be refused. Both functions report failure in their
 * result, as text.
 */
#include "relay/upstream/redirect_rule.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "text/ascii.hpp"

namespace relay {
namespace {

Target invalid(std::string why) {
  Target t;
  t.error = std::move(why);
  return t;
}

}  // namespace

Target parseTarget(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid("malformed address");
  const auto& u = *parsed;
  if (!text::equalsIgnoringCase(u.scheme(), "https"))
    return invalid("unsupported protocol \"" + std::string(u.scheme()) + "\": only https is served");
  if (u.encoded_host().empty()) return invalid("address without a host");
  Target t;
  // The plain host form keeps the brackets of an IPv6 literal; the address form drops them.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                          : std::string(u.encoded_host());
  if (u.has_port()) {
    const auto n = u.port_number();
    // port_number() also gives 0 for a number that does not fit in 16 bits, so those are refused
    // here too.
    if (n == 0) return invalid("address with port 0");
    t.port = n;
  }
  t.authority = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

RedirectStep redirectStep(std::string_view url, bool post, int status, std::string_view location,
                          int followed) {
  RedirectStep step;
  const bool keepsRequest = status == 307 || status == 308;
  // Tested before the limit, so a final reply after ten redirects still ends as `done`.
  if (!(keepsRequest || status == 301 || status == 302 || status == 303) || location.empty()) return step;
  if (followed >= kMaxRedirects) {
    step.kind = RedirectStep::fail;
    step.failure = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
    return step;
  }
  const auto base = boost::urls::parse_uri(url);
  const auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
    step.kind = RedirectStep::fail;
    step.failure = "redirect to a malformed address";
    return step;
  }
  next.remove_fragment();
  if (const Target t = parseTarget(next.buffer()); !t.error.empty()) {
    step.kind = RedirectStep::fail;
    step.failure = "redirect refused: " + t.error;
    return step;
  }
  step.kind = RedirectStep::follow;
  step.url = std::string(next.buffer());
  step.post = keepsRequest && post;
  return step;
}

}  // namespace relay
