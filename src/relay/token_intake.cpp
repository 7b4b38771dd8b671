#include "relay/token_intake.hpp"

#include <algorithm>
#include <utility>

#include "http/replies.hpp"

namespace relay {
namespace {

using logging::Level;

constexpr std::size_t kNone = std::string_view::npos;

struct FixedCut {
  enum class Outcome { found, absent, tooShort };
  Outcome outcome;
  std::string value;
  std::size_t at = kNone;  // where the value starts in the body
};

// The `width` bytes right after the first occurrence of `key`, never past the end.
FixedCut cutFixed(std::string_view page, std::string_view key, std::size_t width) {
  const std::size_t at = page.find(key);
  if (at == std::string_view::npos) return {FixedCut::Outcome::absent, {}};
  const std::size_t start = at + key.size();
  const std::string_view rest = page.substr(start);
  if (rest.size() < width) return {FixedCut::Outcome::tooShort, {}};
  return {FixedCut::Outcome::found, std::string(rest.substr(0, width)), start};
}

// One fixed-width parameter: where its value starts, or nothing when the intake
// ends here.
std::optional<std::size_t> takeFixed(BodyIntake& in, std::string_view page, std::string_view name,
                                     std::size_t width, std::string& into) {
  std::string key(name);
  key += '=';
  FixedCut cut = cutFixed(page, key, width);
  switch (cut.outcome) {
    case FixedCut::Outcome::found:
      into = std::move(cut.value);
      return cut.at;
    case FixedCut::Outcome::absent:
      in.notes.push_back({Level::error, "No " + std::string(name) + " found"});
      break;
    case FixedCut::Outcome::tooShort:
      in.notes.push_back({Level::error, std::string(name) + " too short"});
      break;
  }
  in.refused = true;
  return std::nullopt;
}

// The code is optional: kNone when it is absent.
std::optional<std::size_t> takeCode(BodyIntake& in, std::string_view page) {
  FixedCut cut = cutFixed(page, "code=", 30);
  if (cut.outcome == FixedCut::Outcome::absent) {
    in.notes.push_back({Level::info, "No code found (optional param)"});
    return kNone;
  }
  if (cut.outcome == FixedCut::Outcome::tooShort) {
    in.notes.push_back({Level::error, "code too short"});
    in.refused = true;
    return std::nullopt;
  }
  in.params.code = std::move(cut.value);
  return cut.at;
}

std::optional<std::size_t> takeGrantType(BodyIntake& in, std::string_view page) {
  constexpr std::string_view key = "grant_type=";
  const std::size_t at = page.find(key);
  if (at == std::string_view::npos) {
    in.notes.push_back({Level::error, "No grant_type found"});
    in.refused = true;
    return std::nullopt;
  }
  const std::string_view rest = page.substr(at + key.size());
  const std::size_t amp = rest.find('&');
  if (amp == std::string_view::npos) {
    in.notes.push_back({Level::error, "No closing tag for grant_type found"});
    in.refused = true;
    return std::nullopt;
  }
  in.params.grantType = std::string(rest.substr(0, amp));
  return at + key.size();
}

struct ByteRange {
  std::size_t begin;
  std::size_t end;
};

// Every byte of the body that a secret may stand on: after each occurrence of
// "client_secret=" and "refresh_token=", the value's width or up to the next
// "&", whichever reaches further.
std::vector<ByteRange> secretRanges(std::string_view page) {
  constexpr std::pair<std::string_view, std::size_t> kSecrets[] = {{"client_secret=", 36}, {"refresh_token=", 46}};
  std::vector<ByteRange> ranges;
  for (const auto& [key, width] : kSecrets) {
    for (std::size_t at = page.find(key); at != kNone; at = page.find(key, at + 1)) {
      const std::size_t begin = at + key.size();
      const std::size_t amp = page.find('&', begin);
      const std::size_t toAmp = amp == kNone ? page.size() : amp;
      ranges.push_back({begin, std::min(page.size(), std::max(begin + width, toAmp))});
    }
  }
  return ranges;
}

// A value cut from the body as the log shows it: up to its first "&" or "=",
// where it runs on into another parameter, or to its first byte that a secret
// may stand on, and the mask for whatever it leaves out.
std::string shownBodyValue(std::string_view page, std::size_t at, std::size_t size,
                           const std::vector<ByteRange>& secrets) {
  if (at == kNone) return {};
  std::size_t end = at + size;
  for (const ByteRange& r : secrets) {
    if (r.begin < end && r.end > at) end = std::max(r.begin, at);
  }
  const std::size_t cut = page.substr(at, end - at).find_first_of("&=");
  if (cut != kNone) end = at + cut;
  std::string shown(page.substr(at, end - at));
  if (end < at + size) shown += logging::kMaskText;
  return shown;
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
    http::errorReply(w, "Request Entity Too Large", 413);
    co_return std::nullopt;
  }
  if (body.error) {
    const std::string message = body.error.message();
    log.log(Level::error, logging::Error{message});
  }
  BodyIntake in = scanTokenBody(body.bytes);
  for (const auto& note : in.notes) log.log(note.level, note.text);
  if (in.refused) {
    http::errorReply(w, "Internal Server Error", 500);
    co_return std::nullopt;
  }
  logResult(in.shown);
  co_return std::move(in.params);
}

}  // namespace

TokenParams paramsFromQuery(const http::QueryValues& values) {
  return {std::string(http::firstValue(values, "client_id")),
          std::string(http::firstValue(values, "client_secret")),
          std::string(http::firstValue(values, "code")),
          std::string(http::firstValue(values, "grant_type")),
          std::string(http::firstValue(values, "refresh_token"))};
}

BodyIntake scanTokenBody(std::string_view page) {
  BodyIntake in;
  TokenParams& p = in.params;
  // The checks run in this order; the first refusal ends the scan.
  const auto id = takeFixed(in, page, "client_id", 36, p.clientId);
  if (!id || !takeFixed(in, page, "client_secret", 36, p.clientSecret)) return in;
  const auto code = takeCode(in, page);
  if (!code) return in;
  const auto grant = takeGrantType(in, page);
  if (!grant || !takeFixed(in, page, "refresh_token", 46, p.refreshToken)) return in;

  const std::vector<ByteRange> secrets = secretRanges(page);
  in.shown = {shownBodyValue(page, *id, p.clientId.size(), secrets), p.clientSecret,
              shownBodyValue(page, *code, p.code.size(), secrets),
              shownBodyValue(page, *grant, p.grantType.size(), secrets), p.refreshToken};
  return in;
}

namespace {

// The part of the intake that never waits: its first entries and, when the
// query holds any key, the parameters. Kept out of the coroutine below, whose
// frame would otherwise hold the parsed query too and outgrow the memory Asio
// recycles for frames.
std::optional<TokenParams> paramsFromQueryLogged(const http::Request& r) {
  auto& log = logging::logger();
  log.log(Level::debug, "New token request");
  const http::QueryValues values = http::parseQuery(r.rawQuery().value_or(std::string_view()));
  log.log(Level::debug, values);
  if (values.empty()) return std::nullopt;
  TokenParams params = paramsFromQuery(values);
  logResult(params);
  return params;
}

}  // namespace

boost::asio::awaitable<std::optional<TokenParams>> gatherTokenParams(http::Request& r,
                                                                     http::ResponseWriter& w) {
  if (std::optional<TokenParams> params = paramsFromQueryLogged(r)) co_return std::move(params);
  co_return co_await paramsFromBody(r, w);
}

}  // namespace relay
