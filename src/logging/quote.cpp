// Quoting of texts: double quotes around the text, with quotes, backslashes,
// unprintable characters and invalid UTF-8 bytes escaped by a backslash.
#include <utf8proc.h>

#include "logging/escape.hpp"
#include "logging/logger.hpp"
#include "text/byte_scan.hpp"
#include "text/hex.hpp"

namespace logging {
namespace detail {
namespace {

// Where a run of printable ASCII other than the double quote and the backslash
// ends: the control bytes, DEL and every byte from 0x80 up.
constexpr text::ByteSet kNotPlainAscii = text::byteSet("\"\\", 0x20, 0x7E);

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(text::lowerHexDigit(value >> shift));
}

}  // namespace

// Sixteen bytes at a time, since messages carry whole addresses.
std::size_t plainAsciiRunEnd(std::string_view text, std::size_t pos) {
  return ::text::findFirstOf<kNotPlainAscii>(text, pos);
}

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendEscapedByte(std::string& out, unsigned char byte) {
  out += "\\x";
  appendHex(out, byte, 2);
}

std::string_view shortEscape(char32_t rune) {
  switch (rune) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

void appendEscapedRune(std::string& out, char32_t rune) {
  if (const std::string_view e = shortEscape(rune); !e.empty()) return void(out += e);
  if (rune == '\a') return void(out += "\\a");
  if (rune == '\v') return void(out += "\\v");
  if (rune < 0x20) {
    appendEscapedByte(out, static_cast<unsigned char>(rune));
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  appendEscapedText(out, text, [&out](const DecodedRune& r) {
    if (!r.valid) {
      appendEscapedByte(out, static_cast<unsigned char>(r.rune));
    } else if (r.rune == '"' || r.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.rune));
    } else {
      appendEscapedRune(out, r.rune);
    }
  });
  out.push_back('"');
}

}  // namespace detail

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  detail::appendQuoted(out, text);
  return out;
}

}  // namespace logging
