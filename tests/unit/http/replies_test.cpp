// The error and redirect replies as a handler leaves them in its ResponseWriter.
#include "http/replies.hpp"
#include "http/status_text.hpp"
#include "support/fake_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

using test::FakeRequest;

// Runs redirectReply and errorReply on an in-memory ResponseWriter and reads back the status, the
// sent headers and the body. A missing header reads as "<absent>", so tables can expect absence
// like any other value. Tests that care about a late status give the writer a sink that collects
// its diagnostic lines. The last tests reuse one Headers object and one writer, since clearing
// them must leave nothing of the previous reply.
std::string headerOf(const http::ResponseWriter& w, std::string_view name) {
  const std::string* value = w.sentHeaders().get(name);
  return value ? *value : "<absent>";
}

struct RedirectCase {
  std::string method;
  std::string requestPath;
  std::string target;
  int status;
  // The value after resolving and byte escaping, so it can differ from both the target and the
  // link in the body.
  std::string location;
  // "<absent>" means that no Content-Type may be sent, which also lowers the expected header count
  // to one.
  std::string contentType;
  std::string body;
};

class RedirectReplyTest : public testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectReplyTest, WritesLocationContentTypeAndBody) {
  const RedirectCase& c = GetParam();
  FakeRequest r(c.method, c.requestPath);
  http::ResponseWriter w;
  http::redirectReply(r, w, c.target, c.status);
  EXPECT_TRUE(w.started());
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(headerOf(w, "Location"), c.location);
  EXPECT_EQ(headerOf(w, "Content-Type"), c.contentType);
  EXPECT_EQ(w.body(), c.body);
  // Counting the fields catches an extra header that the lookups by name would miss: Location
  // alone, or Location with Content-Type.
  EXPECT_EQ(w.sentHeaders().all().size(), c.contentType == "<absent>" ? 1u : 2u);
}

const std::string kHtml = "text/html; charset=utf-8";
// The same text that headerOf returns for a missing field and that the header count compares with;
// change them together.
const std::string kAbsent = "<absent>";

// GET gets the type and a link, HEAD the type without the link, and other methods neither. The "&"
// stays raw in Location but becomes "&amp;" in the HTML. The link text follows the status: "Found"
// for 302, "Moved Permanently" for 301.
INSTANTIATE_TEST_SUITE_P(
    PerMethod, RedirectReplyTest,
    testing::Values(
        RedirectCase{"GET", "/auth", "https://h.example/cb?a=1&b=2", 302, "https://h.example/cb?a=1&b=2",
                     kHtml, "<a href=\"https://h.example/cb?a=1&amp;b=2\">Found</a>.\n\n"},
        RedirectCase{"HEAD", "/auth", "https://h.example/cb?a=1&b=2", 302, "https://h.example/cb?a=1&b=2",
                     kHtml, ""},
        RedirectCase{"POST", "/auth", "https://h.example/cb?a=1&b=2", 302, "https://h.example/cb?a=1&b=2",
                     kAbsent, ""},
        RedirectCase{"DELETE", "/auth", "https://h.example/", 302, "https://h.example/", kAbsent, ""},
        // Methods compare exactly.
        RedirectCase{"get", "/auth", "https://h.example/", 302, "https://h.example/", kAbsent, ""},
        RedirectCase{"GET", "//auth", "/auth?x=1", 301, "/auth?x=1", kHtml,
                     "<a href=\"/auth?x=1\">Moved Permanently</a>.\n\n"}));

