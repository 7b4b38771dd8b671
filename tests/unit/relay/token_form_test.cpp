// The exact bytes of the form posted to the token endpoint.
#include "relay/token_form.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

// Passes sets of parameters to tokenForm and compares the result byte for byte, so the order of
// the keys counts as much as the encoding of the values. The table covers empty values, the grant
// type forced by a refresh token, and bytes that need escaping.
TEST(TokenForm, Bytes) {
  struct Case {
    const char* name;
    // Filled in the order client_id, client_secret, code, grant_type, refresh_token. The case with
    // a NUL gives its length, 2, because a string made from the bare literal would end before the
    // NUL.
    TokenParams params;
    std::string want;
  };
  const Case cases[] = {
      {"authorisation code", {"id", "secret", "abc", "authorization_code", ""},
       "client_id=id&client_secret=secret&code=abc&grant_type=authorization_code"},
      {"empty values are still sent", {}, "client_id=&client_secret=&code=&grant_type="},
      {"a refresh token forces its grant type and keeps the code",
       {"id", "secret", "", "authorization_code", "rt"},
       "client_id=id&client_secret=secret&code=&grant_type=refresh_token&refresh_token=rt"},
      {"values are query-component encoded", {"a b+c=d%e", "-._~/&", "", "x", ""},
       "client_id=a+b%2Bc%3Dd%25e&client_secret=-._~%2F%26&code=&grant_type=x"},
      {"a body value's percent-escape is encoded once more", {"%41", "s", "", "", "r%2B"},
       "client_id=%2541&client_secret=s&code=&grant_type=refresh_token&refresh_token=r%252B"},
      {"arbitrary bytes", {std::string("\0\xff", 2), "s", "", "", ""},
       "client_id=%00%FF&client_secret=s&code=&grant_type="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenForm(c.params), c.want);
  }
}

}  // namespace
}  // namespace relay
