// The first half of /token: gathering the token parameters from the query or,
// when the query holds no key at all, from the raw body by fixed widths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/query.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "logging/logger.hpp"
#include "relay/token_params.hpp"

namespace relay {

// Callers send a few hundred bytes; anything past this is refused unread.
inline constexpr std::size_t kMaxTokenBody = 1 << 20;

// Each parameter is the first value of its key, empty when absent.
TokenParams paramsFromQuery(const http::QueryValues& values);

struct BodyIntake {
  struct Note {
    logging::Level level;
    std::string text;
  };
  TokenParams params;
  // The parameters as the "result" entry shows them. A value is shown up to its
  // first "&" or "=" and never past the first byte that lies on a
  // client_secret or refresh_token value in the body; the mask text stands for
  // the rest. The secrets themselves are masked by the logger.
  TokenParams shown;
  std::vector<Note> notes;  // the entries to write, in order
  bool refused = false;     // the last note says why
};

// Scans the body text by the fixed rules: the first occurrence of each key text,
// 36 bytes for client_id and client_secret, 30 for code, 46 for refresh_token,
// grant_type up to the next "&". A key text followed by fewer bytes than its
// width is refused rather than read short. A secret's bytes are any after
// "client_secret=" or "refresh_token=", wherever it stands, up to its width or
// the next "&", whichever is further.
BodyIntake scanTokenBody(std::string_view pageContent);

// Writes the intake's entries and, on a refused body, the error reply; the
// parameters come back only when the exchange may go on.
boost::asio::awaitable<std::optional<TokenParams>> gatherTokenParams(http::Request& r,
                                                                     http::ResponseWriter& w);

}  // namespace relay
