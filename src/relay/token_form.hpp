// The form posted to the upstream token endpoint.
#pragma once

#include <string>

#include "relay/token_params.hpp"

namespace relay {

// client_id, client_secret, code and grant_type always (empty ones included),
// refresh_token only when there is one, and then grant_type "refresh_token"
// whatever the caller named; keys in ascending byte order, query-component
// encoded, joined by "&".
std::string tokenForm(const TokenParams& p);

}  // namespace relay
