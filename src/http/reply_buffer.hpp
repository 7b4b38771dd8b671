// The reply buffer of a thread: the connections of one event loop compose their
// replies in it and hand each to the socket at once, so none of them keeps a
// buffer of its own for a reply the socket takes whole.
#pragma once

#include <cassert>
#include <cstddef>
#include <string>

namespace http {

// The thread's reply buffer lent to one reply, from composing it until the
// socket has taken it or the connection has taken its memory over. Nothing may
// suspend while a loan lasts: another connection of the thread would compose
// over the reply. Builds with assertions check that rule: a second loan on the
// thread, or a suspension point reached during one, ends the process.
class ReplyLoan {
 public:
  // The buffer, empty.
  ReplyLoan() : thread_(ofThisThread()) {
    assert(!thread_->lent && "a reply buffer lent across a suspension");
    thread_->lent = true;
    thread_->buffer.clear();
  }
  ~ReplyLoan() { end(); }
  ReplyLoan(const ReplyLoan&) = delete;
  ReplyLoan& operator=(const ReplyLoan&) = delete;

  std::string& bytes() { return thread_->buffer; }

  // Ends the loan, moving the bytes into `owner`, whose own memory (empty)
  // becomes the thread's buffer: for a reply that must wait for its reader.
  void handOver(std::string& owner) {
    owner.swap(thread_->buffer);
    thread_->buffer.clear();
    end();
  }

  // Gives the buffer back now, keeping only a bounded capacity.
  void end() {
    if (!thread_) return;
    if (thread_->buffer.capacity() > kKeptCapacity) std::string().swap(thread_->buffer);
    thread_->lent = false;
    thread_ = nullptr;
  }

  // Whether a loan lasts on this thread.
  static bool outstanding() { return ofThisThread()->lent; }

 private:
  // A reply larger than this gives its memory back once sent.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  struct Thread {
    std::string buffer;
    bool lent = false;
  };
  static Thread* ofThisThread() {
    thread_local Thread thread;
    return &thread;
  }

  Thread* thread_;
};

// At a point where a connection may suspend.
inline void expectNoReplyLoan() { assert(!ReplyLoan::outstanding()); }

}  // namespace http
