// The operating settings beyond the three: environment variables only, unset by
// default. With none of them set, the relay behaves exactly as without them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// A duration as operators write it: a sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as
// "30s", "1m30s", "500ms" or "1.5h"; "0" alone means zero. No sign is taken.
// Empty when the text is not such a duration.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

struct OperatingSettings {
  // LISTEN_ADDRESS: one local address to listen on; empty: every address.
  std::string listenAddress;
  // ALLOWED_ORIGINS: the caller origins /auth and /redirect accept; unset: any.
  std::optional<std::string> allowedOrigins;
  // STATE_SECRET: the secrets that sign and verify the composite state, as
  // written (read by relay::parseStateSecrets); unset: states are not signed.
  std::optional<std::string> stateSecret;
  // STATE_MAX_AGE: how long a signed state lives; never zero.
  std::chrono::nanoseconds stateMaxAge = std::chrono::hours(1);
  // UPSTREAM_TIMEOUT: the overall limit on one exchange; zero: none.
  std::chrono::nanoseconds upstreamTimeout = std::chrono::seconds(60);
  // UPSTREAM_MAX_INFLIGHT: exchanges in flight at most; unset: from the
  // descriptor limit.
  std::optional<std::int64_t> upstreamMaxInflight;
  // UPSTREAM_MAX_CONNECTIONS: connections to the upstream host at most, in
  // all; unset: 100.
  std::optional<std::int64_t> upstreamMaxConnections;
  // SHUTDOWN_GRACE: how long a drain may last after SIGTERM or SIGINT; zero:
  // the signal ends the process at once.
  std::chrono::nanoseconds shutdownGrace = std::chrono::seconds(20);
  // ADMIN_PORT and ADMIN_ADDRESS: the admin listener; unset: none.
  std::optional<std::int64_t> adminPort;
  std::string adminAddress = "127.0.0.1";
  // ACCESS_LOG: "on" writes an entry after each reply of the main port; "off"
  // or unset: none.
  bool accessLog = false;
  // LOG_FORMAT: "text" (the default layouts) or "json"; read apart, by
  // readLogFormat, before any other setting, so their fatal entries take it.
  enum class LogFormat { text, json };
};

// Reads the operating settings from the environment. A value that cannot be
// used ends the process through the logger's fatal entry, naming the variable.
OperatingSettings readOperatingSettings();

// LOG_FORMAT alone, for the start-up sequence to choose the layout of the
// entries that follow, fatal ones included; fatal entry for an unknown format.
OperatingSettings::LogFormat readLogFormat();

}  // namespace settings
