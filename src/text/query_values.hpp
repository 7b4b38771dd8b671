// A request's query read as (key, value) entries in arrival order, kept flat so
// that reading one allocates nothing in the usual case.
//
// The values borrow. A piece that needed no decoding is a view into the query
// text the values were read from; only decoded pieces live in text these values
// own. So values read from a query must not outlive that query's text: a handler
// reads them from the request it is serving and drops them before it returns.
// A copy owns all of its text and borrows nothing.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace text {

class QueryValues {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
  };
  // A key and its values in order, as written in a literal.
  using Group = std::pair<std::string_view, std::initializer_list<std::string_view>>;

  QueryValues() = default;
  // Values given as keys with their lists, e.g. {{"k", {"a", "b"}}}, with text of
  // their own. A key given with no values holds no entry.
  QueryValues(std::initializer_list<Group> groups);
  QueryValues(const QueryValues& other);
  QueryValues& operator=(const QueryValues& other);
  ~QueryValues() = default;

  bool empty() const { return size_ == 0; }
  std::span<const Entry> entries() const {
    return spilled_.empty() ? std::span<const Entry>(inline_.data(), size_) : std::span<const Entry>(spilled_);
  }

  // Appends an entry. Both views must stay valid as long as these values: views
  // into the text they are read from, or into text from ownText. Inline, since
  // the parser calls it for every piece.
  void add(std::string_view key, std::string_view value) {
    if (size_ < kInlineEntries) {
      inline_[size_++] = {key, value};
    } else {
      spill({key, value});
    }
  }

  // Room for `size` bytes of text owned by these values, at a fixed place for
  // their whole life. Called once, with room enough for all the text to keep.
  char* ownText(std::size_t size);

  // The same keys with the same values in the same order per key; the order
  // between different keys does not count.
  friend bool operator==(const QueryValues& a, const QueryValues& b);

 private:
  static constexpr std::size_t kInlineEntries = 8;
  static constexpr std::size_t kInlineText = 256;

  void spill(Entry entry);
  void copyFrom(const QueryValues& other);
  char* addCopy(char* p, std::string_view key, std::string_view value);

  std::size_t size_ = 0;
  std::array<Entry, kInlineEntries> inline_;
  std::vector<Entry> spilled_;  // every entry, once there are more than fit inline
  char inlineText_[kInlineText];
  std::unique_ptr<char[]> heapText_;  // when the text to own does not fit inline
};

}  // namespace text
