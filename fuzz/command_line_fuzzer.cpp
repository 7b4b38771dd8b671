// The command-line parser and the integer conversions beneath it, each against
// a plain model of its rules. The input is the argument list, one argument per
// NUL-separated piece (real arguments cannot hold a NUL).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "logging/logger.hpp"
#include "settings/integer_text.hpp"
#include "settings/settings.hpp"

namespace {

using settings::IntError;
using settings::IntParse;
using settings::ParseResult;

// Letters run past "f", up to 35 for "z", so a result only says the character could be a digit in
// some base; the caller must still compare it with its own base.
std::optional<unsigned> digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Digits already checked for their base, read as a signed 64-bit value.
IntParse accumulate(std::string_view digits, unsigned base, bool negative) {
  // The limit is 2^63, the magnitude of the smallest 64-bit value. The sum is kept in 128 bits and
  // checked after every digit, so it stays below 2^63 * 16 + 16 and cannot wrap before the check
  // sees it.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  unsigned __int128 magnitude = 0;
  for (const char c : digits) {
    if (c == '_') continue;
    magnitude = magnitude * base + *digitValue(c);
    if (magnitude > kLimit) return {0, IntError::range};
  }
  // Only a negative number may reach 2^63 itself: "-9223372036854775808" is a value, the same
  // digits without the sign are out of range.
  if (!negative && magnitude == kLimit) return {0, IntError::range};
  const auto value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  return {static_cast<std::int64_t>(value), IntError::none};
}

// Base ten only, with no prefix or underscore: "010" is ten and "1_0" a syntax error. All
// characters are checked before any is summed, so an overlong number with a stray letter is a
// syntax error, not a range error.
IntParse decimalModel(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {0, IntError::syntax};
  for (const char c : text)
    if (c < '0' || c > '9') return {0, IntError::syntax};
  return accumulate(text, 10, negative);
}

// The base comes from the prefix: "0x1F" is 31, "0b101" is 5, "017" is 15 and "08" a syntax error.
// A lone "0" is too short for the prefix test and stays decimal.
IntParse literalModel(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefix = false;
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X", "0O" and "0B" count as
    // prefixes too.
    const char marker = static_cast<char>(text[1] | 0x20);
    if (marker == 'x' || marker == 'o' || marker == 'b') {
      base = marker == 'x' ? 16 : marker == 'o' ? 8 : 2;
      text.remove_prefix(2);
      prefix = true;
    } else {
      base = 8;  // the leading "0" stays, as a digit
    }
  }
  // An underscore only right after a digit or the prefix, and never last.
  char previous = prefix ? 'p' : '^';
  bool anyDigit = false;
  for (const char c : text) {
    if (c == '_') {
      if (previous != 'd' && previous != 'p') return {0, IntError::syntax};
      previous = '_';
      continue;
    }
    const auto d = digitValue(c);
    if (!d || *d >= base) return {0, IntError::syntax};
    previous = 'd';
    anyDigit = true;
  }
  // Refuses an empty text, a sign or prefix alone ("-", "0x"), and a trailing underscore ("1_").
  if (!anyDigit || previous == '_') return {0, IntError::syntax};
  return accumulate(text, base, negative);
}

// The value counts only when both sides succeeded; after an error it carries no meaning.
bool same(const IntParse& a, const IntParse& b) {
  return a.error == b.error && (a.error != IntError::none || a.value == b.value);
}

struct Outcome {
  ParseResult::Kind kind = ParseResult::Kind::ok;
  settings::Settings settings;
  std::string error;
};

Outcome fail(std::string error) { return {ParseResult::Kind::error, {}, std::move(error)}; }

// The walk over the arguments, one step of the rules at a time.
Outcome commandLineModel(const std::vector<std::string>& args, const settings::Settings& defaults) {
  // Starting from the defaults leaves flags that are not given unchanged, and a repeated flag
  // overwrites the earlier value.
  Outcome out{ParseResult::Kind::ok, defaults, {}};
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // The first argument that is not a flag ends the walk, and a lone "-" or an empty argument is
    // one. Whatever follows is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    ++i;
    if (arg == "--") break;
    std::string rest = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return fail("bad flag syntax: " + arg);
    std::string name = rest;
    std::optional<std::string> value;
    // The cut is at the first "=", so "redirect_uri=a=b" has the value "a=b". "loglevel=" holds an
    // empty value, which is still a value, so the next argument is not consumed.
    if (const std::size_t eq = rest.find('=', 1); eq != std::string::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    // The name is judged before a missing value is, so an unknown flag in last place is reported
    // as undefined, and "-h=x" still asks for help.
    if (name != "http_port" && name != "loglevel" && name != "redirect_uri") {
      if (name == "h" || name == "help") return {ParseResult::Kind::help, {}, {}};
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-loglevel --" sets the level to "--".
      value = args[i++];
    }
    if (name == "loglevel") {
      out.settings.logLevel = *value;
    } else if (name == "redirect_uri") {
      out.settings.redirectURI = *value;
    } else {
      const IntParse port = literalModel(*value);
      if (port.error != IntError::none)
        return fail("invalid value " + logging::quote(*value) + " for flag -" + name + ": " +
                    (port.error == IntError::range ? "value out of range" : "parse error"));
      out.settings.httpPort = port.value;
    }
  }
  return out;
}

void checkConversions(std::string_view text) {
  FUZZ_CHECK(same(settings::parseDecimal(text), decimalModel(text)));
  FUZZ_CHECK(same(settings::parseIntLiteral(text), literalModel(text)));
  for (const IntError e : {IntError::syntax, IntError::range}) {
    const std::string message = settings::decimalErrorText(text, e);
    const std::string_view tail = e == IntError::range ? ": value out of range" : ": invalid syntax";
    FUZZ_CHECK(message == "ParseInt: parsing " + logging::quote(text) + std::string(tail));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  std::vector<std::string> args;
  // The "<=" lets an empty input give one empty argument, and a trailing NUL a last empty one, so
  // the list is never empty and args.front() below is valid.
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  const settings::Settings defaults{8080, "info", "https://relay.test/redirect"};
  const ParseResult got = settings::parseCommandLine(args, defaults);
  const Outcome want = commandLineModel(args, defaults);
  FUZZ_CHECK(got.kind == want.kind);
  if (want.kind == ParseResult::Kind::ok) {
    FUZZ_CHECK(got.settings.httpPort == want.settings.httpPort);
    FUZZ_CHECK(got.settings.logLevel == want.settings.logLevel);
    FUZZ_CHECK(got.settings.redirectURI == want.settings.redirectURI);
  }
  if (want.kind == ParseResult::Kind::error) FUZZ_CHECK(got.error == want.error);

  const std::string usage = settings::usageText(args.front(), got.settings);
  FUZZ_CHECK(usage.starts_with("Usage of " + args.front() + ":\n"));

  // Every argument also goes through the two integer conversions.
  for (const std::string& arg : args) checkConversions(fuzz::ExactCopy(arg).view());
  return 0;
}
