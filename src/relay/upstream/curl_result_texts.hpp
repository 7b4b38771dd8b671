// The texts an exchange result carries: the status text and the failure cause.
#pragma once

#include <string>
#include <string_view>

#include "relay/upstream/upstream_client.hpp"

namespace relay {

// The last status line as libcurl handed it to the header callback
// ("HTTP/1.1 200 OK\r\n", "HTTP/2 200 \r\n") made into "200 OK". HTTP/1 keeps
// the upstream's own reason phrase; HTTP/2 and later carry none, so the
// standard text of `status` stands in for it.
std::string statusTextFromLine(std::string_view line, int status);

// The cause of a failed transfer as a user reads it: libcurl's detail from the
// error buffer when it wrote one, its generic text for `code`
// (curl_easy_strerror) otherwise. The redirect limit has its own fixed wording.
std::string failureText(int code, std::string_view detail, std::string_view generic);

// How a failed transfer's libcurl result counts: the upstream (or its proxy)
// could not be reached, its TLS failed, or another cause.
FailureKind failureKindOf(int code);

// Redirects followed at most; one more fails the exchange with kRedirectLimitFailure.
inline constexpr long kMaxRedirects = 10;
inline const std::string kRedirectLimitFailure = "stopped after " + std::to_string(kMaxRedirects) + " redirects";

}  // namespace relay