// Location and link start from the same resolved target but are escaped separately. For
// "a/./b/../c?x=<y>" under "/redirect", the path becomes "/a/c" and the query stays; Location then
// keeps "<y>", while the link has "&lt;y&gt;". Quotes become the numeric entities "&#34;" and
// "&#39;". In Location the byte 0xC3 becomes "%c3", with lower-case hex digits.
INSTANTIATE_TEST_SUITE_P(
    TargetBytes, RedirectReplyTest,
    testing::Values(
        // Relative targets are resolved before both the Location and the link.
        RedirectCase{"GET", "/redirect", "a/./b/../c?x=<y>", 302, "/a/c?x=<y>", kHtml,
                     "<a href=\"/a/c?x=&lt;y&gt;\">Found</a>.\n\n"},
        RedirectCase{"GET", "/redirect", "https://h.example/\"'&<>", 302, "https://h.example/\"'&<>", kHtml,
                     "<a href=\"https://h.example/&#34;&#39;&amp;&lt;&gt;\">Found</a>.\n\n"},
        // Longer than sixteen bytes: several entities in one block, one at a
        // block's last byte, one in a tail that is not a whole block.
        RedirectCase{"GET", "/redirect", "https://h.ex/?a&b<c>d'e\"f&g=1&h=2&i=3&j", 302,
                     "https://h.ex/?a&b<c>d'e\"f&g=1&h=2&i=3&j", kHtml,
                     "<a href=\"https://h.ex/?a&amp;b&lt;c&gt;d&#39;e&#34;f&amp;g=1&amp;h=2&amp;i=3&amp;j\">Found</a>."
                     "\n\n"},
        // Bytes from 0x80 up are escaped in the Location only; the link keeps them.
        RedirectCase{"GET", "/redirect", "https://h.example/caf\xc3\xa9?\xff", 302,
                     "https://h.example/caf%c3%a9?%ff", kHtml,
                     "<a href=\"https://h.example/caf\xc3\xa9?\xff\">Found</a>.\n\n"},
        // CR and LF reach the server, which writes them as spaces in every header
        // value; a NUL never reaches it raw.
        RedirectCase{"GET", "/redirect", "https://h.example/\r\nSet-Cookie: a\0b"s, 302,
                     "https://h.example/\r\nSet-Cookie: a%00b", kHtml,
                     "<a href=\"https://h.example/\r\nSet-Cookie: a\0b\">Found</a>.\n\n"s}));

// A Content-Type set by the caller wins even for GET, which would otherwise send the link, so no
// HTML goes out labelled as JSON. Location is still written and unrelated headers stay.
TEST(RedirectReply, ContentTypeSetBeforeKeepsItAndSendsNoBody) {
  for (const std::string method : {"GET", "HEAD", "POST"}) {
    FakeRequest r(method, "/auth");
    http::ResponseWriter w;
    w.header().set("Content-Type", "application/json");
    w.header().set("X-Kept", "1");
    http::redirectReply(r, w, "https://h.example/", 302);
    EXPECT_EQ(headerOf(w, "Content-Type"), "application/json") << method;
    EXPECT_EQ(headerOf(w, "X-Kept"), "1") << method;
    EXPECT_EQ(headerOf(w, "Location"), "https://h.example/") << method;
    EXPECT_EQ(w.body(), "") << method;
  }
}

