// The token body intake: relay::scanTokenBody against a plain model of the
// fixed-width rules, notes and refusal included.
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

struct Model {
  BodyIntake in;
  bool stopped = false;

  void refuse(std::string text) {
    in.notes.push_back({Level::error, std::move(text)});
    in.refused = true;
    stopped = true;
  }

  // `width` bytes after the first "name=", or a refusal when the key is absent
  // (unless optional) or too few bytes follow it.
  void fixed(std::string_view page, const std::string& name, std::size_t width, std::string& into,
             bool optional = false) {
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
  }

  void grantType(std::string_view page) {
    if (stopped) return;
    const std::size_t at = page.find("grant_type=");
    if (at == std::string_view::npos) return refuse("No grant_type found");
    const std::size_t from = at + 11;
    const std::size_t amp = page.find('&', from);
    if (amp == std::string_view::npos) return refuse("No closing tag for grant_type found");
    in.params.grantType = std::string(page.substr(from, amp - from));
  }
};

BodyIntake model(std::string_view page) {
  Model m;
  m.fixed(page, "client_id", 36, m.in.params.clientId);
  m.fixed(page, "client_secret", 36, m.in.params.clientSecret);
  m.fixed(page, "code", 30, m.in.params.code, true);
  m.grantType(page);
  m.fixed(page, "refresh_token", 46, m.in.params.refreshToken);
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
  if (!want.refused) FUZZ_CHECK(got.params == want.params);
  return 0;
}
