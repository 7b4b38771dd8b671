// The JSON line: one object per entry, for log collectors. Its strings hold the
// same texts the plain line quotes, masked alike, and every line is a complete
// object any JSON reader takes: invalid UTF-8 is written as U+FFFD, and every
// character the quoting would escape is written as a \u escape, so that the
// line is pure printable text also for a person who reads it on a terminal.
#include <string>
#include <string_view>

#include "logging/escape.hpp"
#include "logging/line_layout.hpp"
#include "logging/masking.hpp"
#include "logging/timestamp.hpp"
#include "text/hex.hpp"

namespace logging::detail {
namespace {

void appendUnit(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(text::lowerHexDigit(unit >> shift));
}

void appendEscape(std::string& out, char32_t rune) {
  if (rune == '"' || rune == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(rune));
    return;
  }
  if (const std::string_view e = shortEscape(rune); !e.empty()) return void(out += e);
  if (rune < 0x10000) return appendUnit(out, rune);
  const char32_t v = rune - 0x10000;  // a surrogate pair
  appendUnit(out, 0xD800 + (v >> 10));
  appendUnit(out, 0xDC00 + (v & 0x3FF));
}

void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscapedText(out, text, [&out](const DecodedRune& r) { appendEscape(out, r.valid ? r.rune : U'\uFFFD'); });
  out.push_back('"');
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  appendString(out, name);
  out.push_back(':');
  appendString(out, value);
}

// A field never hides one of the three members every line has.
bool isLineMember(std::string_view name) { return name == "time" || name == "level" || name == "msg"; }

}  // namespace

void appendJsonLine(std::string& out, const Entry& entry) {
  out += "{\"time\":\"";
  out += renderPreciseTimestamp(entry.time).view();
  out += "\",\"level\":\"";
  out += levelText(entry.level);
  out += "\",\"msg\":";
  appendString(out, entry.message);
  std::string renamed;
  forEachField(entry, [&](std::string_view name, std::string_view value) {
    std::string_view member = name;
    if (isLineMember(name)) {
      renamed = "fields.";
      renamed += name;
      member = renamed;
    }
    appendMember(out, member, shownFieldValue(name, value));
  });
  out += "}\n";
}

}  // namespace logging::detail
