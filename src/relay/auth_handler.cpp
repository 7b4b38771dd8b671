#include <string>

#include "http/query.hpp"
#include "http/replies.hpp"
#include "logging/logger.hpp"
#include "relay/handlers.hpp"

namespace relay {
namespace {

// The upstream hands the state back unchanged in its callback; folding the caller's
// origin into it is what lets the callback find its way home without the relay
// storing anything between the two requests.
// `tag` (empty, or the signature of the joined state) goes in unescaped: its
// characters are all unreserved.
std::string authorizeAddress(std::string_view clientId, std::string_view redirectURI, std::string_view tag,
                             std::string_view state, std::string_view callerOrigin) {
  std::string url;
  url.reserve(kAuthURL.size() + 80 + tag.size() +
              3 * (clientId.size() + redirectURI.size() + state.size() + 1 + callerOrigin.size()));
  url.append(kAuthURL).append("?client_id=");
  http::appendQueryEscaped(url, clientId);
  url.append("&duration=P6M&redirect_uri=");
  http::appendQueryEscaped(url, redirectURI);
  url.append("&response_type=").append("code").append("&state=").append(tag);
  // "-" is never escaped, so escaping the parts one by one equals escaping the
  // joined state.
  http::appendQueryEscaped(url, state);
  url.append("-");
  http::appendQueryEscaped(url, callerOrigin);
  return url;
}

}  // namespace

boost::asio::awaitable<void> authHandler(http::Request& r, http::ResponseWriter& w,
                                         std::string_view redirectURI,
                                         const AllowedOrigins* allowed, const StateSigner* signer) {
  auto& log = logging::logger();
  log.log(logging::Level::debug, "New auth request");

  const http::QueryValues values = http::parseQuery(r.rawQuery().value_or(std::string_view()));
  log.log(logging::Level::debug, "Query received - ", values);

  const std::string_view callerOrigin = http::firstValue(values, "redirect_uri");
  if (refuseCallerOrigin(allowed, callerOrigin, metrics::Route::auth, w)) co_return;
  const std::string_view state = http::firstValue(values, "state");
  StateTag tag{};
  std::string_view tagText;
  if (signer) {
    tag = signer->tag(state, callerOrigin, WallClock::now());
    tagText = {tag.data(), tag.size()};
  }
  const std::string redirectUrl =
      authorizeAddress(http::firstValue(values, "client_id"), redirectURI, tagText, state, callerOrigin);
  log.log(logging::Level::debug, "Redirect to - ", redirectUrl);

  http::redirectReply(r, w, redirectUrl, 302);
  co_return;
}

}  // namespace relay
