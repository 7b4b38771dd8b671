// The deadline lists of a loop's connections: a sweep ends only the waits that
// are due (for the parking of idle connections, those that have lasted a
// whole period), a wait listed anew is due anew, and the sweep stops once
// nobody waits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/deadline_list.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using http::Deadline;
using http::DeadlineList;
using http::Sweeps;
using namespace std::chrono_literals;

// Short, so the tests take little time. Every moment a test looks at is a
// timer of the same loop as the sweep's, so it keeps its place among the
// sweeps however late the loop runs.
constexpr std::chrono::milliseconds kPeriod{50};
// The parking's: due at the second sweep.
constexpr Sweeps kParking{kPeriod, 2};

struct Waiting {
  Waiting(asio::io_context& io, DeadlineList& list) : socket(io), deadline(socket) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket.assign(tcp::v4(), fds[0]);
    list.enter(deadline);
    socket.async_wait(tcp::socket::wait_read, [this](error_code e) {
      ec = e;
      ended = true;
      deadline.leave();
    });
  }
  ~Waiting() { ::close(fds[1]); }

  int fds[2] = {-1, -1};
  tcp::socket socket;
  Deadline deadline;
  error_code ec;
  bool ended = false;
};

TEST(DeadlineListTest, SweepParksWaitsThatOutlastAPeriodAndThenStops) {
  asio::io_context io;
  DeadlineList parking(io, kParking);
  Waiting idle(io, parking);
  Waiting busy(io, parking);
  asio::steady_timer input(io);
  input.expires_after(kPeriod / 2);
  input.async_wait([&](error_code) { ASSERT_EQ(::write(busy.fds[1], "x", 1), 1); });

  io.run_for(10 * kPeriod);

  EXPECT_TRUE(io.stopped()) << "the sweep went on with nobody waiting";
  ASSERT_TRUE(idle.ended && busy.ended);
  EXPECT_EQ(idle.ec, asio::error::operation_aborted);
  EXPECT_TRUE(idle.deadline.expired());
  EXPECT_FALSE(busy.ec);
  EXPECT_FALSE(busy.deadline.expired());
}

// A wait is ended by the second sweep it sees, so it has lasted at least one
// period, even when it began just before the first.
TEST(DeadlineListTest, AWaitOutlastsTheFirstSweepItSees) {
  asio::io_context io;
  DeadlineList parking(io, kParking);
  Waiting first(io, parking);
  std::optional<Waiting> late;
  asio::steady_timer enter(io);
  enter.expires_after(kPeriod * 9 / 10);
  enter.async_wait([&](error_code) { late.emplace(io, parking); });

  bool looked = false;
  asio::steady_timer look(io);
  look.expires_after(kPeriod * 19 / 10);  // the second sweep comes at two periods
  look.async_wait([&](error_code) {
    looked = true;
    ASSERT_TRUE(late);
    EXPECT_FALSE(first.ended);
    EXPECT_FALSE(late->ended);
  });

  io.run_for(10 * kPeriod);
  ASSERT_TRUE(looked);
  EXPECT_TRUE(first.ended && late->ended);
  EXPECT_TRUE(first.deadline.expired());
  EXPECT_TRUE(late->deadline.expired());
}

// A wait listed anew (a reply that made progress) is due from then on, and
// expiring them all ends every wait at once (a drain).
TEST(DeadlineListTest, ListedAnewIsDueAnewAndExpireAllEndsEveryWait) {
  asio::io_context io;
  DeadlineList list(io, kParking);
  Waiting renewed(io, list);
  Waiting other(io, list);
  asio::steady_timer renew(io);
  renew.expires_after(kPeriod * 3 / 2);
  renew.async_wait([&](error_code) {
    EXPECT_FALSE(renewed.ended);
    list.enter(renewed.deadline);
  });
  asio::steady_timer look(io);
  look.expires_after(kPeriod * 5 / 2);  // past the other's deadline, before the renewed one's
  look.async_wait([&](error_code) {
    EXPECT_TRUE(other.ended && other.deadline.expired());
    EXPECT_FALSE(renewed.ended);
    list.expireAll();
  });
  io.run_for(10 * kPeriod);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(renewed.ended && renewed.deadline.expired());
  EXPECT_EQ(renewed.ec, asio::error::operation_aborted);
}

TEST(DeadlineListTest, SweepsWithinALimitExpireInItsLastEighthOrSoAtMostAtTheLimit) {
  struct Case {
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds period;
    std::uint32_t count;
  };
  for (const Case& c : {Case{60s, 1s, 60}, Case{5s, 625ms, 8}, Case{300ms, 37500us, 8}, Case{20ms, 5ms, 4},
                        Case{3ms, 5ms, 1}, Case{0s, 0s, 1}}) {
    const Sweeps s = http::sweepsWithin(c.limit);
    EXPECT_EQ(s.period, c.period) << c.limit.count();
    EXPECT_EQ(s.count, c.count) << c.limit.count();
  }
}

}  // namespace
