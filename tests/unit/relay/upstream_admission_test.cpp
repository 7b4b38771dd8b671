// The pool's decisions, event by event: each row a story of one origin's
// exchanges and connections, and the actions expected after every event.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/upstream/admission.hpp"

namespace relay {
namespace {

using A = AdmissionAction;

// One call on the Admission and what must follow from it. The id names an exchange for enqueue,
// putBack and withdraw, and a connection for the rest, finished included; retry ignores it.
struct Event {
  enum Op { enqueue, putBack, withdraw, ready1, ready2, limit, finished, draining, closed, failed, shortage, retry } op;
  std::uint64_t id = 0;  // the exchange or the connection
  long streams = 0;      // ready2, limit
  // Compared whole and in order, so an empty list asserts that the event causes no action at all.
  std::vector<A> expect;
  bool withdrawn = false;  // withdraw: whether it was still waiting
};

A send(std::uint64_t e, std::uint64_t c) { return {A::send, e, c}; }
// No exchange belongs to an opening, hence the 0: which exchange the connection will carry is
// decided only once it is ready.
A open(std::uint64_t c) { return {A::open, 0, c}; }
// Names the exchange that fails and the connection whose failure it takes.
A fail(std::uint64_t e, std::uint64_t c) { return {A::fail, e, c}; }

std::string describe(const std::vector<A>& actions) {
  // Indexed by the action's kind, so the order here must follow the values of the enumerators in
  // AdmissionAction.
  static const char* kNames[] = {"send", "open", "fail"};
  std::string s;
  for (const auto& a : actions)
    s += std::string(kNames[a.kind]) + "(" + std::to_string(a.exchange) + "," + std::to_string(a.connection) + ") ";
  return s;
}

struct Story {
  const char* name;
  // Cap on the connections of the origin. With 2, the fourth exchange stays queued though nothing
  // is free, and the closing of connection 1 makes the room in which connection 3 opens.
  long maxConnections;
  std::vector<Event> events;
};

// Connections are numbered from 1 in the order they are opened, and the rows rely on it: open(2)
// is followed by events for connection 2. A changed numbering would break nearly all the stories
// at once.
std::vector<Story> stories() {
  using E = Event;
  // Worked through for the stream limit of 2: of five waiting exchanges two go on connection 1,
  // and the three left need two more connections, 2 and 3. Those bring four places, so exchange 6
  // fits in the last one and opens nothing, while exchange 7 is one too many and opens connection
  // 4. Before any protocol is known a single connection is opened however many wait, which is also
  // why its failure then fails both exchanges, whereas over HTTP/1.1 it fails one.
  return {
      {"the first exchange opens one connection; the others wait for its protocol",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::enqueue, 3, 0, {}},
        {E::ready2, 1, 100, {send(1, 1), send(2, 1), send(3, 1)}}}},
      {"over HTTP/2 only what the stream limit needs is opened",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::enqueue, 3, 0, {}},
        {E::enqueue, 4, 0, {}},
        {E::enqueue, 5, 0, {}},
        {E::ready2, 1, 2, {send(1, 1), send(2, 1), open(2), open(3)}},
        {E::enqueue, 6, 0, {}},  // covered by the two opening
        {E::enqueue, 7, 0, {open(4)}},
        {E::ready2, 2, 2, {send(3, 2), send(4, 2)}},
        {E::finished, 1, 0, {send(5, 1)}}}},
      {"over HTTP/2 the fullest connection with room takes the next stream",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready2, 1, 3, {send(1, 1)}},
        {E::enqueue, 2, 0, {send(2, 1)}},
        {E::enqueue, 3, 0, {send(3, 1)}},
        {E::enqueue, 4, 0, {open(2)}},
        {E::ready2, 2, 3, {send(4, 2)}},
        {E::finished, 1, 0, {}},
        {E::enqueue, 5, 0, {send(5, 1)}}}},
      {"a smaller stream limit told later holds the connection to it",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready2, 1, 100, {send(1, 1)}},
        {E::limit, 1, 1, {}},
        {E::enqueue, 2, 0, {open(2)}}}},
      {"over HTTP/1.1 one exchange per connection, one connection per exchange waiting",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::ready1, 1, 0, {send(1, 1), open(2)}},
        {E::enqueue, 3, 0, {open(3)}},
        {E::finished, 1, 0, {send(2, 1)}},  // in their order
        {E::ready1, 2, 0, {send(3, 2)}},
        {E::ready1, 3, 0, {}}}},
      {"the connection cap holds exchanges in their queue",
       2,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready1, 1, 0, {send(1, 1)}},
        {E::enqueue, 2, 0, {open(2)}},
        {E::enqueue, 3, 0, {}},
        {E::enqueue, 4, 0, {}},
        {E::ready1, 2, 0, {send(2, 2)}},
        {E::finished, 2, 0, {send(3, 2)}},
        {E::closed, 1, 0, {open(3)}}}},
      {"an exchange refused unprocessed goes again first, not on the connection that refused it",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::ready2, 1, 1, {send(1, 1), open(2)}},
        {E::draining, 1, 0, {}},
        {E::finished, 1, 0, {}},
        {E::putBack, 1, 0, {open(3)}},
        {E::ready2, 2, 1, {send(1, 2)}},
        {E::finished, 2, 0, {send(2, 2)}}}},
      {"a draining connection takes nothing new and a fresh one opens",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready2, 1, 100, {send(1, 1)}},
        {E::draining, 1, 0, {}},
        {E::enqueue, 2, 0, {open(2)}},
        {E::finished, 1, 0, {}},
        {E::closed, 1, 0, {}}}},
      {"an exchange withdrawn while waiting is gone; one sent is not withdrawn",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::withdraw, 2, 0, {}, true},
        {E::ready1, 1, 0, {send(1, 1)}},
        {E::withdraw, 1, 0, {}, false},
        {E::enqueue, 3, 0, {open(2)}},
        {E::withdraw, 3, 0, {}, true},
        {E::ready1, 2, 0, {}}}},
      {"a connection that failed to open takes the exchanges it was opened for",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::failed, 1, 0, {fail(1, 1), fail(2, 1)}},
        {E::enqueue, 3, 0, {open(2)}}}},
      {"over HTTP/1.1 a failed connection takes one exchange; the next opens anew",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready1, 1, 0, {send(1, 1)}},
        {E::enqueue, 2, 0, {open(2)}},
        {E::enqueue, 3, 0, {open(3)}},
        {E::failed, 2, 0, {fail(2, 2)}},
        {E::ready1, 3, 0, {send(3, 3)}}}},
      {"a connection short of a descriptor fails nothing; opening waits for the retry",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::enqueue, 2, 0, {}},
        {E::shortage, 1, 0, {}},
        {E::enqueue, 3, 0, {}},
        {E::retry, 0, 0, {open(2)}},
        {E::shortage, 2, 0, {}},
        {E::retry, 0, 0, {open(3)}},
        {E::ready2, 3, 100, {send(1, 3), send(2, 3), send(3, 3)}}}},
      {"while opening is held a connection that is open still takes the waiting exchanges",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready1, 1, 0, {send(1, 1)}},
        {E::enqueue, 2, 0, {open(2)}},
        {E::shortage, 2, 0, {}},
        {E::finished, 1, 0, {send(2, 1)}},
        {E::enqueue, 3, 0, {}},
        {E::retry, 0, 0, {open(3)}}}},
      {"a connection closed once open fails nothing",
       100,
       {{E::enqueue, 1, 0, {open(1)}},
        {E::ready1, 1, 0, {send(1, 1)}},
        {E::finished, 1, 0, {}},
        {E::failed, 1, 0, {}},
        {E::enqueue, 2, 0, {open(2)}}}},
  };
}

