// The two line shapes. Values go through one rule: the configured layout quotes
// every value, the default layout only those that hold more than a small set of
// plain characters. A coloured line's message is written for a person reading a
// terminal, so it is padded to a column and everything in it that the quoting
// would escape is escaped here too: the message carries request data, and raw
// escape sequences, bidirectional overrides or line feeds from a client must not
// reach the operator's terminal. Only the relay's own texts keep their line
// feeds and tabs.
#include "logging/line_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "logging/escape.hpp"
#include "logging/masking.hpp"
#include "logging/timestamp.hpp"

namespace logging::detail {
namespace {

constexpr std::size_t kMessageColumn = 44;

struct LevelLook {
  std::string_view text;
  std::string_view configuredLabel;
  std::string_view defaultLabel;
  std::string_view colour;
  // The level pair of the plain line, as the value rule writes it: quoted in
  // the configured layout, bare in the default layout (the texts are letters).
  std::string_view configuredPair;
  std::string_view defaultPair;
};

constexpr LevelLook kLooks[] = {
    {"fatal", "FATAL  ", "FATA", "31", " level=\"fatal\"", " level=fatal"},
    {"error", "ERROR  ", "ERRO", "31", " level=\"error\"", " level=error"},
    {"warning", "WARNING", "WARN", "33", " level=\"warning\"", " level=warning"},
    {"info", "INFO   ", "INFO", "36", " level=\"info\"", " level=info"},
    {"debug", "DEBUG  ", "DEBU", "37", " level=\"debug\"", " level=debug"},
};

const LevelLook& lookOf(Level level) {
  const auto index = static_cast<std::size_t>(level) - 1;
  return kLooks[index < std::size(kLooks) ? index : 0];
}

bool isPlainValueChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '/': case '@': case '^': case '+': return true;
    default: return false;
  }
}

bool needsQuoting(std::string_view value) {
  for (const char c : value)
    if (!isPlainValueChar(static_cast<unsigned char>(c))) return true;
  return false;
}

void appendValue(std::string& out, Layout layout, std::string_view value) {
  if (layout == Layout::configured || needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out += value;
  }
}

// The time and level pairs every plain line starts with. Entries come many to
// the second: the pairs are kept per thread for as long as the time shows the
// same text and the level is the same.
void appendPlainLineStart(std::string& out, Layout layout, const Entry& entry) {
  struct Kept {
    std::uint64_t serial = 0;  // no timestamp has serial 0
    Level level = Level::info;
    char text[96];
    std::size_t size = 0;
  };
  thread_local Kept kept;
  const Timestamp& time = renderTimestamp(layout, entry.time);
  if (kept.serial != time.serial || kept.level != entry.level) {
    // The value rule quotes the time in both layouts, for its colons, and finds
    // nothing in it to escape: it is written as it is, between quotes.
    const LevelLook& look = lookOf(entry.level);
    const std::string_view level = layout == Layout::configured ? look.configuredPair : look.defaultPair;
    char* p = kept.text;
    p = std::copy_n("time=\"", 6, p);
    p = std::copy_n(time.text, time.size, p);
    *p++ = '"';
    p = std::copy(level.begin(), level.end(), p);
    kept.size = static_cast<std::size_t>(p - kept.text);
    kept.serial = time.serial;
    kept.level = entry.level;
  }
  out.append(kept.text, kept.size);
}

void appendPlainLine(std::string& out, Layout layout, const Entry& entry) {
  appendPlainLineStart(out, layout, entry);
  if (!entry.message.empty()) {
    out += " msg=";
    appendValue(out, layout, entry.message);
  }
  forEachField(entry, [&](std::string_view name, std::string_view value) {
    out.push_back(' ');
    out += name;
    out.push_back('=');
    appendValue(out, layout, shownFieldValue(name, value));
  });
  out.push_back('\n');
}

// Tells, position by position in ascending order, whether a byte of the message
// is the relay's own text.
class OwnText {
 public:
  explicit OwnText(std::span<const TextRange> ranges) : ranges_(ranges) {}
  bool contains(std::size_t pos) {
    while (!ranges_.empty() && ranges_.front().end <= pos) ranges_ = ranges_.subspan(1);
    return !ranges_.empty() && ranges_.front().begin <= pos;
  }

 private:
  std::span<const TextRange> ranges_;
};

bool writtenAsIs(const DecodedRune& r, std::size_t pos, OwnText& own) {
  if (!r.valid) return false;
  if (r.rune >= 0x80) return isPrintable(r.rune);
  if (r.rune >= 0x20 && r.rune < 0x7F) return true;
  return (r.rune == '\n' || r.rune == '\t') && own.contains(pos);
}

// Writes the message with every character the quoting escapes escaped, but for
// the quote and the backslash and for the line feeds and tabs of the relay's
// own text, and returns the number of characters written; an escape counts
// its characters.
std::size_t appendTerminalMessage(std::string& out, std::string_view message, OwnText own) {
  std::size_t characters = 0;
  std::size_t run = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t plain = plainAsciiRunEnd(message, pos);
    characters += plain - pos;
    pos = plain;
    if (pos == message.size()) break;
    const auto c = static_cast<unsigned char>(message[pos]);
    const DecodedRune r = decodeRune(message, pos);
    if (writtenAsIs(r, pos, own)) {
      ++characters;
    } else {
      out.append(message.substr(run, pos - run));
      const std::size_t before = out.size();
      if (r.valid) {
        appendEscapedRune(out, r.rune);
      } else {
        appendEscapedByte(out, c);
      }
      characters += out.size() - before;  // escapes are ASCII
      run = pos + r.width;
    }
    pos += r.width;
  }
  out.append(message.substr(run));
  return characters;
}

void appendSecondsCounter(std::string& out, const Entry& entry) {
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(entry.sinceStart).count();
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04lld", seconds);
  out.append(text, static_cast<std::size_t>(n));
}

void appendColouredLine(std::string& out, const LineStyle& style, const Entry& entry) {
  const LevelLook& look = lookOf(entry.level);
  out += "\x1b[";
  out += look.colour;
  out += 'm';
  out += style.layout == Layout::configured ? look.configuredLabel : look.defaultLabel;
  out += "\x1b[0m[";
  if (style.layout == Layout::configured) {
    out += renderTimestamp(style.layout, entry.time).view();
  } else {
    appendSecondsCounter(out, entry);
  }
  out += "] ";
  std::string_view message = entry.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  const std::size_t characters = appendTerminalMessage(out, message, OwnText(entry.ownText));
  if (characters < kMessageColumn) out.append(kMessageColumn - characters, ' ');
  out.push_back(' ');
  forEachField(entry, [&](std::string_view name, std::string_view value) {
    out += " \x1b[";
    out += look.colour;
    out += 'm';
    out += name;
    out += "\x1b[0m=";
    appendValue(out, style.layout, shownFieldValue(name, value));
  });
  out.push_back('\n');
}

}  // namespace

std::string_view levelText(Level level) { return lookOf(level).text; }

void appendLine(std::string& out, const LineStyle& style, const Entry& entry) {
  if (style.layout == Layout::json) {
    appendJsonLine(out, entry);
  } else if (style.coloured) {
    appendColouredLine(out, style, entry);
  } else {
    appendPlainLine(out, style.layout, entry);
  }
}

}  // namespace logging::detail
