/*
 * Builds the help text as one string, an entry per flag in a fixed order, without printing it. An
 * entry can show two defaults: the built-in one within its help sentence, and the effective one
 * appended from the settings passed in.
 */
#include <string>

#include "logging/logger.hpp"
#include "settings/settings.hpp"

namespace settings {
namespace {

// The help texts name the built-in defaults, whatever the environment holds.
constexpr std::string_view kPortHelp = "HTTP port to serve on (defaults to 80)";
constexpr std::string_view kLevelHelp = "log level (debug, info, warning, error) (defaults to debug)";

std::string entry(std::string_view name, std::string_view type, std::string_view help) {
  std::string e = "  -";
  e.append(name).append(" ").append(type).append("\n    \t").append(help);
  return e;
}

std::string textEntry(std::string_view name, std::string_view help, const std::string& def) {
  std::string e = entry(name, "string", help);
  // An empty default is left out altogether rather than shown as a pair of quotes.
  if (!def.empty()) e.append(" (default ").append(logging::quote(def)).append(")");
  return e + "\n";
}

}  // namespace

std::string usageText(std::string_view program, const Settings& defaults) {
  std::string text = "Usage of ";
  text.append(program).append(":\n");

  text += entry("http_port", "int", kPortHelp);
  // Zero is left out like an empty string. With 8080 the line ends "(defaults to 80) (default
  // 8080)".
  if (defaults.httpPort != 0) text += " (default " + std::to_string(defaults.httpPort) + ")";
  text += "\n";

  text += textEntry("loglevel", kLevelHelp, defaults.logLevel);
  const std::string uriHelp = "Redirect URI (defaults to " + std::string(kDefaultRedirectURI) + ")";
  text += textEntry("redirect_uri", uriHelp, defaults.redirectURI);
  return text;
}

}  // namespace settings
