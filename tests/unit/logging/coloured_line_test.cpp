/*
 * Checks byte for byte the coloured lines that the logger writes to a terminal: level label, time,
 * padded message and fields. Most tests log through the fixture's logger, take back what was
 * written and compare it with a line built by hand. The default layout shows the seconds since the
 * start, the configured one a date and time; use() switches between them and its choice lasts
 * until the next call. The escaping tests cover which texts may keep their line feeds and which
 * are made harmless to the terminal.
 */
#include <functional>

#include "logger_fixtures.hpp"

namespace logging::test {
namespace {

using ColouredLine = TerminalLoggerTest;

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(ColouredLine, StartUpEntryInBothLayouts) {
  // The message has 26 characters, so 18 spaces fill it to 44. The format's final line feed is
  // dropped, and the line ends with one more space and its own line feed.
  log.logf(Level::info, "Starting Server on port %d\n", 80);
  EXPECT_EQ(take(), "\x1b[36mINFO\x1b[0m[0000] Starting Server on port 80" + Spaces(18) + " \n");
  use(Layout::configured);
  log.logf(Level::info, "Starting Server on port %d\n", 80);
  EXPECT_EQ(take(), "\x1b[36mINFO   \x1b[0m[2021-03-04 05:06:07] Starting Server on port 80" + Spaces(18) + " \n");
}

// The default label is cut to four letters; the configured one is the full name, padded to the
// seven letters of "WARNING".
struct LabelCase {
  Level level;
  std::string_view defaultPrefix;
  std::string_view configuredPrefix;
};

TEST_F(ColouredLine, LabelsAndColours) {
  const LabelCase cases[] = {
      {Level::fatal, "\x1b[31mFATA\x1b[0m", "\x1b[31mFATAL  \x1b[0m"},
      {Level::error, "\x1b[31mERRO\x1b[0m", "\x1b[31mERROR  \x1b[0m"},
      {Level::warning, "\x1b[33mWARN\x1b[0m", "\x1b[33mWARNING\x1b[0m"},
      {Level::info, "\x1b[36mINFO\x1b[0m", "\x1b[36mINFO   \x1b[0m"},
      {Level::debug, "\x1b[37mDEBU\x1b[0m", "\x1b[37mDEBUG  \x1b[0m"},
  };
  const std::string rest = "m" + Spaces(43) + " \n";
  for (const auto& c : cases) {
    use(Layout::defaults);
    if (c.level == Level::fatal) {
      // In this fixture a fatal entry throws Exited, and its line must be written before that, as
      // the take() below expects it.
      EXPECT_THROW(log.fatal("m"), Exited);
    } else {
      log.log(c.level, "m");
    }
    EXPECT_EQ(take(), std::string(c.defaultPrefix) + "[0000] " + rest);
    use(Layout::configured);
    if (c.level == Level::fatal) {
      EXPECT_THROW(log.fatal("m"), Exited);
    } else {
      log.log(c.level, "m");
    }
    EXPECT_EQ(take(), std::string(c.configuredPrefix) + "[2021-03-04 05:06:07] " + rest);
  }
}

TEST_F(ColouredLine, SecondsCounterCountsFromTheStart) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {std::chrono::milliseconds(999), "[0000]"},
      {std::chrono::seconds(5), "[0005]"},
      {std::chrono::seconds(9999), "[9999]"},
      {std::chrono::seconds(12345), "[12345]"},
  };
  // The fixture's clock reads `now`, so each elapsed time is added to the saved start and not to
  // the case before. Whole seconds count: 999 ms is still "[0000]". Four digits are the least, not
  // the limit, as "[12345]" shows.
  const TimePoint start = now;
  for (const auto& [elapsed, counter] : cases) {
    now = start + elapsed;
    log.log(Level::info, "m");
    EXPECT_EQ(take(), "\x1b[36mINFO\x1b[0m" + std::string(counter) + " m" + Spaces(43) + " \n");
  }
}

struct ComposeCaseForLine {
  std::function<void(Logger&)> call;
  std::string written;  // the message place
};

struct PaddingCase {
  std::string message;
  std::string written;  // the message place: the message and its padding
};

