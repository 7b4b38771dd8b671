// The three relay routes.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "metrics/counters.hpp"
#include "relay/caller_origin.hpp"
#include "relay/state_signature.hpp"

namespace relay {

// Upstream hosts, fixed at build time: the OAUTH_RELAY_AUTHORIZE_HOST and
// OAUTH_RELAY_TOKEN_HOST cache variables of the top-level CMakeLists.txt hold
// their defaults, and the relay_relay target passes them on.
#if !defined(OAUTH_RELAY_AUTHORIZE_HOST) || !defined(OAUTH_RELAY_TOKEN_HOST)
#error "the upstream hosts come from the build: link the relay_relay target"
#endif

inline constexpr std::string_view kAuthURL =
    "https://" OAUTH_RELAY_AUTHORIZE_HOST "/dataconnect/v1/oauth2/authorize";
inline constexpr std::string_view kTokenURL = "https://" OAUTH_RELAY_TOKEN_HOST "/v1/oauth2/token";

// Sends the browser to the upstream consent page. `redirectURI` is the relay's own
// callback address (the redirect_uri setting). With `allowed`, a caller origin
// that is not on the list is answered 400 instead. With `signer`, the
// composite state is signed.
boost::asio::awaitable<void> authHandler(http::Request& r, http::ResponseWriter& w,
                                         std::string_view redirectURI,
                                         const AllowedOrigins* allowed = nullptr,
                                         const StateSigner* signer = nullptr);

// Bounces the upstream callback back to the caller origin held in the state.
// With `allowed`, an origin that is not on the list is answered 400 instead.
// With `signer`, a state that does not verify, or has expired, is answered 400
// before anything else is made of it.
boost::asio::awaitable<void> redirectHandler(http::Request& r, http::ResponseWriter& w,
                                             const AllowedOrigins* allowed = nullptr,
                                             const StateSigner* signer = nullptr);

// The one refusal of an origin off the list: an error entry naming it, the 400
// reply, and the refusal counted under `route`. False when `allowed` is absent
// or lists the origin.
bool refuseCallerOrigin(const AllowedOrigins* allowed, std::string_view origin, metrics::Route route,
                        http::ResponseWriter& w);

// The one refusal of a state that `signer` does not verify: an error entry
// saying why, with the state, its count, and the 400 reply. False when there is
// no signer or the state verifies; `state` is then the state without its tag.
bool refuseState(const StateSigner* signer, std::string_view& state, http::ResponseWriter& w);

// Gathers the token parameters and exchanges them at the upstream token endpoint.
boost::asio::awaitable<void> tokenHandler(http::Request& r, http::ResponseWriter& w);

}  // namespace relay
