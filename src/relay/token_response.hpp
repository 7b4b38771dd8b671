// The upstream token record passed back to the caller, and its JSON reading and
// writing. Both follow fixed rules of their own (error texts, escaping), so they
// are written by hand rather than taken from a JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

struct TokenResponse {
  std::string AccessToken;           // access_token
  std::string TokenType;             // token_type
  std::int64_t ExpiresIn = 0;        // expires_in
  std::string RefreshToken;          // refresh_token
  std::string Scope;                 // scope
  std::string RefreshTokenIssuedAt;  // refresh_token_issued_at
  std::string IssueAt;               // issued_at
  std::string UsagePointId;          // usage_points_id

  bool operator==(const TokenResponse&) const = default;
};

struct TokenDecodeResult {
  enum class Failure { none, eof, syntax, type };
  Failure failure = Failure::none;
  std::string error;  // the reader's text, empty when the decoding succeeded
};

// Reads exactly one JSON value from the start of `body` into `record`; whatever
// follows the value is not looked at. The whole value is checked for syntax
// before any member is stored, so a syntax error always wins over a type error.
TokenDecodeResult decodeTokenResponse(std::string_view body, TokenResponse& record);

// The record as one compact JSON object with all eight members, followed by a
// line feed.
std::string encodeTokenResponse(const TokenResponse& record);

}  // namespace relay