TEST_F(ColouredLine, MessagePaddedTo44Characters) {
  // The width is that of the text as written, after escaping. "two\n\n" loses one line feed and
  // the other becomes two characters, which makes 5 and leaves 39 spaces. A message longer than 44
  // is not cut.
  const PaddingCase cases[] = {
      {"", Spaces(44)},
      {std::string(44, 'x'), std::string(44, 'x')},
      {std::string(43, 'x'), std::string(43, 'x') + " "},
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(44, 'x') + "\n", std::string(44, 'x')},              // one final line feed goes
      {"two\n\n", "two\\n" + Spaces(39)},                               // only one
      {Repeat("\xc3\xa9", 10), Repeat("\xc3\xa9", 10) + Spaces(34)},     // characters, not bytes
      {Repeat("\xe2\x82\xac", 44), Repeat("\xe2\x82\xac", 44)},
      {"\xff\xfe", "\\xff\\xfe" + Spaces(36)},                         // an escape counts its characters
  };
  for (const auto& c : cases) {
    log.log(Level::info, c.message);
    EXPECT_EQ(take(), "\x1b[36mINFO\x1b[0m[0000] " + c.written + " \n") << quote(c.message);
  }
}

// Whatever the quoting would escape, a request cannot send to the terminal:
// controls, invalid UTF-8 (a lone 0x9B is the 8-bit CSI), format and bidi
// controls, non-ASCII spaces, private and unassigned characters.
TEST_F(ColouredLine, ControlCharactersOfTheMessageAreEscaped) {
  const PaddingCase cases[] = {
      {"a\x1b[31mb\r", "a\\x1b[31mb\\r" + Spaces(32)},
      {"\x07\x08\x0b\x0c\x01", "\\a\\b\\v\\f\\x01" + Spaces(32)},
      {"del\x7f c1\xc2\x9b nbsp\xc2\xa0", "del\\u007f c1\\u009b nbsp\\u00a0" + Spaces(15)},
      {std::string(40, 'x') + "\x1b", std::string(40, 'x') + "\\x1b"},
      {"\x9b" "2J", "\\x9b" "2J" + Spaces(38)},
      {"abc\xe2\x80\xae" "txt.exe", "abc\\u202etxt.exe" + Spaces(28)},
      {"\xe2\x80\xa8\xe2\x80\x8b\xef\xbb\xbf\xee\x80\x80", "\\u2028\\u200b\\ufeff\\ue000" + Spaces(20)},
      {"tag\xf3\xa0\x80\x81", "tag\\U000e0001" + Spaces(31)},
      {"cut\xe2\x82 long\xc0\xaf sur\xed\xa0\x80",
       "cut\\xe2\\x82 long\\xc0\\xaf sur\\xed\\xa0\\x80" + Spaces(4)},
      {"as is: \"q\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80", "as is: \"q\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80" + Spaces(25)},
  };
  for (const auto& c : cases) {
    log.log(Level::info, c.message);
    EXPECT_EQ(take(), "\x1b[36mINFO\x1b[0m[0000] " + c.written + " \n") << quote(c.message);
  }
}

