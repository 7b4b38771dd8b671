// The three relay routes.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace relay {

// Upstream hosts, fixed at build time (CMake cache variables).
#ifndef OAUTH_RELAY_AUTHORIZE_HOST
#define OAUTH_RELAY_AUTHORIZE_HOST "mon-compte-particulier.enedis.fr"
#endif
#ifndef OAUTH_RELAY_TOKEN_HOST
#define OAUTH_RELAY_TOKEN_HOST "gw.prd.api.enedis.fr"
#endif

inline constexpr std::string_view kAuthURL =
    "https://" OAUTH_RELAY_AUTHORIZE_HOST "/dataconnect/v1/oauth2/authorize";
inline constexpr std::string_view kTokenURL = "https://" OAUTH_RELAY_TOKEN_HOST "/v1/oauth2/token";

// Sends the browser to the upstream consent page. `redirectURI` is the relay's own
// callback address (the redirect_uri setting).
boost::asio::awaitable<void> authHandler(http::Request& r, http::ResponseWriter& w,
                                         std::string_view redirectURI);

// Bounces the upstream callback back to the caller origin held in the state.
boost::asio::awaitable<void> redirectHandler(http::Request& r, http::ResponseWriter& w);

// Gathers the token parameters and exchanges them at the upstream token endpoint.
boost::asio::awaitable<void> tokenHandler(http::Request& r, http::ResponseWriter& w);

}  // namespace relay
