#include "text/query_values.hpp"

#include <algorithm>

#include "text/query_order.hpp"

namespace text {

QueryValues::QueryValues(std::initializer_list<Group> groups) {
  std::size_t text = 0;
  for (const auto& [key, values] : groups)
    for (const std::string_view value : values) text += key.size() + value.size();
  char* p = ownText(text);
  for (const auto& [key, values] : groups)
    for (const std::string_view value : values) p = addCopy(p, key, value);
}

QueryValues::QueryValues(const QueryValues& other) { copyFrom(other); }

QueryValues& QueryValues::operator=(const QueryValues& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

char* QueryValues::ownText(std::size_t size) {
  if (size <= kInlineText) return inlineText_;
  heapText_.reset(new char[size]);
  return heapText_.get();
}

void QueryValues::spill(Entry entry) {
  if (spilled_.empty()) {
    spilled_.reserve(2 * kInlineEntries);
    spilled_.assign(inline_.begin(), inline_.end());
  }
  spilled_.push_back(entry);
  ++size_;
}

// Every piece is copied, borrowed or not, so the copy depends on nothing else.
void QueryValues::copyFrom(const QueryValues& other) {
  size_ = 0;
  spilled_.clear();
  heapText_.reset();
  std::size_t text = 0;
  for (const Entry& e : other.entries()) text += e.key.size() + e.value.size();
  char* p = ownText(text);
  for (const Entry& e : other.entries()) p = addCopy(p, e.key, e.value);
}

// Copies the entry's text to `p`, in the text these values own, and adds it.
char* QueryValues::addCopy(char* p, std::string_view key, std::string_view value) {
  const std::string_view ownKey(p, key.size());
  p = std::copy(key.begin(), key.end(), p);
  const std::string_view ownValue(p, value.size());
  p = std::copy(value.begin(), value.end(), p);
  add(ownKey, ownValue);
  return p;
}

bool operator==(const QueryValues& a, const QueryValues& b) {
  if (a.entries().size() != b.entries().size()) return false;
  std::vector<std::uint32_t> scratchA, scratchB;
  const auto orderA = orderByKey(a, scratchA);
  const auto orderB = orderByKey(b, scratchB);
  for (std::size_t i = 0; i < orderA.size(); ++i) {
    const QueryValues::Entry& x = a.entries()[orderA[i]];
    const QueryValues::Entry& y = b.entries()[orderB[i]];
    if (x.key != y.key || x.value != y.value) return false;
  }
  return true;
}

// Ties broken by index: a stable order without the buffer std::stable_sort asks
// for. A query has a handful of keys, which an insertion sort (stable by itself)
// orders in fewer comparisons than std::sort's set-up costs.
std::span<const std::uint32_t> orderByKey(const QueryValues& values, std::vector<std::uint32_t>& scratch) {
  constexpr std::size_t kFewEntries = 16;
  const auto entries = values.entries();
  scratch.resize(entries.size());
  if (entries.size() <= kFewEntries) {
    for (std::uint32_t i = 0; i < scratch.size(); ++i) {
      std::size_t at = i;
      while (at > 0 && entries[i].key < entries[scratch[at - 1]].key) {
        scratch[at] = scratch[at - 1];
        --at;
      }
      scratch[at] = i;
    }
    return scratch;
  }
  for (std::uint32_t i = 0; i < scratch.size(); ++i) scratch[i] = i;
  std::sort(scratch.begin(), scratch.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int byKey = entries[x].key.compare(entries[y].key);
    return byKey < 0 || (byKey == 0 && x < y);
  });
  return scratch;
}

}  // namespace text
