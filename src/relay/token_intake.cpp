#include "relay/token_intake.hpp"

#include <utility>

#include "http/replies.hpp"

namespace relay {
namespace {

using logging::Level;

struct FixedCut {
  enum class Outcome { found, absent, tooShort };
  Outcome outcome;
  std::string value;
};

// The `width` bytes right after the first occurrence of `key`, never past the end.
FixedCut cutFixed(std::string_view page, std::string_view key, std::size_t width) {
  const std::size_t at = page.find(key);
  if (at == std::string_view::npos) return {FixedCut::Outcome::absent, {}};
  const std::string_view rest = page.substr(at + key.size());
  if (rest.size() < width) return {FixedCut::Outcome::tooShort, {}};
  return {FixedCut::Outcome::found, std::string(rest.substr(0, width))};
}

// One fixed-width parameter: true when the intake may go on.
bool takeFixed(BodyIntake& in, std::string_view page, std::string_view name, std::size_t width,
               std::string& into) {
  std::string key(name);
  key += '=';
  FixedCut cut = cutFixed(page, key, width);
  switch (cut.outcome) {
    case FixedCut::Outcome::found:
      into = std::move(cut.value);
      return true;
    case FixedCut::Outcome::absent:
      in.notes.push_back({Level::error, "No " + std::string(name) + " found"});
      break;
    case FixedCut::Outcome::tooShort:
      in.notes.push_back({Level::error, std::string(name) + " too short"});
      break;
  }
  in.refused = true;
  return false;
}

bool takeCode(BodyIntake& in, std::string_view page) {
  FixedCut cut = cutFixed(page, "code=", 30);
  if (cut.outcome == FixedCut::Outcome::absent) {
    in.notes.push_back({Level::info, "No code found (optional param)"});
    return true;
  }
  if (cut.outcome == FixedCut::Outcome::tooShort) {
    in.notes.push_back({Level::error, "code too short"});
    in.refused = true;
    return false;
  }
  in.params.code = std::move(cut.value);
  return true;
}

bool takeGrantType(BodyIntake& in, std::string_view page) {
  constexpr std::string_view key = "grant_type=";
  const std::size_t at = page.find(key);
  if (at == std::string_view::npos) {
    in.notes.push_back({Level::error, "No grant_type found"});
    in.refused = true;
    return false;
  }
  const std::string_view rest = page.substr(at + key.size());
  const std::size_t amp = rest.find('&');
  if (amp == std::string_view::npos) {
    in.notes.push_back({Level::error, "No closing tag for grant_type found"});
    in.refused = true;
    return false;
  }
  in.params.grantType = std::string(rest.substr(0, amp));
  return true;
}

logging::Fields resultFields(const TokenParams& p) {
  return {{"client_id", p.clientId},
          {"client_secret", p.clientSecret},
          {"code", p.code},
          {"grant_type", p.grantType},
          {"refresh_token", p.refreshToken}};
}

// The fields map is only built when the entry will be written.
void logResult(const TokenParams& p) {
  auto& log = logging::logger();
  if (log.enabled(Level::debug)) log.logWithFields(Level::debug, resultFields(p), "result");
}

boost::asio::awaitable<std::optional<TokenParams>> paramsFromBody(http::Request& r,
                                                                  http::ResponseWriter& w) {
  auto& log = logging::logger();
  log.log(Level::warning, "No params found in url query - Trying to catch them from body");
  const http::BodyResult body = co_await r.readBody(kMaxTokenBody);
  if (body.tooLarge) {
    log.log(Level::error, "Request body too large");
    http::ErrorReply(w, "Request Entity Too Large", 413);
    co_return std::nullopt;
  }
  if (body.error) {
    const std::string message = body.error.message();
    log.log(Level::error, logging::Error{message});
  }
  BodyIntake in = scanTokenBody(body.bytes);
  for (const auto& note : in.notes) log.log(note.level, note.text);
  if (in.refused) {
    http::ErrorReply(w, "Internal Server Error", 500);
    co_return std::nullopt;
  }
  co_return std::move(in.params);
}

}  // namespace

TokenParams paramsFromQuery(const http::QueryValues& values) {
  return {std::string(http::FirstValue(values, "client_id")),
          std::string(http::FirstValue(values, "client_secret")),
          std::string(http::FirstValue(values, "code")),
          std::string(http::FirstValue(values, "grant_type")),
          std::string(http::FirstValue(values, "refresh_token"))};
}

BodyIntake scanTokenBody(std::string_view page) {
  BodyIntake in;
  TokenParams& p = in.params;
  // The checks run in this order; the first refusal ends the scan.
  if (!takeFixed(in, page, "client_id", 36, p.clientId)) return in;
  if (!takeFixed(in, page, "client_secret", 36, p.clientSecret)) return in;
  if (!takeCode(in, page)) return in;
  if (!takeGrantType(in, page)) return in;
  takeFixed(in, page, "refresh_token", 46, p.refreshToken);
  return in;
}

boost::asio::awaitable<std::optional<TokenParams>> gatherTokenParams(http::Request& r,
                                                                     http::ResponseWriter& w) {
  auto& log = logging::logger();
  log.log(Level::debug, "New token request");
  const http::QueryValues values = http::ParseQuery(r.rawQuery().value_or(std::string_view()));
  log.log(Level::debug, values);

  std::optional<TokenParams> params;
  if (!values.empty()) {
    params = paramsFromQuery(values);
  } else {
    params = co_await paramsFromBody(r, w);
  }
  if (params) logResult(*params);
  co_return params;
}

}  // namespace relay
