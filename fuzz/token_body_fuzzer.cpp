// The token body intake: relay::scanTokenBody against a plain model of the
// fixed-width rules, notes and refusal included, and of the values as the log
// shows them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "relay/token_intake.hpp"

namespace {

using logging::Level;
using relay::BodyIntake;

constexpr std::size_t kNone = std::string_view::npos;

struct Model {
  BodyIntake in;
  bool stopped = false;
  std::size_t idAt = kNone, codeAt = kNone, grantAt = kNone;  // where the values start

  void refuse(std::string text) {
    in.notes.push_back({Level::error, std::move(text)});
    in.refused = true;
    stopped = true;
  }

  // `width` bytes after the first "name=", or a refusal when the key is absent
  // (unless optional) or too few bytes follow it.
  void fixed(std::string_view page, const std::string& name, std::size_t width, std::string& into,
             std::size_t* valueAt = nullptr, bool optional = false) {
    if (stopped) return;
    const std::size_t at = page.find(name + "=");
    if (at == std::string_view::npos) {
      if (optional) {
        in.notes.push_back({Level::info, "No " + name + " found (optional param)"});
        return;
      }
      return refuse("No " + name + " found");
    }
    const std::size_t from = at + name.size() + 1;
    if (page.size() - from < width) return refuse(name + " too short");
    into = std::string(page.substr(from, width));
    if (valueAt) *valueAt = from;
  }

  void grantType(std::string_view page) {
    if (stopped) return;
    const std::size_t at = page.find("grant_type=");
    if (at == std::string_view::npos) return refuse("No grant_type found");
    const std::size_t from = at + 11;
    const std::size_t amp = page.find('&', from);
    if (amp == std::string_view::npos) return refuse("No closing tag for grant_type found");
    in.params.grantType = std::string(page.substr(from, amp - from));
    grantAt = from;
  }
};

// Every byte a secret may stand on: after each "client_secret=" and
// "refresh_token=", its width or up to the next "&", whichever is further.
std::vector<bool> secretBytes(std::string_view page) {
  std::vector<bool> on(page.size());
  const std::pair<std::string_view, std::size_t> secrets[] = {{"client_secret=", 36}, {"refresh_token=", 46}};
  for (const auto& [key, width] : secrets) {
    for (std::size_t at = page.find(key); at != kNone; at = page.find(key, at + 1)) {
      const std::size_t begin = at + key.size();
      const std::size_t amp = page.find('&', begin);
      const std::size_t end = std::min(page.size(), std::max(begin + width, amp == kNone ? page.size() : amp));
      for (std::size_t i = begin; i < end; ++i) on[i] = true;
    }
  }
  return on;
}

// A logged value: up to its first "&", "=" or secret byte, then the mask.
std::string shown(std::string_view page, const std::vector<bool>& secret, std::size_t at, std::size_t size) {
  if (at == kNone) return {};
  std::size_t n = 0;
  while (n < size && page[at + n] != '&' && page[at + n] != '=' && !secret[at + n]) ++n;
  std::string out(page.substr(at, n));
  if (n < size) out += logging::kMaskText;
  return out;
}

BodyIntake model(std::string_view page) {
  Model m;
  relay::TokenParams& p = m.in.params;
  m.fixed(page, "client_id", 36, p.clientId, &m.idAt);
  m.fixed(page, "client_secret", 36, p.clientSecret);
  m.fixed(page, "code", 30, p.code, &m.codeAt, true);
  m.grantType(page);
  m.fixed(page, "refresh_token", 46, p.refreshToken);
  if (!m.in.refused) {
    const std::vector<bool> secret = secretBytes(page);
    m.in.shown = {shown(page, secret, m.idAt, p.clientId.size()), p.clientSecret,
                  shown(page, secret, m.codeAt, p.code.size()),
                  shown(page, secret, m.grantAt, p.grantType.size()), p.refreshToken};
  }
  return std::move(m.in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page = fuzz::text(data, size);
  const BodyIntake got = relay::scanTokenBody(page);
  const BodyIntake want = model(page);
  FUZZ_CHECK(got.refused == want.refused);
  FUZZ_CHECK(got.notes.size() == want.notes.size());
  for (std::size_t i = 0; i < want.notes.size(); ++i) {
    FUZZ_CHECK(got.notes[i].level == want.notes[i].level);
    FUZZ_CHECK(got.notes[i].text == want.notes[i].text);
  }
  // On a refusal the parameters are not handed on, so only an accepted body's count.
  if (!want.refused) {
    FUZZ_CHECK(got.params == want.params);
    FUZZ_CHECK(got.shown == want.shown);
  }
  return 0;
}
