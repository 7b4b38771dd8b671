/*
 * Checks parseCommandLine with tables of argument lists, which leave out the program name. One
 * table holds the lists that parse and compares all three settings, another holds the refused ones
 * and compares the exact error text, and a plain test covers requests for help. Each parse starts
 * from the same defaults(). Arguments are read from left to right up to the first error, help
 * request or stop, so the rows with several arguments also pin which one decides.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace settings {
namespace {

using Kind = ParseResult::Kind;

// The effective defaults every row starts from.
Settings defaults() {
  // All three values differ from those of a plain Settings{}, so a parser that ignored the
  // defaults it was given would fail the rows that leave a setting alone.
  Settings s;
  s.httpPort = 8080;
  s.logLevel = "info";
  s.redirectURI = "https://env.example/redirect";
  return s;
}

// An accepted argument list with the value expected of every setting, including those that the
// arguments do not mention.
struct Ok {
  std::vector<std::string> args;
  // Signed and 64 bits wide because parsing applies no port range: the rows accept both -1 and
  // 70000.
  std::int64_t port;
  std::string level;
  std::string uri;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the arguments instead of
// the bytes of the struct. The brackets keep an empty argument visible, as [].
void PrintTo(const Ok& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class ParsesSettings : public testing::TestWithParam<Ok> {};

TEST_P(ParsesSettings, OverridesTheEffectiveDefaults) {
  const ParseResult r = parseCommandLine(GetParam().args, defaults());
  // ASSERT ends the row here with the parser's own error, instead of adding mismatches that only
  // follow from it.
  ASSERT_EQ(r.kind, Kind::ok) << r.error;
  EXPECT_EQ(r.settings.httpPort, GetParam().port);
  EXPECT_EQ(r.settings.logLevel, GetParam().level);
  EXPECT_EQ(r.settings.redirectURI, GetParam().uri);
}

// Must stay equal to the redirectURI set in defaults(), which spells it out separately. In a row
// it means that the URI was left alone.
const std::string kEnvURI = "https://env.example/redirect";

// In the row "-loglevel", "-http_port", "1234" the second argument becomes the level, then "1234"
// is a non-flag and stops the parse, so the port stays 8080. A leading 0 means octal, so 010 gives
// 8, and 0x1F90 is 4096 + 3840 + 144 = 8080.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsesSettings,
    testing::Values(
        Ok{{}, 8080, "info", kEnvURI},
        // one or two hyphens, "=" form or the next argument
        Ok{{"-loglevel=debug"}, 8080, "debug", kEnvURI},
        Ok{{"--loglevel=debug"}, 8080, "debug", kEnvURI},
        Ok{{"-loglevel", "debug"}, 8080, "debug", kEnvURI},
        Ok{{"--loglevel", "debug"}, 8080, "debug", kEnvURI},
        Ok{{"-http_port", "9000", "--redirect_uri", "https://a/b?c=d"}, 9000, "info",
           "https://a/b?c=d"},
        // the value is the next argument whatever it looks like
        Ok{{"-loglevel", "-http_port", "1234"}, 8080, "-http_port", kEnvURI},
        Ok{{"-loglevel", "--"}, 8080, "--", kEnvURI},
        Ok{{"-loglevel", ""}, 8080, "", kEnvURI},
        Ok{{"-http_port", "-1"}, -1, "info", kEnvURI},
        // "=" form: the first "=" after the name's first character splits; empty values
        Ok{{"-redirect_uri="}, 8080, "info", ""},
        Ok{{"-redirect_uri=https://a/?x=1=2"}, 8080, "info", "https://a/?x=1=2"},
        Ok{{"-loglevel=INFO"}, 8080, "INFO", kEnvURI},
        // integer literals for http_port
        Ok{{"-http_port=010"}, 8, "info", kEnvURI},
        Ok{{"-http_port=0x1F90"}, 8080, "info", kEnvURI},
        Ok{{"-http_port=8_080"}, 8080, "info", kEnvURI},
        Ok{{"-http_port=+70000"}, 70000, "info", kEnvURI},
        // last value wins
        Ok{{"-http_port=1", "--http_port", "2"}, 2, "info", kEnvURI},
        // parsing stops at "--", a non-flag or an argument shorter than 2 characters
        Ok{{"--", "-http_port=1"}, 8080, "info", kEnvURI},
        Ok{{"serve", "-http_port=1"}, 8080, "info", kEnvURI},
        Ok{{"-", "-http_port=1"}, 8080, "info", kEnvURI},
        Ok{{""}, 8080, "info", kEnvURI},
        Ok{{"-loglevel=error", "x", "-bogus"}, 8080, "error", kEnvURI},
        Ok{{"-http_port=1", "--", "-h"}, 1, "info", kEnvURI}));

struct Failed {
  std::vector<std::string> args;
  std::string error;
};

void PrintTo(const Failed& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class RejectsArguments : public testing::TestWithParam<Failed> {};

TEST_P(RejectsArguments, WithTheErrorLine) {
  const ParseResult r = parseCommandLine(GetParam().args, defaults());
  EXPECT_EQ(r.kind, Kind::error);
  EXPECT_EQ(r.error, GetParam().error);
}

// A syntax error repeats the argument as given, but the other errors name the flag with one hyphen
// and without its value: "--bogus=1" is reported as -bogus. A refused value is quoted with
// escapes, so 8"0 appears as "8\"0".
INSTANTIATE_TEST_SUITE_P(
    Table, RejectsArguments,
    testing::Values(
        Failed{{"---loglevel=info"}, "bad flag syntax: ---loglevel=info"},
        Failed{{"-=x"}, "bad flag syntax: -=x"},
        Failed{{"--=x"}, "bad flag syntax: --=x"},
        Failed{{"-x"}, "flag provided but not defined: -x"},
        Failed{{"--bogus=1"}, "flag provided but not defined: -bogus"},
        Failed{{"-LOGLEVEL=info"}, "flag provided but not defined: -LOGLEVEL"},
        Failed{{"-hh"}, "flag provided but not defined: -hh"},
        Failed{{"-http_port=1", "-x=1", "-h"}, "flag provided but not defined: -x"},
        Failed{{"-loglevel"}, "flag needs an argument: -loglevel"},
        Failed{{"-http_port", "1", "--redirect_uri"}, "flag needs an argument: -redirect_uri"},
        Failed{{"-http_port", "09"}, R"(invalid value "09" for flag -http_port: parse error)"},
        Failed{{"-http_port="}, R"(invalid value "" for flag -http_port: parse error)"},
        Failed{{"-http_port", " 80"}, R"(invalid value " 80" for flag -http_port: parse error)"},
        Failed{{"-http_port", "8\"0"}, R"(invalid value "8\"0" for flag -http_port: parse error)"},
        Failed{{"-http_port", "1__0"}, R"(invalid value "1__0" for flag -http_port: parse error)"},
        Failed{{"-http_port=9223372036854775808"},
               R"(invalid value "9223372036854775808" for flag -http_port: value out of range)"}));

// Help ends the parse at once: in the last list the undefined -x after -h is not reported. A value
// attached to the help flag, even an empty one, changes nothing.
TEST(ParseCommandLine, HelpRequests) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--h"}, {"-help"}, {"--help"},
                                             {"-help=1"}, {"--h="}, {"-http_port=1", "-h", "-x"}}) {
    const ParseResult r = parseCommandLine(args, defaults());
    EXPECT_EQ(r.kind, Kind::help) << args[0];
    EXPECT_EQ(r.error, "") << args[0];
  }
}

}  // namespace
}  // namespace settings
