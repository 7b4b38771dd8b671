// The thread's reply buffer: lent to one reply at a time, its memory handed to
// a reply that must wait for its reader, a large capacity not kept; and, over
// a real server, a reply left waiting is not overwritten by the replies the
// same event loop composes meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/reply_buffer.hpp"
#include "server_fixture.hpp"

namespace {

using http::ReplyLoan;

TEST(ReplyLoanTest, HandOverMovesTheBytesAndFreesTheBufferForTheNextReply) {
  std::string waiting;
  {
    ReplyLoan first;
    first.bytes() = "first reply";
    first.handOver(waiting);
    EXPECT_FALSE(ReplyLoan::outstanding());
    ReplyLoan second;
    EXPECT_EQ(second.bytes(), "") << "a loan starts empty";
    second.bytes() = "second reply";
  }
  EXPECT_EQ(waiting, "first reply");
  EXPECT_FALSE(ReplyLoan::outstanding());
}

TEST(ReplyLoanTest, KeepsTheMemoryOfAnOrdinaryReplyButNotOfALargeOne) {
  {
    ReplyLoan small;
    small.bytes().assign(4000, 'a');
  }
  EXPECT_GE(ReplyLoan().bytes().capacity(), 4000u) << "reused, not grown anew for every reply";
  {
    ReplyLoan large;
    large.bytes().assign(1 << 20, 'a');
  }
  EXPECT_LT(ReplyLoan().bytes().capacity(), 1u << 20);
}

TEST(ReplyLoanTest, LoansOfOtherThreadsAreTheirOwn) {
  ReplyLoan mine;
  mine.bytes() = "mine";
  std::thread([] {
    EXPECT_FALSE(ReplyLoan::outstanding());
    ReplyLoan theirs;
    theirs.bytes() = "theirs";
  }).join();
  EXPECT_EQ(mine.bytes(), "mine");
}

#ifndef NDEBUG
TEST(ReplyLoanDeathTest, ALoanThatWouldOutliveASuspensionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ReplyLoan first;
        ReplyLoan second;
      },
      "lent across a suspension");
  EXPECT_DEATH(
      {
        ReplyLoan lent;
        http::expectNoReplyLoan();
      },
      "outstanding");
}
#endif

class OneLoopTest : public servertest::ServerFixture {
 protected:
  void configure(http::ServerOptions& options) override { options.loops = 1; }
};

TEST_F(OneLoopTest, AReplyWaitingForItsReaderSurvivesTheRepliesComposedMeanwhile) {
  constexpr std::size_t kSize = 8u << 20;  // more than both ends' sockets hold
  testclient::Client slow(port(), "127.0.0.1", false);
  slow.setReceiveBuffer(65536);
  ASSERT_TRUE(slow.connect());
  ASSERT_TRUE(slow.send("GET /size?" + std::to_string(kSize) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(slow.take(1));  // its reply has begun, and waits for the rest to be read
  for (int i = 0; i < 20; ++i) {
    testclient::Client other(port());
    ASSERT_TRUE(other.send("GET /size?" + std::to_string(100 + i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = other.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::string(100 + i, 'a'));
  }
  const auto reply = slow.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), kSize);
  EXPECT_EQ(reply->body.find_first_not_of('a'), std::string::npos);
}

}  // namespace
