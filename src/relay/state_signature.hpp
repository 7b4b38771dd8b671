// Signed states: what /auth folds into the composite state so that /redirect
// follows only states this relay issued, and none past its expiry, while the
// relay still keeps nothing between the two requests.
//
// A signed composite state is a tag of kStateTagSize characters followed by
// the composite state as the caller's values make it ("<caller state>-<caller
// origin>"). The tag is a format version ("1"), the expiry in Unix seconds
// (6 characters, 36 bits), and the first 128 bits of an HMAC-SHA256 (22
// characters) over the version, the expiry and the rest of the state. Its
// characters are letters, digits, "." and "_": never "-", so the cut of the
// state at its first "-" still falls between the caller state and the origin
// whatever the origin holds, and nothing of the tag changes when the state is
// written into an address.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

inline constexpr std::size_t kStateTagSize = 29;
inline constexpr std::size_t kMinStateSecretSize = 32;

struct StateSecretsParse {
  std::vector<std::string> secrets;  // empty on an error
  std::string error;  // names the secret by its place in the list, never by its value
};

// Reads a comma-separated list of secrets, each taken byte for byte and at
// least kMinStateSecretSize bytes long. An empty list, or an empty secret
// between commas, is an error.
StateSecretsParse parseStateSecrets(std::string_view list);

enum class StateCheck { valid, notIssued, expired };

struct VerifiedState {
  StateCheck check = StateCheck::notIssued;
  // With `valid`: the state without its tag, exactly as /auth composed it from
  // the caller's values.
  std::string_view state;
};

using StateTag = std::array<char, kStateTagSize>;
using WallClock = std::chrono::system_clock;

// Signs with the first secret and verifies with every one, so that a secret
// can be rotated while consents are in progress. Read-only once made: one
// signer serves every thread.
class StateSigner {
 public:
  // `secrets` holds at least one; `maxAge` is how long an issued state lives,
  // at least that long and less than a second longer.
  StateSigner(const std::vector<std::string>& secrets, std::chrono::nanoseconds maxAge);
  ~StateSigner();
  StateSigner(const StateSigner&) = delete;
  StateSigner& operator=(const StateSigner&) = delete;

  // Why the HMAC could not be set up (the TLS library lacks HMAC-SHA256, say); empty when it
  // was. Nothing verifies without it.
  const std::string& problem() const noexcept { return problem_; }

  // The tag to put before the composite state "<callerState>-<callerOrigin>"
  // when it is issued at `now`.
  StateTag tag(std::string_view callerState, std::string_view callerOrigin, WallClock::time_point now) const;

  // Whether `signedState` is a tag of one of the secrets followed by the state
  // it was made for, and is not past its expiry at `now`. The MAC is compared in
  // the same time whatever its bytes.
  VerifiedState verify(std::string_view signedState, WallClock::time_point now) const;

 private:
  struct Key;
  // The MAC of the pieces joined under keys_[key], as kMacSize characters;
  // false when OpenSSL failed.
  bool macText(std::size_t key, std::initializer_list<std::string_view> pieces, char* out) const;

  std::vector<Key> keys_;
  std::chrono::nanoseconds maxAge_;
  std::uint64_t serial_;  // tells this signer's per-thread contexts from another's
  std::string problem_;
};

}  // namespace relay