// Collects what a writer reports. The sink holds a pointer to this object, so it must outlive the
// writer; the tests declare it first, which makes it the last of the two to be destroyed.
class Diagnostics {
 public:
  http::ResponseWriter::Diagnostic sink() {
    // The line is copied into a string because the view need not stay valid after the call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> lines;
};

TEST(ErrorReply, ReplacesContentTypeAndKeepsOtherHeaders) {
  Diagnostics d;
  http::ResponseWriter w(d.sink());
  w.header().set("Content-Type", "text/html");
  // Adding after setting leaves two Content-Type fields, so the test fails if errorReply replaces
  // just one of them.
  w.header().add("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  http::errorReply(w, "404 page not found", 404);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(headerOf(w, "Cache-Control"), "no-store");
  EXPECT_EQ(headerOf(w, "X-Content-Type-Options"), "nosniff");
  std::vector<std::string> contentTypes;
  // Walks the whole list because get returns a single value and would hide a leftover duplicate.
  for (const auto& [name, value] : w.sentHeaders().all())
    if (name == "Content-Type") contentTypes.push_back(value);
  EXPECT_EQ(contentTypes, std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_TRUE(d.lines.empty());
}

// The line feed is added whatever the message is, so an empty one gives a body of one byte.
TEST(ErrorReply, EmptyMessageStillEndsInLineFeed) {
  http::ResponseWriter w;
  http::errorReply(w, "", 500);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "\n");
}

// Once the body began, the status and headers are gone: the text is appended and
// the server reports the second status.
TEST(ErrorReply, AfterBodyBeganAppendsToIt) {
  Diagnostics d;
  http::ResponseWriter w(d.sink());
  w.header().set("Content-Type", "application/json");
  // Writing without a status first commits the reply to 200 and to the headers set so far. The 500
  // and the headers of errorReply come too late for that, but its text still lands in the body.
  w.write("{\"partial\":");
  http::errorReply(w, "Internal Server Error", 500);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"partial\":Internal Server Error\n");
  EXPECT_EQ(headerOf(w, "Content-Type"), "application/json");
  // Looks at the headers as sent, where a field set after the body began must not show up.
  EXPECT_EQ(headerOf(w, "X-Content-Type-Options"), kAbsent);
  EXPECT_EQ(d.lines.size(), 1u);
}

TEST(ErrorReply, AfterStatusSentKeepsThatStatus) {
  Diagnostics d;
  http::ResponseWriter w(d.sink());
  // A status alone already commits the reply, without any body. The later 400 is reported as one
  // diagnostic line, and the message still becomes the body.
  w.writeHeader(502);
  http::errorReply(w, "Bad Gateway", 400);
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(w.body(), "Bad Gateway\n");
  EXPECT_EQ(d.lines.size(), 1u);
}

// Codes without a phrase must give an empty text, both in gaps between known codes, such as 306
// and 419, and outside the three-digit range, such as -1 and 1000.
TEST(StatusText, StandardReasonPhrases) {
  const std::vector<std::pair<int, std::string>> table = {
      {100, "Continue"},           {200, "OK"},
      {204, "No Content"},         {301, "Moved Permanently"},
      {302, "Found"},              {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},          {418, "I'm a teapot"},
      {429, "Too Many Requests"},  {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"},   {511, "Network Authentication Required"},
      {0, ""}, {199, ""}, {299, ""}, {306, ""}, {419, ""}, {599, ""}, {-1, ""}, {1000, ""},
  };
  for (const auto& [status, text] : table) EXPECT_EQ(http::statusText(status), text) << status;
}

}  // namespace

namespace {

// Keeps the stored order and spelling of names, so the comparisons below also pin down where a
// field lands and how it is written.
std::vector<std::string> fieldsOf(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& [name, value] : h.all()) out.push_back(name + ": " + value);
  return out;
}

// The writer and its headers are reused from request to request on a
// connection: removing, clearing and refilling must never show an old text.
TEST(ResponseWriterReuse, RemovedAndClearedFieldsNeverComeBack) {
  http::Headers h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  // Removal ignores case and takes every match: "A: 1" and "a: 3" both go, and the others keep
  // their order.
  h.remove("A");
  EXPECT_EQ(fieldsOf(h), (std::vector<std::string>{"B: 2", "C: 4"}));
  // Setting drops "B: 2" and appends the new field with the new spelling, which is why "b: 5"
  // comes after "C: 4".
  h.set("b", "5");
  EXPECT_EQ(fieldsOf(h), (std::vector<std::string>{"C: 4", "b: 5"}));
  h.clear();
  EXPECT_TRUE(h.all().empty());
  EXPECT_EQ(h.get("C"), nullptr);
  // A field added after the clear must stand alone, with none of the four earlier texts showing
  // through.
  h.add("D", "6");
  EXPECT_EQ(fieldsOf(h), (std::vector<std::string>{"D: 6"}));
}

TEST(ResponseWriterReuse, ClearedWriterStartsAFreshReply) {
  Diagnostics d;
  http::ResponseWriter w(d.sink());
  w.header().set("Content-Type", "application/json");
  w.writeHeader(404);
  w.write(std::string(20000, 'x'));
  // Set after the status, so it is no part of the 404 reply; clear must drop it too, or it would
  // turn up in the next one.
  w.header().set("Ignored", "after the status");
  w.clear();
  EXPECT_FALSE(w.started());
  // 200 is what a writer reports before a status is written, so the 404 is forgotten.
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.body().empty());
  EXPECT_TRUE(w.sentHeaders().all().empty());
  w.header().set("X-Next", "1");
  // If clear left the writer started, this would count as a second status: 404 would stay and a
  // diagnostic line would appear.
  w.writeHeader(302);
  EXPECT_EQ(fieldsOf(w.sentHeaders()), std::vector<std::string>{"X-Next: 1"});
  EXPECT_TRUE(d.lines.empty()) << "the second reply's status is its first";
}

}  // namespace
