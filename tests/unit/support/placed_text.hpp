// The parsers of outside input read views into larger buffers: the server's read
// buffer holds the next request's bytes right after a target or a body, so a
// read past the view's end takes them as input, and AddressSanitizer cannot see
// a read that stays inside the allocation. forEachPlacement hands a check the
// same text twice: as a view that ends inside a longer buffer, whose next bytes
// change what a parser finds if it reads them, and alone in a heap block of
// exactly its size, with no terminator after it, where AddressSanitizer reports
// a one-byte over-read.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test {

// What follows the view: hex digits for a "%" cut short, a "?" and the
// separators for a scan that runs on, key texts for a search that does, and
// more bytes than the widest fixed-width value.
inline constexpr std::string_view kBytesAfterTheView =
    "41?&;=/../#client_id=client_secret=code=grant_type=x&refresh_token="
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Runs `check(view)` on `text` in each placement; failures name the placement.
template <class Check>
void forEachPlacement(std::string_view text, Check check) {
  {
    SCOPED_TRACE("the view ends inside a larger buffer");
    const std::string buffer = std::string(text) + std::string(kBytesAfterTheView);
    check(std::string_view(buffer).substr(0, text.size()));
  }
  {
    SCOPED_TRACE("the view is an exact-size heap copy");
    const auto copy = std::make_unique_for_overwrite<char[]>(text.size());
    std::copy(text.begin(), text.end(), copy.get());
    check(std::string_view(copy.get(), text.size()));
  }
}

}  // namespace test