TEST(Admission, Stories) {
  // Each story gets an Admission of its own, so connection numbers and queues start afresh.
  for (const Story& story : stories()) {
    SCOPED_TRACE(story.name);
    Admission a(story.maxConnections);
    int step = 0;
    for (const Event& e : story.events) {
      // Counts from 1, so a failure message names the event by its place in the row.
      SCOPED_TRACE("event " + std::to_string(++step));
      switch (e.op) {
        case Event::enqueue: a.enqueue(e.id); break;
        case Event::putBack: a.putBack(e.id); break;
        // The one operation whose return value is checked as well: true while the exchange was
        // still queued, false once it has been sent.
        case Event::withdraw: EXPECT_EQ(a.withdraw(e.id), e.withdrawn); break;
        // One exchange at a time is all an HTTP/1.1 connection carries, so the limit is fixed at 1
        // and the row's streams field is not used.
        case Event::ready1: a.ready(e.id, Protocol::http1, 1); break;
        case Event::ready2: a.ready(e.id, Protocol::http2, e.streams); break;
        case Event::limit: a.streamLimit(e.id, e.streams); break;
        case Event::finished: a.finished(e.id); break;
        case Event::draining: a.draining(e.id); break;
        case Event::closed: a.closed(e.id); break;
        // A failure is a close with the flag set. On a connection still opening it fails
        // exchanges; on one that was already open the last story expects no action.
        case Event::failed: a.closed(e.id, true); break;
        case Event::shortage: a.shortage(e.id); break;
        case Event::retry: a.retry(); break;
      }
      // The actions are collected after each event and not at the end, so every one is tied to the
      // event that caused it.
      const auto actions = a.next();
      // EXPECT lets the story run on after a mismatch, so later errors in the same story may only
      // be consequences of the first.
      EXPECT_EQ(actions, e.expect) << "got " << describe(actions) << ", expected " << describe(e.expect);
    }
  }
}

TEST(Admission, IdleIsReadyAndEmpty) {
  Admission a(10);
  a.enqueue(1);
  // The result is dropped, but the call matters: it is what turns the waiting exchange into the
  // opening of connection 1, which the next lines speak of.
  a.next();
  EXPECT_FALSE(a.idle(1));  // opening
  a.ready(1, Protocol::http1, 1);
  // Hands exchange 1 to the connection; ready() alone leaves the exchange in the queue.
  a.next();
  EXPECT_FALSE(a.idle(1));  // carrying exchange 1
  a.finished(1);
  EXPECT_TRUE(a.idle(1));
  a.draining(1);
  // Nothing is carried here either, so the draining alone makes the difference: such a connection
  // takes no new exchange and does not count as idle.
  EXPECT_FALSE(a.idle(1));
}

}  // namespace
}  // namespace relay
