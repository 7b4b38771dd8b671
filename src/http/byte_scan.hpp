// Searches for the bytes a reply must escape, sixteen at a time where the
// processor allows: redirect targets run to a few hundred bytes and are scanned
// on every /auth and /redirect.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// Offset of the first NUL or byte 0x80 and above, or text.size().
std::size_t findNulOrHighByte(std::string_view text);

// Offset of the first of & < > " ' (the bytes HTML text escapes), or text.size().
std::size_t findHtmlSpecial(std::string_view text);

}  // namespace http
