/*
 * Guesses a reply's media type from its first bytes. Leading blanks are skipped for the HTML test
 * alone, which runs first and so wins over binary bytes; the binary test then scans the whole
 * window, blanks included, and plain text is what remains.
 */
#include "http/content_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace http {
namespace {

constexpr std::size_t kSniffLength = 512;

bool isBlank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Control bytes that never occur in text (tab, line feed, form feed, carriage
// return and escape do).
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// "<TAG" followed by a space or ">", compared without letter case.
bool startsWithHtmlTag(std::string_view data, std::string_view tag) {
  // The byte after the tag must exist too: a body of just "<HTML" is no match.
  if (data.size() < tag.size() + 1) return false;
  // Only the data is upper-cased, so `tag` must be given in upper case.
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  const char after = data[tag.size()];
  return after == ' ' || after == '>';
}

bool looksLikeHtml(std::string_view data) {
  if (!data.starts_with('<')) return false;
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  return std::any_of(kTags.begin(), kTags.end(), [&](std::string_view t) { return startsWithHtmlTag(data, t); });
}

}  // namespace

std::string_view detectContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);
  std::size_t start = 0;
  while (start < data.size() && isBlank(static_cast<unsigned char>(data[start]))) ++start;
  if (looksLikeHtml(data.substr(start))) return "text/html; charset=utf-8";
  // Bytes from 0x80 up do not count as binary, so UTF-8 passes as text, as does an empty body.
  const bool binary = std::any_of(data.begin(), data.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
