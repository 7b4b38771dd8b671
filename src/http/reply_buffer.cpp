#include "http/reply_buffer.hpp"

#include <utility>

namespace http {
namespace {

// A reply larger than this gives its memory back once sent.
constexpr std::size_t kKeptCapacity = 64 * 1024;

thread_local std::string buffer;
thread_local bool lent = false;

}  // namespace

ReplyLoan::ReplyLoan() : buffer_(&buffer) {
  assert(!lent && "a reply buffer lent across a suspension");
  lent = true;
  buffer_->clear();
}

ReplyLoan::~ReplyLoan() { end(); }

void ReplyLoan::end() {
  if (!buffer_) return;
  if (buffer_->capacity() > kKeptCapacity) std::string().swap(*buffer_);
  buffer_ = nullptr;
  lent = false;
}

void ReplyLoan::handOver(std::string& owner) {
  owner.swap(*buffer_);
  buffer_->clear();
  end();
}

bool ReplyLoan::outstanding() { return lent; }

}  // namespace http
