// What the fuzz targets share: a check that reports the broken property and
// aborts, so libFuzzer records the input as a crash, and exact-size copies of
// the parts of an input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// The input as text, bytes unchanged. libFuzzer hands each input in a heap block
// of exactly its size, so AddressSanitizer reports a read one byte past it.
inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A part of the input in a heap block of its own, of exactly its size. A parser
// gets a view into a larger buffer in the server, where a read past the view's
// end stays inside the allocation; a std::string would keep a terminator after
// the part. Each part a target cuts from its input goes to the parser this way.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view part)
      : bytes_(std::make_unique_for_overwrite<char[]>(part.size())), size_(part.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), part.data(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (false)
