// The two line shapes. Values go through one rule: the configured layout quotes
// every value, the default layout only those that hold more than a small set of
// plain characters. A coloured line's message is written for a person reading a
// terminal, so it is padded to a column and its control characters are escaped:
// the message carries request data, and raw escape sequences from a client must
// not reach the operator's terminal.
#include "logging/line_layout.hpp"

#include <time.h>

#include <cstdio>

#include "logging/escape.hpp"
#include "logging/masking.hpp"
#include "logging/utf8_decode.hpp"

namespace logging::detail {
namespace {

constexpr std::size_t kMessageColumn = 44;

struct LevelLook {
  std::string_view text;
  std::string_view configuredLabel;
  std::string_view defaultLabel;
  std::string_view colour;
};

const LevelLook& lookOf(Level level) {
  static const LevelLook kLooks[] = {
      {"fatal", "FATAL  ", "FATA", "31"},   {"error", "ERROR  ", "ERRO", "31"},
      {"warning", "WARNING", "WARN", "33"}, {"info", "INFO   ", "INFO", "36"},
      {"debug", "DEBUG  ", "DEBU", "37"},
  };
  const auto index = static_cast<std::size_t>(level) - 1;
  return kLooks[index < std::size(kLooks) ? index : 0];
}

struct Timestamp {
  char text[48];
  std::size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

// The entry time in local time: "2006-01-02 15:04:05" in the configured layout,
// "2006-01-02T15:04:05Z" or with a "+01:00" offset in the default layout.
// Written digit by digit: this runs for every entry, and printf's format
// machinery costs several times the rest of the timestamp.
char* putDigits(char* p, long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

Timestamp renderSecond(Layout layout, time_t seconds) {
  struct tm local {};
  localtime_r(&seconds, &local);
  Timestamp out;
  char* p = out.text;
  const long year = local.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    // Outside four digits the plain form is kept; no real clock gets here.
    p += std::snprintf(p, sizeof out.text, "%04ld", year);
  } else {
    p = putDigits(p, year, 4);
  }
  *p++ = '-';
  p = putDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, local.tm_mday, 2);
  *p++ = layout == Layout::configured ? ' ' : 'T';
  p = putDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_sec, 2);
  if (layout == Layout::defaults) {
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    if (offsetMinutes == 0) {
      *p++ = 'Z';
    } else {
      *p++ = offsetMinutes < 0 ? '-' : '+';
      p = putDigits(p, magnitude / 60 % 100, 2);
      *p++ = ':';
      p = putDigits(p, magnitude % 60, 2);
    }
  }
  out.size = static_cast<std::size_t>(p - out.text);
  return out;
}

// Entries come many to the second: the text of the last second is kept per
// thread, with the zone it was rendered in (what tzset last read), so a changed
// zone is never shown stale.
Timestamp renderTimestamp(Layout layout, std::chrono::system_clock::time_point time) {
  struct Kept {
    time_t second = 0;
    Layout layout = Layout::defaults;
    long zoneOffset = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    Timestamp text;
    bool valid = false;
  };
  thread_local Kept kept;
  const time_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const bool same = kept.valid && kept.second == seconds && kept.layout == layout && kept.zoneOffset == ::timezone &&
                    kept.daylight == ::daylight && kept.names[0] == ::tzname[0] && kept.names[1] == ::tzname[1];
  if (same) return kept.text;
  // localtime_r sets the zone up on its first call; the key is read after it.
  const Timestamp text = renderSecond(layout, seconds);
  kept = {seconds, layout, ::timezone, ::daylight, {::tzname[0], ::tzname[1]}, text, true};
  return text;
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

std::string_view fieldValue(std::string_view name, const std::string& value) {
  return isMaskedKey(name) ? kMaskText : std::string_view(value);
}

void appendPlainLine(std::string& out, Layout layout, const Entry& entry) {
  out += "time=";
  appendValue(out, layout, renderTimestamp(layout, entry.time).view());
  out += " level=";
  appendValue(out, layout, lookOf(entry.level).text);
  if (!entry.message.empty()) {
    out += " msg=";
    appendValue(out, layout, entry.message);
  }
  if (entry.fields != nullptr) {
    for (const auto& [name, value] : *entry.fields) {
      out.push_back(' ');
      out += name;
      out.push_back('=');
      appendValue(out, layout, fieldValue(name, value));
    }
  }
  out.push_back('\n');
}

bool isControl(char32_t rune) {
  return (rune < 0x20 && rune != '\n' && rune != '\t') || (rune >= 0x7F && rune <= 0x9F);
}

// Writes the message with its control characters escaped and returns the number
// of characters written; an invalid byte counts as one character.
std::size_t appendTerminalMessage(std::string& out, std::string_view message) {
  std::size_t characters = 0;
  std::size_t run = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const auto c = static_cast<unsigned char>(message[pos]);
    const DecodedRune r = c >= 0x20 && c < 0x7F ? DecodedRune{c, 1, true} : decodeRune(message, pos);
    if (r.valid && isControl(r.rune)) {
      out.append(message.substr(run, pos - run));
      const std::size_t before = out.size();
      appendEscapedRune(out, r.rune);
      characters += out.size() - before;  // escapes are ASCII
      run = pos + r.width;
    } else {
      ++characters;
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
  const std::size_t characters = appendTerminalMessage(out, message);
  if (characters < kMessageColumn) out.append(kMessageColumn - characters, ' ');
  out.push_back(' ');
  if (entry.fields != nullptr) {
    for (const auto& [name, value] : *entry.fields) {
      out += " \x1b[";
      out += look.colour;
      out += 'm';
      out += name;
      out += "\x1b[0m=";
      appendValue(out, style.layout, fieldValue(name, value));
    }
  }
  out.push_back('\n');
}

}  // namespace

void appendLine(std::string& out, const LineStyle& style, const Entry& entry) {
  if (style.coloured) {
    appendColouredLine(out, style, entry);
  } else {
    appendPlainLine(out, style.layout, entry);
  }
}

}  // namespace logging::detail