// A line feed or tab of the relay's own texts (formats and string literals) is
// written as it is; one that arrives with any other operand is escaped, so a
// query value cannot start what looks like an entry of its own.
TEST_F(ColouredLine, OnlyTheRelaysOwnTextsKeepTheirLineFeeds) {
  // Written unescaped, the part after the line feed would look like an entry of the configured
  // layout.
  const std::string forged = "x\nINFO   [2026-12-21 15:00:00] Fake forged line";
  const std::string pointerText = "p\tq\n";
  const QueryValues query{{"state", {forged}}};
  const Error failure{"e\nf"};
  // The same characters appear as a literal and as a std::string, and only the literal keeps them.
  // A char pointer known at run time counts as foreign text as well. In the last case the format's
  // own final line feed is dropped, while the one of the operand "lit\n" stays.
  const ComposeCaseForLine cases[] = {
      {[](Logger& l) { l.log(Level::info, "a\nb\tc"); }, "a\nb\tc" + Spaces(39)},
      {[](Logger& l) { l.log(Level::info, std::string("a\nb\tc")); }, "a\\nb\\tc" + Spaces(37)},
      {[&](Logger& l) { l.log(Level::info, pointerText.c_str(), "!"); }, "p\\tq\\n!" + Spaces(37)},
      {[&](Logger& l) { l.log(Level::debug, "Redirect to -", forged); },
       "Redirect to -x\\nINFO   [2026-12-21 15:00:00] Fake forged line"},
      {[&](Logger& l) { l.log(Level::debug, query); },
       "map[state:[x\\nINFO   [2026-12-21 15:00:00] Fake forged line]]"},
      {[&](Logger& l) { l.logf(Level::info, "one\n%s\t%v|%s\n", forged, failure, "lit\n"); },
       "one\nx\\nINFO   [2026-12-21 15:00:00] Fake forged line\te\\nf|lit\n"},
  };
  for (const auto& c : cases) {
    c.call(log);
    const std::string line = take();
    // The first "] " ends the seconds counter. The forged text holds another one, but further on.
    const std::size_t at = line.find("] ");
    ASSERT_NE(at, std::string::npos) << quote(line);
    EXPECT_EQ(line.substr(at + 2), c.written + " \n") << quote(line);
  }
}

TEST_F(ColouredLine, FieldsTakeTheLevelColourAndTheValueRule) {
  // Given out of order, the fields are written sorted by key. An empty value shows nothing after
  // "=" in the default layout and "" in the configured one. The value of client_secret is replaced
  // in both.
  const Fields fields{{"b", "x y"}, {"a", ""}, {"client_secret", "s3cret"}};
  log.logWithFields(Level::warning, fields, "result");
  EXPECT_EQ(take(), "\x1b[33mWARN\x1b[0m[0000] result" + Spaces(38) +
                        "  \x1b[33ma\x1b[0m= \x1b[33mb\x1b[0m=\"x y\" \x1b[33mclient_secret\x1b[0m=\"[hidden]\"\n");
  use(Layout::configured);
  log.logWithFields(Level::warning, fields, "result");
  EXPECT_EQ(take(), "\x1b[33mWARNING\x1b[0m[2021-03-04 05:06:07] result" + Spaces(38) +
                        "  \x1b[33ma\x1b[0m=\"\" \x1b[33mb\x1b[0m=\"x y\" \x1b[33mclient_secret\x1b[0m=\"[hidden]\"\n");
}

// The output is tested once per layout, at the first entry that layout writes.
TEST_F(ColouredLine, TerminalDecisionHoldsForTheLayout) {
  log.log(Level::info, "m");
  EXPECT_EQ(take(), "\x1b[36mINFO\x1b[0m[0000] m" + Spaces(43) + " \n");

  Sink pipe(Sink::Kind::pipe);
  log.setOutput(pipe.fd());
  log.log(Level::info, "m");  // still the terminal decision of this layout
  EXPECT_EQ(pipe.take(), "\x1b[36mINFO\x1b[0m[0000] m" + Spaces(43) + " \n");

  // Without this call the pipe would go on receiving coloured lines.
  use(Layout::configured);  // decides anew, about the pipe
  log.log(Level::info, "m");
  EXPECT_EQ(pipe.take(), "time=\"2021-03-04 05:06:07\" level=\"info\" msg=\"m\"\n");

  // A new output alone does not bring the colours back; setting the layout again does, even though
  // it is the one already in use.
  log.setOutput(sink.fd());
  use(Layout::configured);
  log.log(Level::info, "m");
  EXPECT_EQ(take(), "\x1b[36mINFO   \x1b[0m[2021-03-04 05:06:07] m" + Spaces(43) + " \n");
}

}  // namespace
}  // namespace logging::test

namespace logging::test {
namespace {

// No clock is set, so this runs on the logger's own. It expects less than a second between
// construction and entry.
TEST(ColouredLineSystemClock, CounterStartsAtZeroWithTheLogger) {
  Sink terminal(Sink::Kind::terminal);
  Logger log;
  log.setOutput(terminal.fd());
  log.log(Level::warning, "m");
  EXPECT_EQ(terminal.take(), "\x1b[33mWARN\x1b[0m[0000] m" + std::string(43, ' ') + " \n");
}

}  // namespace
}  // namespace logging::test
