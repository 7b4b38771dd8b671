// Signed states: the secrets STATE_SECRET may hold, the tag /auth puts before
// the composite state, and which states /redirect takes back, on a clock the
// tests set.
#include "relay/state_signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using relay::kStateTagSize;
using relay::parseStateSecrets;
using relay::StateCheck;
using relay::StateSigner;
using relay::WallClock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the life of a signed state: parsing the list of secrets, putting a tag before the
// composite state, and verifying the result at a chosen time. issue joins tag, caller state, a
// dash and origin, and verify gets that string back, whole or altered. The time is passed into
// both calls, so no test waits or reads a clock. A signer given two secrets accepts a tag made
// with either, which the rotation and thread cases rely on.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// Both secrets are 32 bytes long, the shortest length the parser accepts.
const std::string kOther = "fedcba9876543210fedcba9876543210";
// 2026-01-01 00:00:00 UTC
const WallClock::time_point kIssued{seconds(1767225600)};

// The tag is copied by data and size, so it needs no terminator. The dash between caller state and
// origin belongs to the composite state and is covered by the signature.
std::string issue(const StateSigner& signer, std::string_view callerState, std::string_view origin,
                  WallClock::time_point at = kIssued) {
  const relay::StateTag tag = signer.tag(callerState, origin, at);
  return std::string(tag.data(), tag.size()) + std::string(callerState) + "-" + std::string(origin);
}

