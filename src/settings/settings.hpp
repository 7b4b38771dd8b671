// The three settings, their environment lookups and the command-line parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace settings {

// Built-in default of redirect_uri: this relay's public "/redirect" address.
// Operators set REDIRECT_URI to the address registered at the upstream.
inline constexpr std::string_view kDefaultRedirectURI = "https://oauth-relay.example/redirect";

struct Settings {
  std::int64_t httpPort = 80;
  std::string logLevel = "debug";
  std::string redirectURI = std::string(kDefaultRedirectURI);
};

// The variable's value when it is set (even to the empty text), else defaultVal.
std::string LookupEnvOrString(const std::string& key, const std::string& defaultVal);

// The variable as a strict decimal integer when set, else defaultVal. A value
// that does not convert ends the process through the logger's fatal entry.
std::int64_t LookupEnvOrInt(const std::string& key, std::int64_t defaultVal);

// Outcome of parsing the command line against the effective defaults.
struct ParseResult {
  enum class Kind { ok, error, help } kind = Kind::ok;
  Settings settings;   // the effective defaults overridden by the flags given
  std::string error;   // the error line without its line feed, for Kind::error
};

// Pure: walks `args` (without the program name) by the command-line rules.
ParseResult parseCommandLine(const std::vector<std::string>& args, const Settings& defaults);

// The usage text for the program name `program` and the effective defaults.
std::string usageText(std::string_view program, const Settings& defaults);

// Settings resolution from the environment, then the command line; writes the
// error line and usage text to standard error and exits 2 on an error or a help request.
Settings resolve(int argc, char** argv);

}  // namespace settings
