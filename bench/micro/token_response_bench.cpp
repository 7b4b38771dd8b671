// Reading the upstream token reply and writing the record handed back on /token.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "relay/token_response.hpp"

namespace {

// A reply of the size and shape the upstream gives: eight members, opaque tokens.
constexpr std::string_view kUpstreamReply =
    R"({"access_token":"Q7bZ2mX9pL4kR8vN1cT6yH3wJ5eF0aGdS2uI9oP4lK7jM1nB3vC6xZ8qW5eR2tY0",)"
    R"("token_type":"Bearer","expires_in":12600,)"
    R"("refresh_token":"aB3cD5eF7gH9iJ1kL3mN5oP7qR9sT1uV3wX5yZ7aB9cD1eF3gH5iJ7kL9mN1oP3q",)"
    R"("scope":"/v4/metering_data/consumption_load_curve.GET /v4/customers/contact_data.GET",)"
    R"("refresh_token_issued_at":"1734773229000","issued_at":"1734773229000",)"
    R"("usage_points_id":"12345678901234,98765432109876"})";

// The same members with keys in other letter cases and members the record skips.
constexpr std::string_view kMixedCaseReply =
    R"({"Access_Token":"Q7bZ2mX9pL4kR8vN1cT6yH3wJ5eF0aGdS2uI9oP4lK7jM1nB3vC6xZ8qW5eR2tY0",)"
    R"("TOKEN_TYPE":"Bearer","Expires_In":12600,"extra":{"nested":[1,2,3,{"a":null}]},)"
    R"("Refresh_Token":"aB3cD5eF7gH9iJ1kL3mN5oP7qR9sT1uV3wX5yZ7aB9cD1eF3gH5iJ7kL9mN1oP3q",)"
    R"("scope":"/v4/metering_data/consumption_load_curve.GET \u00e9\ud83d\ude00",)"
    R"("refresh_token_issued_at":"1734773229000","issued_at":"1734773229000",)"
    R"("usage_points_id":"12345678901234,98765432109876"})";

// The sample is decoded once before timing starts, so a reply that fails early cannot pass for a
// fast decode. The record checked here is separate from the ones made in the loop.
void BM_DecodeTokenResponse(benchmark::State& state, std::string_view body) {
  relay::TokenResponse check;
  // Comparing two members as well as the failure code matters for the mixed-case sample: its keys
  // are "Expires_In" and "TOKEN_TYPE", so the check passes only if keys match regardless of letter
  // case.
  if (relay::decodeTokenResponse(body, check).failure != relay::TokenDecodeResult::Failure::none ||
      check.ExpiresIn != 12600 || check.TokenType != "Bearer") {
    state.SkipWithError("the sample reply does not decode to its record");
    return;
  }
  for (auto _ : state) {
    // A fresh record each time keeps string storage from an earlier decode from being reused, so
    // its construction and destruction are part of the measured time.
    relay::TokenResponse record;
    relay::TokenDecodeResult result = relay::decodeTokenResponse(body, record);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(record);
  }
  // The rate counts the whole body, including the nested "extra" member that the mixed-case sample
  // carries and the record skips.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeTokenResponse, upstream_reply, kUpstreamReply);
BENCHMARK_CAPTURE(BM_DecodeTokenResponse, mixed_case_and_skipped, kMixedCaseReply);

// The record comes from decoding the upstream sample once, outside the loop, so only the encoding
// is timed, on members of realistic length.
void BM_EncodeTokenResponse(benchmark::State& state) {
  relay::TokenResponse record;
  if (relay::decodeTokenResponse(kUpstreamReply, record).failure != relay::TokenDecodeResult::Failure::none) {
    state.SkipWithError("the sample reply does not decode");
    return;
  }
  for (auto _ : state) {
    std::string json = relay::encodeTokenResponse(record);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeTokenResponse);

}  // namespace
