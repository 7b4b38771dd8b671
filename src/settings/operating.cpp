#include "settings/operating.hpp"

#include <cstdlib>
#include <limits>

#include "logging/logger.hpp"
#include "settings/integer_text.hpp"

namespace settings {
namespace {

using std::chrono::nanoseconds;

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Longest names first, so that "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs, MICRO SIGN
    {"\xCE\xBCs", 1'000},  // μs, GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* envValue(const char* key) { return std::getenv(key); }

// Must not return: durationSetting dereferences its optional right after the call, and
// integerSetting would hand on a rejected number.
[[noreturn]] void invalid(std::string_view key, std::string_view what, std::string_view value) {
  logging::logger().fatalf("%s: %s %q", std::string(key), std::string(what), std::string(value));
}

nanoseconds durationSetting(const char* key, nanoseconds fallback) {
  const char* value = envValue(key);
  if (!value) return fallback;
  const auto parsed = parseDuration(value);
  if (!parsed) invalid(key, "invalid duration", value);
  return *parsed;
}

// Empty when the variable is unset.
std::optional<std::int64_t> integerSetting(const char* key, std::int64_t min, std::int64_t max) {
  const char* value = envValue(key);
  if (!value) return std::nullopt;
  const IntParse parsed = parseDecimal(value);
  if (parsed.error != IntError::none || parsed.value < min || parsed.value > max)
    invalid(key, "invalid value", value);
  return parsed.value;
}

}  // namespace

std::optional<nanoseconds> parseDuration(std::string_view text) {
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return std::nullopt;
  // Summed as long double nanoseconds: exact for every duration that fits in
  // 64 bits of nanoseconds to well under a nanosecond.
  long double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    long double number = 0;
    while (i < text.size() && isDigit(text[i])) number = number * 10 + (text[i++] - '0');
    // Digits on either side of the point are enough: "1.s" and ".5s" pass, "." and "s" do not.
    bool digits = i > start;
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && isDigit(text[i])) {
        number += (text[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // At the end of the text substr gives an empty view, which matches no unit, so a bare "30"
      // is refused.
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;
    i += unit->name.size();
    // "1m30s" adds 60,000,000,000 and then 30,000,000,000.
    total += number * static_cast<long double>(unit->nanoseconds);
    // Checked before the cast below, since converting an out-of-range floating value to an integer
    // is undefined.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  }
  // The cast drops any fraction of a nanosecond, so "1.5ns" gives 1.
  return nanoseconds(static_cast<std::int64_t>(total));
}

OperatingSettings readOperatingSettings() {
  OperatingSettings s;
  if (const char* v = envValue("LISTEN_ADDRESS")) s.listenAddress = v;
  if (const char* v = envValue("ALLOWED_ORIGINS")) s.allowedOrigins = v;
  if (const char* v = envValue("STATE_SECRET")) s.stateSecret = v;
  s.stateMaxAge = durationSetting("STATE_MAX_AGE", s.stateMaxAge);
  // Zero would have every state expire as it is issued.
  if (s.stateMaxAge.count() == 0) invalid("STATE_MAX_AGE", "invalid duration", envValue("STATE_MAX_AGE"));
  s.upstreamTimeout = durationSetting("UPSTREAM_TIMEOUT", s.upstreamTimeout);
  s.upstreamMaxInflight = integerSetting("UPSTREAM_MAX_INFLIGHT", 1, std::numeric_limits<int>::max());
  s.upstreamMaxConnections = integerSetting("UPSTREAM_MAX_CONNECTIONS", 1, 65535);
  s.shutdownGrace = durationSetting("SHUTDOWN_GRACE", s.shutdownGrace);
  s.adminPort = integerSetting("ADMIN_PORT", 0, 65535);
  if (const char* v = envValue("ADMIN_ADDRESS")) s.adminAddress = v;
  if (const char* v = envValue("ACCESS_LOG")) {
    const std::string_view value = v;
    if (value != "on" && value != "off") invalid("ACCESS_LOG", "invalid value (on or off)", value);
    s.accessLog = value == "on";
  }
  return s;
}

OperatingSettings::LogFormat readLogFormat() {
  const char* v = envValue("LOG_FORMAT");
  if (!v) return OperatingSettings::LogFormat::text;
  const std::string_view format = v;
  if (format == "json") return OperatingSettings::LogFormat::json;
  // The match is exact, so "JSON" and the empty text are fatal too.
  if (format != "text") invalid("LOG_FORMAT", "unknown log format (text or json)", v);
  return OperatingSettings::LogFormat::text;
}

}  // namespace settings
