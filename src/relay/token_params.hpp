// The five token parameters a /token request supplies, each an arbitrary byte
// string, empty when not supplied.
#pragma once

#include <string>

namespace relay {

struct TokenParams {
  std::string clientId;
  std::string clientSecret;
  std::string code;
  std::string grantType;
  std::string refreshToken;

  bool operator==(const TokenParams&) const = default;
};

}  // namespace relay
