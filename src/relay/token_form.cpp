/*
 * Builds the token request body pair by pair, in one string reserved up front.
 */
#include "relay/token_form.hpp"

#include <string_view>

#include "http/query.hpp"

namespace relay {
namespace {

// Only the value is escaped, so `key` must need no escaping; an empty `out` marks the first pair.
void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += key;
  out += '=';
  http::appendQueryEscaped(out, value);
}

}  // namespace

std::string tokenForm(const TokenParams& p) {
  const bool refresh = !p.refreshToken.empty();
  std::string form;
  // Escaping at most triples a value; the keys and separators fit in 80 bytes.
  form.reserve(80 + 3 * (p.clientId.size() + p.clientSecret.size() + p.code.size() +
                         p.grantType.size() + p.refreshToken.size()));
  appendPair(form, "client_id", p.clientId);
  appendPair(form, "client_secret", p.clientSecret);
  appendPair(form, "code", p.code);
  // The literal may stand in for an empty grantType, yet 80 still covers it: 54 for keys and "=",
  // 4 for "&", 13 here.
  appendPair(form, "grant_type", refresh ? std::string_view("refresh_token") : p.grantType);
  if (refresh) appendPair(form, "refresh_token", p.refreshToken);
  return form;
}

}  // namespace relay
