// Query values and the query-component encoding: what every /auth and /redirect
// request runs once per request (parsing) and once per composed value (encoding).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "http/query.hpp"

namespace {

// Of the three values here only redirect_uri carries percent escapes, so parsing has to decode
// %3A%2F%2F to "://" there, while client_id and state decode to themselves.
constexpr std::string_view kAuthQuery =
    "client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&state=Xk29fQ7pL3"
    "&redirect_uri=https%3A%2F%2Fcaller.example%2Foauth%2Fcallback";
constexpr std::string_view kRedirectQuery =
    "code=Zx81QpL0mN3vB6cD9eF2gH4j&state=Xk29fQ7pL3-https%3A%2F%2Fcaller.example%2Foauth%2Fcallback"
    "&usage_point_id=12345678901234";
constexpr std::string_view kTokenQuery =
    "client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&client_secret=4e5d6c7b-8a9f-0e1d-2c3b-4a5f6e7d8c9b"
    "&code=Zx81QpL0mN3vB6cD9eF2gH4j&grant_type=authorization_code";

// Each iteration builds and destroys its own QueryValues, so the time covers releasing the result
// as well as parsing.
void BM_ParseQuery(benchmark::State& state, std::string_view query) {
  for (auto _ : state) {
    http::QueryValues values = http::parseQuery(query);
    // The result is otherwise unused; without this the compiler could drop work it can prove has
    // no effect.
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
BENCHMARK_CAPTURE(BM_ParseQuery, auth, kAuthQuery);
BENCHMARK_CAPTURE(BM_ParseQuery, redirect, kRedirectQuery);
BENCHMARK_CAPTURE(BM_ParseQuery, token, kTokenQuery);

// The three values /auth encodes, appended to one reused buffer as the handler does.
void BM_AppendQueryEscaped(benchmark::State& state, std::string_view value) {
  std::string out;
  // The longest sample has 48 bytes and an escaped byte takes three, so at most 144 are written
  // and the buffer has no need to grow inside the timed loop.
  out.reserve(512);
  for (auto _ : state) {
    // The encoder appends, so without clearing, the text would grow with every iteration.
    out.clear();
    http::appendQueryEscaped(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(BM_AppendQueryEscaped, unreserved, std::string_view("3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c"));
BENCHMARK_CAPTURE(BM_AppendQueryEscaped, url, std::string_view("https://oauth-relay.example/redirect"));
BENCHMARK_CAPTURE(BM_AppendQueryEscaped, state_and_origin,
                  std::string_view("Xk29fQ7pL3-https://caller.example/oauth/callback"));
// None of these 17 bytes is a letter, a digit or one of "-._~", so no byte can be copied as it
// stands.
BENCHMARK_CAPTURE(BM_AppendQueryEscaped, all_escaped, std::string_view("\x80\x81\x82 &=/?%#\xff\xfe\xfd<>\"'"));

}  // namespace
