// The parking of idle connections: a sweep ends only the waits that have
// lasted a whole period, and stops once nobody waits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/idle_parking.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using http::IdleParking;
using http::IdleWaiter;

// Short, so the tests take little time. Every moment a test looks at is a
// timer of the same loop as the sweep's, so it keeps its place among the
// sweeps however late the loop runs.
constexpr std::chrono::milliseconds kPeriod{50};

struct Waiting {
  Waiting(asio::io_context& io, IdleParking& parking) : socket(io), waiter(socket) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    socket.assign(tcp::v4(), fds[0]);
    parking.enter(waiter);
    socket.async_wait(tcp::socket::wait_read, [this](error_code e) {
      ec = e;
      ended = true;
      IdleParking::leave(waiter);
    });
  }
  ~Waiting() { ::close(fds[1]); }

  int fds[2] = {-1, -1};
  tcp::socket socket;
  IdleWaiter waiter;
  error_code ec;
  bool ended = false;
};

TEST(IdleParkingTest, SweepParksWaitsThatOutlastAPeriodAndThenStops) {
  asio::io_context io;
  IdleParking parking(io, kPeriod);
  Waiting idle(io, parking);
  Waiting busy(io, parking);
  asio::steady_timer input(io);
  input.expires_after(kPeriod / 2);
  input.async_wait([&](error_code) { ASSERT_EQ(::write(busy.fds[1], "x", 1), 1); });

  io.run_for(10 * kPeriod);

  EXPECT_TRUE(io.stopped()) << "the sweep went on with nobody waiting";
  ASSERT_TRUE(idle.ended && busy.ended);
  EXPECT_EQ(idle.ec, asio::error::operation_aborted);
  EXPECT_TRUE(idle.waiter.takeParked());
  EXPECT_FALSE(idle.waiter.takeParked()) << "reading the mark clears it";
  EXPECT_FALSE(busy.ec);
  EXPECT_FALSE(busy.waiter.takeParked());
}

// A wait is ended by the second sweep it sees, so it has lasted at least one
// period, even when it began just before the first.
TEST(IdleParkingTest, AWaitOutlastsTheFirstSweepItSees) {
  asio::io_context io;
  IdleParking parking(io, kPeriod);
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
  EXPECT_TRUE(first.waiter.takeParked());
  EXPECT_TRUE(late->waiter.takeParked());
}

}  // namespace
