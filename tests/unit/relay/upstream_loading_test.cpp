// libcurl opened at run time: what loading gives, and how exchanges fail when it
// cannot be loaded.
#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "relay/upstream/curl_library.hpp"
#include "relay/handlers.hpp"
#include "relay/token_handler.hpp"
#include "relay/upstream/upstream_client.hpp"
#include "token_fakes.hpp"

namespace relay {
namespace {

constexpr const char* kAbsent = "liboauth-relay-absent.so.4";
// The wording is that of the C library's loader on Linux in its untranslated form, so these
// expectations are tied to that platform.
const std::string kAbsentCause =
    std::string(kAbsent) + ": cannot open shared object file: No such file or directory";

TEST(CurlLibrary, LoadsTheLibcurlBuiltAgainst) {
  const CurlLoadResult loaded = loadCurlLibrary("libcurl.so.4");
  // The library is dereferenced next, so a failed load has to end the test here and show the
  // loader's text.
  ASSERT_TRUE(loaded.library) << loaded.error;
  const CurlLibrary& curl = *loaded.library;
  const curl_version_info_data* v = curl.version_info(CURLVERSION_NOW);
  // Compares the version loaded at run time with the one in the headers at compile time; a machine
  // where the two differ fails here.
  EXPECT_STREQ(v->version, LIBCURL_VERSION);
  EXPECT_TRUE(std::string_view(v->ssl_version).starts_with("OpenSSL/")) << v->ssl_version;
  EXPECT_STREQ(curl.easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "Couldn't resolve host name");
  // The variadic calls pass their arguments through as libcurl reads them.
  CURL* easy = curl.easy_init();
  ASSERT_NE(easy, nullptr);
  int marker = 0;
  // libcurl keeps this pointer without using it and hands it back through CURLINFO_PRIVATE.
  // Getting the same address back shows that a pointer survives both variadic calls.
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&marker)), CURLE_OK);
  void* back = nullptr;
  EXPECT_EQ(curl.easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  curl.easy_cleanup(easy);
}

TEST(CurlLibrary, FailuresCarryTheLoadersText) {
  struct Case {
    const char* soname;
    std::string cause;  // the whole text, or its end when `suffix`
    bool suffix;
  };
  // The loader puts the path of the library it opened before the missing symbol, and that path
  // varies between systems, so only the end of the second text is compared.
  const Case cases[] = {
      {kAbsent, kAbsentCause, false},
      // A library that loads but is not libcurl: the first entry point is missing.
      {"libc.so.6", ": undefined symbol: curl_global_init", true},
  };
  for (const Case& c : cases) {
    const CurlLoadResult loaded = loadCurlLibrary(c.soname);
    EXPECT_FALSE(loaded.library) << c.soname;
    if (c.suffix)
      EXPECT_TRUE(loaded.error.ends_with(c.cause)) << c.soname << ": " << loaded.error;
    else
      EXPECT_EQ(loaded.error, c.cause) << c.soname;
  }
}

// Runs one exchange to its end on the calling thread, which lets the concurrency test call it from
// several threads at once.
ExchangeResult exchangeWith(Upstream& client) {
  return test::runToEnd(client.postForm(std::string(kTokenURL), "a=b"));
}

TEST(UpstreamClientLoading, EveryExchangeFailsWithTheCause) {
  const auto client = upstreamClientLoading(kAbsent);
  // The second round checks that a later exchange still reports the cause after the first attempt
  // at loading has failed.
  for (int i = 0; i < 2; ++i) {
    const ExchangeResult r = exchangeWith(*client);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.hasResponse);
    EXPECT_EQ(r.failure, kAbsentCause);
  }
}

// The caller sees only a plain 502, while the loader's text goes to the log.
TEST(UpstreamClientLoading, TokenAnswersBadGatewayAndLogsTheCause) {
  const auto client = upstreamClientLoading(kAbsent);
  test::LogCapture log;
  test::FakeRequest request("client_id=id&client_secret=secret&code=abc&grant_type=authorization_code");
  http::ResponseWriter w;
  test::runToEnd(tokenHandlerWith(request, w, *client));
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "Bad Gateway\n");
  // The quotes around the URL appear with backslashes because they stand inside the quoted msg
  // value.
  const std::string entry = R"(level="error" msg="Post \")" + std::string(kTokenURL) + R"(\": )" +
                            kAbsentCause + "\"";
  const auto entries = log.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry;
}

// The first exchanges of several event loops race to load the library.
TEST(Concurrency, ExchangesRacingTheFirstLoadingAllGetItsCause) {
  const auto client = upstreamClientLoading(kAbsent);
  constexpr int kLoops = 4;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<ExchangeResult> results(kLoops);
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i)
    loops.emplace_back([&, i] { results[i] = exchangeWith(*client); });
  // Every thread must have finished before the results are read, and destroying a thread that is
  // still joinable would terminate the program.
  for (auto& t : loops) t.join();
  for (const ExchangeResult& r : results) {
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.failure, kAbsentCause);
  }
}

}  // namespace
}  // namespace relay
