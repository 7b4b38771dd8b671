/*
 * Feeds pairs of pid and count strings to http::readListenEnvironment as process 42 and compares
 * the returned count and error text with a table.
 */
#include "http/inherited_sockets.hpp"

#include <gtest/gtest.h>

namespace {

// What LISTEN_PID and LISTEN_FDS pass to the process 42 (null: unset).
TEST(ListenEnvironment, PassesDescriptorsOnlyToTheProcessNamed) {
  const struct {
    const char* pid;
    const char* fds;
    int count;
    // Empty also for unset variables and another process's pid, which are no errors; a row with a
    // text here expects count 0.
    const char* error;
  } cases[] = {
      {"42", "1", 1, ""},
      {nullptr, "1", 0, ""},
      {"42", nullptr, 0, ""},
      {"41", "1", 0, ""},
      {"41", "x", 0, ""},  // another process's, however it reads
      {"42", "0", 0, ""},
      {"42", "2", 0, "LISTEN_FDS: 2 sockets passed; the relay takes one, for its HTTP port"},
      {"42", "", 0, "LISTEN_FDS: invalid value \"\""},
      {"42", " 1", 0, "LISTEN_FDS: invalid value \" 1\""},
      {"42", "+1", 0, "LISTEN_FDS: invalid value \"+1\""},
      {"42", "-1", 0, "LISTEN_FDS: invalid value \"-1\""},
      {"x42", "1", 0, "LISTEN_PID: invalid value \"x42\""},
      {"0", "1", 0, "LISTEN_PID: invalid value \"0\""},
  };
  for (const auto& c : cases) {
    // Both strings and the process id are arguments, so no row has to alter the test's own
    // environment.
    const http::ListenEnvironment got = http::readListenEnvironment(c.pid, c.fds, 42);
    EXPECT_EQ(got.count, c.count) << (c.pid ? c.pid : "unset") << " " << (c.fds ? c.fds : "unset");
    EXPECT_EQ(got.error, c.error) << (c.pid ? c.pid : "unset") << " " << (c.fds ? c.fds : "unset");
  }
}

}  // namespace
