// Signed states: relay::StateSigner on any caller state and origin. A state it
// issued verifies and gives back the composite state whole; altered in any one
// byte (replaced, removed or inserted), cut or extended, it does not; past its
// expiry it is expired; and no input the fuzzer makes up verifies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "relay/state_signature.hpp"

namespace {

using relay::StateCheck;
using std::chrono::hours;
using std::chrono::seconds;

const relay::WallClock::time_point kNow{seconds(1767225600)};

const relay::StateSigner& signer() {
  static const relay::StateSigner s({"fuzz-secret-0123456789abcdef-0123", "fuzz-secret-older-0123456789abcdef"},
                                    hours(1));
  return s;
}

bool valid(std::string_view state) { return signer().verify(state, kNow).check == StateCheck::valid; }

}  // namespace

// Input: two bytes that place the alteration, one byte that is XORed in (0
// removes the byte instead, 0xFF inserts one), one that splits the rest into
// caller state and origin.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  FUZZ_CHECK(!valid(input));
  if (size < 4) return 0;
  const std::size_t place = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::uint8_t change = data[2];
  const std::string_view rest = input.substr(4);
  const std::size_t split = rest.empty() ? 0 : data[3] % (rest.size() + 1);
  std::string callerState(rest.substr(0, split));
  for (char& c : callerState)
    if (c == '-') c = '_';  // callers keep "-" out of their state
  const std::string_view origin = rest.substr(split);

  const relay::StateTag tag = signer().tag(callerState, origin, kNow);
  const std::string composite = callerState + "-" + std::string(origin);
  const std::string issued = std::string(tag.data(), tag.size()) + composite;
  const relay::VerifiedState verified = signer().verify(issued, kNow);
  FUZZ_CHECK(verified.check == StateCheck::valid && verified.state == composite);
  FUZZ_CHECK(signer().verify(issued, kNow + hours(1) + seconds(1)).check == StateCheck::expired);

  std::string altered = issued;
  const std::size_t at = place % issued.size();
  if (change == 0) altered.erase(at, 1);
  else if (change == 0xFF) altered.insert(at, 1, issued[at]);
  else altered[at] = static_cast<char>(altered[at] ^ change);
  FUZZ_CHECK(!valid(altered));
  FUZZ_CHECK(!valid(issued.substr(0, at)));
  FUZZ_CHECK(!valid(issued + std::string(1 + change % 3, issued[at])));
  return 0;
}
