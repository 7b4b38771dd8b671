// A gzip reply body undone as it arrives, within a bound on what it inflates to.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

class GzipDecoder {
 public:
  explicit GzipDecoder(std::size_t limit);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  enum class Status { ok, tooLarge, corrupt };
  // Appends what `input` inflates to onto `out`; tooLarge once `out` would
  // pass the limit.
  Status feed(std::string_view input, std::string& out);
  // Whether the stream ended whole.
  bool finished() const { return finished_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
  bool finished_ = false;
};

}  // namespace relay