TEST(StateSecrets, ListsAndTheirErrors) {
  // One byte under the minimum; the blank put before it in one of the accepted lists brings it to
  // exactly 32.
  const std::string shortOne(31, 'x');
  const struct {
    std::string list;
    // 0 goes with each error: one bad secret discards the whole list, even when those before it
    // were good. The error counts positions from 1.
    std::size_t secrets;
    std::string error;
  } cases[] = {
      {kSecret, 1, ""},
      {kSecret + "," + kOther, 2, ""},
      {" " + shortOne, 1, ""},  // blanks are bytes of the secret
      {std::string(4096, 's'), 1, ""},
      {"", 0, "secret 1 is empty"},
      {shortOne, 0, "secret 1 is shorter than 32 bytes"},
      {kSecret + ",", 0, "secret 2 is empty"},
      {kSecret + ",," + kOther, 0, "secret 2 is empty"},
      {kSecret + "," + kOther + "," + shortOne, 0, "secret 3 is shorter than 32 bytes"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseStateSecrets(c.list);
    EXPECT_EQ(parsed.secrets.size(), c.secrets) << c.list;
    EXPECT_EQ(parsed.error, c.error) << c.list;
  }
  // The order of the list has to be kept, because a signer makes new tags with its first secret.
  EXPECT_EQ(parseStateSecrets(kSecret + "," + kOther).secrets.back(), kOther);
}

TEST(StateSignature, TagOfAKnownSecretAndTime) {
  // Worked out apart from the relay: HMAC-SHA256 over "1", the expiry and the
  // composite state, 128 bits kept, six bits a character.
  const StateSigner signer({kSecret}, hours(1));
  ASSERT_EQ(signer.problem(), "");
  // The tag reads as the version 1, six characters of expiry and 22 of MAC. In base64 order BpVccQ
  // is 1, 41, 21, 28, 28, 16, which gives 1767229200, the issue time plus 3600 s.
  EXPECT_EQ(issue(signer, "s1", "https://app.example.org/cb"),
            "1BpVccQ_7f5ljdO1jS4qyM4YJbm5As1-https://app.example.org/cb");
}

TEST(StateSignature, TagHoldsOnlyUnreservedCharactersAndNoDash) {
  const StateSigner signer({kSecret}, hours(1));
  // Steps of 7919 s spread the expiries over about 18 days, so that many different expiry and MAC
  // characters come up.
  for (int i = 0; i < 200; ++i) {
    const relay::StateTag tag = signer.tag(std::to_string(i), "https://a.example/", kIssued + seconds(i * 7919));
    for (const char c : tag)
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')
          << std::string(tag.data(), tag.size());
  }
}

TEST(StateSignature, WhatVerifies) {
  const StateSigner signer({kSecret}, hours(1));
  const StateSigner rotated({kOther, kSecret}, hours(1));
  const StateSigner other({kOther}, hours(1));
  const std::string good = issue(signer, "s1", "https://app.example.org/cb");
  const std::string tag = good.substr(0, kStateTagSize);
  // Only a state whose MAC matches is called expired; a foreign or altered one is notIssued even
  // two hours on. Moving the expiry turns the last of its six characters from Q to R, one second
  // later, and the MAC no longer fits.
  const struct {
    std::string name;
    // Held by reference, so the signers have to be declared before the table and live through the
    // loop.
    const StateSigner& by;
    std::string state;
    WallClock::time_point at;
    StateCheck check;
  } cases[] = {
      {"untouched", signer, good, kIssued, StateCheck::valid},
      {"at its expiry", signer, good, kIssued + hours(1) + milliseconds(999), StateCheck::valid},
      {"a second past it", signer, good, kIssued + hours(1) + seconds(1), StateCheck::expired},
      {"rotated: the old secret still verifies", rotated, good, kIssued, StateCheck::valid},
      {"another secret", other, good, kIssued, StateCheck::notIssued},
      {"expired under another secret", other, good, kIssued + hours(2), StateCheck::notIssued},
      {"caller state altered", signer, tag + "s2-https://app.example.org/cb", kIssued, StateCheck::notIssued},
      {"origin altered", signer, tag + "s1-https://app.example.org/cc", kIssued, StateCheck::notIssued},
      {"origin extended", signer, good + "/", kIssued, StateCheck::notIssued},
      {"MAC truncated", signer, tag.substr(0, kStateTagSize - 1) + "s1-https://app.example.org/cb", kIssued,
       StateCheck::notIssued},
      {"MAC extended", signer, tag + "A" + good.substr(kStateTagSize), kIssued, StateCheck::notIssued},
      {"version altered", signer, "2" + good.substr(1), kIssued, StateCheck::notIssued},
      {"expiry moved on", signer, good.substr(0, 6) + "R" + good.substr(7), kIssued + hours(2),
       StateCheck::notIssued},
      {"not signed", signer, "s1-https://app.example.org/cb", kIssued, StateCheck::notIssued},
      {"tag alone", signer, tag, kIssued, StateCheck::notIssued},
      {"empty", signer, "", kIssued, StateCheck::notIssued},
      {"a dash inside the tag", signer, good.substr(0, 10) + "-" + good.substr(11), kIssued, StateCheck::notIssued},
  };
  for (const auto& c : cases) {
    const relay::VerifiedState v = c.by.verify(c.state, c.at);
    EXPECT_EQ(v.check, c.check) << c.name;
    // A valid state comes back without its tag; an expired or unissued one gives back an empty
    // string.
    EXPECT_EQ(v.state, c.check == StateCheck::valid ? "s1-https://app.example.org/cb" : "") << c.name;
  }
}

TEST(StateSignature, ExpiryIsTakenInWholeSeconds) {
  // Issued at .9 s with half a second to live: good to the end of the next second.
  const StateSigner signer({kSecret}, milliseconds(500));
  // 900 ms plus 500 ms is 1.4 s, which is cut to second 1. All of that second still counts, so
  // 1999 ms verifies and 2000 ms does not.
  const WallClock::time_point at = kIssued + milliseconds(900);
  const std::string state = issue(signer, "", "", at);
  EXPECT_EQ(signer.verify(state, kIssued + milliseconds(1999)).check, StateCheck::valid);
  EXPECT_EQ(signer.verify(state, kIssued + seconds(2)).check, StateCheck::expired);
}

TEST(StateSignature, TheLongestMaxAgeAUserCanWrite) {
  // nanoseconds::max() is about 292 years, which would overflow 64-bit nanoseconds since 1970 if
  // added to a time in 2026. The two checks place the effective limit between 99 and 101 years of
  // 365 days.
  const StateSigner signer({kSecret}, std::chrono::nanoseconds::max());
  const std::string state = issue(signer, "s", "o");
  EXPECT_EQ(signer.verify(state, kIssued + hours(24 * 365 * 99)).check, StateCheck::valid);
  EXPECT_EQ(signer.verify(state, kIssued + hours(24 * 365 * 101)).check, StateCheck::expired);
}

TEST(StateSignature, EveryByteTheCallerMaySendComesBackWhole) {
  const StateSigner signer({kSecret}, hours(1));
  std::string callerState, origin;
  // The counter is an int because an 8-bit char could not reach 256. The caller state leaves out
  // the dash, which ends it in the composite state; the origin may hold dashes and gets two more
  // at its end.
  for (int b = 0; b < 256; ++b) {
    if (b != '-') callerState += static_cast<char>(b);
    origin += static_cast<char>(b);
  }
  origin += "--";
  const std::string issued = issue(signer, callerState, origin);
  const relay::VerifiedState v = signer.verify(issued, kIssued);
  ASSERT_EQ(v.check, StateCheck::valid);
  EXPECT_EQ(v.state, callerState + "-" + origin);
}

// No altered byte verifies: each byte of a signed state replaced by every other
// value, removed, or doubled.
TEST(StateSignature, NoAlteredByteVerifies) {
  const StateSigner signer({kSecret}, hours(1));
  const std::string good = issue(signer, "Xk29fQ7pL3", "https://home-42.example.net:8443/cb");
  ASSERT_EQ(signer.verify(good, kIssued).check, StateCheck::valid);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Copied afresh for each position, so that one byte differs at a time. The 22 MAC characters
    // have room for 132 bits and carry 128, so a change in the four spare bits of the last one has
    // to be refused too.
    std::string altered = good;
    for (int b = 0; b < 256; ++b) {
      // The byte already there would leave the state as issued, and it would verify.
      if (static_cast<char>(b) == good[i]) continue;
      altered[i] = static_cast<char>(b);
      ASSERT_NE(signer.verify(altered, kIssued).check, StateCheck::valid) << i << " " << b;
    }
    ASSERT_NE(signer.verify(std::string(good).erase(i, 1), kIssued).check, StateCheck::valid) << i;
    ASSERT_NE(signer.verify(std::string(good).insert(i, 1, good[i]), kIssued).check, StateCheck::valid) << i;
  }
}

// One signer for every event loop: each thread keys its own contexts, and two
// signers on one thread do not mix theirs.
TEST(Concurrency, StateSignersServeEveryThread) {
  const StateSigner first({kSecret}, hours(1));
  const StateSigner second({kOther, kSecret}, hours(1));
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  // The thread number is captured by value because the loop changes it while threads run. Each
  // thread writes its own element of failures, so no lock is needed.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string origin = "https://" + std::to_string(t) + "." + std::to_string(i) + ".example/";
        const std::string mine = issue(i % 2 ? first : second, "s", origin);
        // Odd rounds are signed by first, whose secret second holds too; even rounds by second
        // with kOther, which first does not know. The signers alternate on one thread, so a
        // context kept for the wrong one would be counted as a failure.
        failures[t] += first.verify(mine, kIssued).check != (i % 2 ? StateCheck::valid : StateCheck::notIssued);
        failures[t] += second.verify(mine, kIssued).check != StateCheck::valid;
      }
    });
  // The threads use the signers and failures by reference, so they must have ended before the
  // counts are read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
