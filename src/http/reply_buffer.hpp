// The reply buffer of a thread: the connections of one event loop compose their
// replies in it and hand each to the socket at once, so none of them keeps a
// buffer of its own for a reply the socket takes whole.
#pragma once

#include <cassert>
#include <string>

namespace http {

// The thread's reply buffer lent to one reply, from composing it until the
// socket has taken it or the connection has taken its memory over. Nothing may
// suspend while a loan lasts: another connection of the thread would compose
// over the reply. Builds with assertions check that rule: a second loan on the
// thread, or a suspension point reached during one, ends the process.
class ReplyLoan {
 public:
  ReplyLoan();   // the buffer, empty
  ~ReplyLoan();  // gives it back, keeping only a bounded capacity
  ReplyLoan(const ReplyLoan&) = delete;
  ReplyLoan& operator=(const ReplyLoan&) = delete;

  std::string& bytes() { return *buffer_; }
  // Ends the loan, moving the bytes into `owner`, whose own memory (empty)
  // becomes the thread's buffer: for a reply that must wait for its reader.
  void handOver(std::string& owner);
  void end();  // gives the buffer back now

  static bool outstanding();  // whether a loan lasts on this thread
 private:
  std::string* buffer_;
};

// At a point where a connection may suspend.
inline void expectNoReplyLoan() { assert(!ReplyLoan::outstanding()); }

}  // namespace http
