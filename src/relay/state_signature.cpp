#include "relay/state_signature.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace relay {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr char kVersion = '1';
constexpr std::size_t kExpirySize = 6;
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kMacSize = 22;  // ceil(128 / 6) characters
constexpr std::size_t kSignedSize = 1 + kExpirySize;  // what the MAC covers of the tag
static_assert(kSignedSize + kMacSize == kStateTagSize);
constexpr std::int64_t kLastExpiry = (std::int64_t{1} << (6 * kExpirySize)) - 1;

// Six bits a character; every character is unreserved in a query component, and
// none is "-".
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
static_assert(kAlphabet.size() == 64 && kAlphabet.find('-') == std::string_view::npos);

int sextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '.') return 62;
  if (c == '_') return 63;
  return -1;
}

void writeExpiry(char* out, std::int64_t expiry) {
  for (std::size_t i = kExpirySize; i-- > 0; expiry >>= 6) out[i] = kAlphabet[expiry & 63];
}

// Empty when a character is outside the alphabet: each value has one spelling.
std::optional<std::int64_t> readExpiry(std::string_view text) {
  std::int64_t expiry = 0;
  for (const char c : text) {
    const int v = sextetOf(c);
    if (v < 0) return std::nullopt;
    expiry = (expiry << 6) | v;
  }
  return expiry;
}

// The bits of the MAC, most significant first, six to a character; the last
// character carries two bits and four zeros.
void writeMac(char* out, const unsigned char* mac) {
  unsigned bits = 0;
  int held = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < kMacBytes; ++i) {
    bits = (bits << 8) | mac[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out[n++] = kAlphabet[(bits >> held) & 63];
    }
  }
  out[n] = kAlphabet[(bits << (6 - held)) & 63];
}

std::int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

}  // namespace

struct StateSigner::Key {
  EVP_MAC_CTX* initialised = nullptr;  // holds the key; each thread works on copies of its own
};

namespace {

// Copies of a signer's keyed contexts for one thread, made at its first MAC and
// started afresh for each one: EVP_MAC_init without a key keeps the key's
// prepared state, where a copy per MAC would cost more than the hash itself.
struct ThreadContexts {
  std::uint64_t signer = 0;  // the serial of the signer they were copied from
  std::vector<EVP_MAC_CTX*> contexts;

  void clear() {
    for (EVP_MAC_CTX* ctx : contexts) EVP_MAC_CTX_free(ctx);
    contexts.clear();
  }
  ~ThreadContexts() { clear(); }
};

thread_local ThreadContexts tContexts;
std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

StateSecretsParse parseStateSecrets(std::string_view list) {
  StateSecretsParse result;
  std::size_t place = 1;
  for (std::size_t start = 0; start <= list.size(); ++place) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view secret = list.substr(start, comma - start);
    start = comma + 1;
    if (secret.size() < kMinStateSecretSize) {
      result.secrets.clear();
      result.error = "secret " + std::to_string(place) +
                     (secret.empty() ? " is empty" : " is shorter than " + std::to_string(kMinStateSecretSize) + " bytes");
      return result;
    }
    result.secrets.emplace_back(secret);
  }
  return result;
}

StateSigner::StateSigner(const std::vector<std::string>& secrets, std::chrono::nanoseconds maxAge)
    // A century is as good as the longest duration that can be written, and
    // added to the time of day it cannot overflow.
    : maxAge_(std::min<std::chrono::nanoseconds>(maxAge, hours(24 * 36525))), serial_(nextSerial.fetch_add(1)) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!hmac || secrets.empty()) {
    problem_ = "HMAC-SHA256 is not available";
    return;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  for (const std::string& secret : secrets) {
    Key& key = keys_.emplace_back();
    key.initialised = EVP_MAC_CTX_new(hmac);
    if (!key.initialised ||
        EVP_MAC_init(key.initialised, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       params) != 1)
      problem_ = "HMAC-SHA256 is not available";
  }
  EVP_MAC_free(hmac);  // each context holds its own reference
}

StateSigner::~StateSigner() {
  for (Key& key : keys_) EVP_MAC_CTX_free(key.initialised);
}


bool StateSigner::macText(std::size_t key, std::initializer_list<std::string_view> pieces, char* out) const {
  ThreadContexts& t = tContexts;
  if (t.signer != serial_) {
    t.clear();
    t.signer = serial_;
    for (const Key& k : keys_) t.contexts.push_back(EVP_MAC_CTX_dup(k.initialised));
  }
  EVP_MAC_CTX* ctx = t.contexts[key];
  bool ok = ctx && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
  for (const std::string_view piece : pieces)
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) == 1;
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  ok = ok && EVP_MAC_final(ctx, mac, &size, sizeof mac) == 1 && size >= kMacBytes;
  if (ok) writeMac(out, mac);
  return ok;
}

StateTag StateSigner::tag(std::string_view callerState, std::string_view callerOrigin,
                          WallClock::time_point now) const {
  StateTag out{};
  out[0] = kVersion;
  const std::int64_t expiry = std::min(unixSeconds(now + maxAge_), kLastExpiry);
  writeExpiry(out.data() + 1, std::max<std::int64_t>(expiry, 0));
  const std::string_view covered(out.data(), kSignedSize);
  if (!problem_.empty() ||
      !macText(0, {covered, callerState, "-", callerOrigin}, out.data() + kSignedSize))
    out.fill('_');  // verifies under no secret
  return out;
}

VerifiedState StateSigner::verify(std::string_view signedState, WallClock::time_point now) const {
  VerifiedState result;
  // The tag must stand whole before the first "-": the cut of the state there
  // is what every reader of it makes.
  const std::size_t firstDash = signedState.find('-');
  if (!problem_.empty() || firstDash == std::string_view::npos || firstDash < kStateTagSize || signedState[0] != kVersion)
    return result;
  const std::string_view covered = signedState.substr(0, kSignedSize);
  const std::string_view presented = signedState.substr(kSignedSize, kMacSize);
  const std::string_view state = signedState.substr(kStateTagSize);
  const auto expiry = readExpiry(covered.substr(1));
  if (!expiry) return result;
  bool issued = false;
  char expected[kMacSize];
  for (std::size_t key = 0; key < keys_.size(); ++key) {
    if (macText(key, {covered, state}, expected) &&
        CRYPTO_memcmp(expected, presented.data(), kMacSize) == 0) {
      issued = true;
      break;
    }
  }
  if (!issued) return result;
  result.check = unixSeconds(now) > *expiry ? StateCheck::expired : StateCheck::valid;
  if (result.check == StateCheck::valid) result.state = state;
  return result;
}

}  // namespace relay
