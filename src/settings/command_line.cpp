/*
 * Turns the argument list into settings, starting from a copy of the defaults that each accepted
 * flag overwrites in turn, so the last of a repeated flag wins. Each name is checked against the
 * known flags before its value is looked for or stored. The first error ends the parse and returns
 * a fresh result without the flags already read.
 */
#include <string_view>

#include "logging/logger.hpp"
#include "settings/integer_text.hpp"
#include "settings/settings.hpp"

namespace settings {
namespace {

ParseResult failure(std::string line) {
  ParseResult r;
  r.kind = ParseResult::Kind::error;
  r.error = std::move(line);
  return r;
}

bool isFlag(std::string_view name) {
  return name == "http_port" || name == "loglevel" || name == "redirect_uri";
}

// Stores `value` in the flag `name`; an error line when http_port cannot take it.
std::string setFlag(Settings& s, std::string_view name, const std::string& value) {
  if (name == "loglevel") {
    s.logLevel = value;
  } else if (name == "redirect_uri") {
    s.redirectURI = value;
  } else {
    // Every name other than the two above lands here, so a flag added to isFlag needs its own
    // branch or it would set the port.
    const IntParse parsed = parseIntLiteral(value);
    if (parsed.error != IntError::none)
      return "invalid value " + logging::quote(value) + " for flag -" + std::string(name) + ": " +
             (parsed.error == IntError::range ? "value out of range" : "parse error");
    s.httpPort = parsed.value;
  }
  return {};
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, const Settings& defaults) {
  ParseResult result;
  result.settings = defaults;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // Parsing ends, consuming nothing, at the first argument that is not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++next;
    if (arg == "--") break;

    std::string_view rest(arg);
    // One or two dashes mean the same; a third is left in rest and rejected below.
    rest.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return failure("bad flag syntax: " + arg);

    std::string_view name = rest;
    std::string value;
    bool hasValue = false;
    // Only the first equals sign splits: "-redirect_uri=a=b" gives the value "a=b", and
    // "-loglevel=" gives an empty value without taking the next argument.
    if (const auto eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = std::string(rest.substr(eq + 1));
      hasValue = true;
    }

    if (!isFlag(name)) {
      if (name == "h" || name == "help") {
        result.kind = ParseResult::Kind::help;
        return result;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    // The value is the next argument whatever it looks like, "-" and "--" included.
    if (!hasValue) {
      // next already points past the flag, so equality means nothing follows it.
      if (next == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    if (std::string error = setFlag(result.settings, name, value); !error.empty())
      return failure(std::move(error));
  }
  return result;
}

}  // namespace settings
