#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace {

// What reading a head leaves: as the server reads one, put after put on the
// bytes not yet consumed, with `first` bytes there at the start and `piece`
// more arriving each time the parser wants more.
struct Outcome {
  std::string error;
  bool done = false;
  std::size_t consumed = 0;
  std::string method;
  std::string target;
  unsigned versionMinor = 0;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error '" << o.error << "' done " << o.done << " consumed " << o.consumed << " method '" << o.method
      << "' target '" << o.target << "' 1." << o.versionMinor << "}";
}

Outcome readHead(const std::string& bytes, std::size_t first, std::size_t piece, bool viaHead) {
  http::RequestParser parser;
  std::string buffer;  // arrived and not consumed
  std::size_t arrived = 0;
  Outcome out;
  boost::beast::error_code ec;
  while (true) {
    if (!buffer.empty()) {
      const std::size_t n = viaHead ? parser.putHead(boost::asio::buffer(buffer), ec)
                                    : parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, n);
      out.consumed += n;
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != boost::beast::http::error::need_more) break;
      if (!ec && n > 0) continue;
    }
    if (arrived == bytes.size()) break;
    const std::size_t more = std::min(arrived == 0 ? first : piece, bytes.size() - arrived);
    buffer.append(bytes, arrived, more);
    arrived += more;
  }
  out.error = ec ? ec.message() : "";
  out.done = parser.is_header_done();
  out.method = parser.method();
  out.target = out.done ? parser.target() : "";
  out.versionMinor = out.done ? parser.versionMinor() : 0;
  return out;
}

// The head reader takes long targets out of the parser's way; whatever it
// does must read every head exactly as the parser does on the bytes as sent.
TEST(RequestParserHead, ReadsEveryHeadAsTheParserDoes) {
  // Long enough for heads whose first part ends within the request line.
  const std::string longTarget =
      "/auth?client_id=3f1c2a9e-7b4d-4c1e-9a2f-5d6e7f8a9b0c&state=Xk29fQ7pL3&redirect_uri="
      "https%3A%2F%2Fcaller.example%2Foauth%2Fcallback%3Fmode%3Dfull%26lang%3Dfr";
  const std::string host = "Host: relay.example\r\nUser-Agent: test-client/1.0 (a browser-like agent)\r\n";
  const std::vector<std::string> heads = {
      "GET " + longTarget + " HTTP/1.1\r\n" + host + "\r\n",
      "POST " + longTarget + " HTTP/1.0\r\n" + host + "Content-Length: 3\r\n\r\nabc",
      "GET /healthcheck HTTP/1.1\r\n" + host + "\r\n",                 // short target
      "GET " + longTarget + "\xC3\xA9\xFF HTTP/1.1\r\n" + host + "\r\n",  // bytes from 0x80 are allowed
      "GET " + longTarget + "\x7F" + "x HTTP/1.1\r\n" + host + "\r\n",    // DEL ends the target
      "GET " + longTarget + "\tx HTTP/1.1\r\n" + host + "\r\n",
      "GET " + longTarget + "  HTTP/1.1\r\n" + host + "\r\n",
      "G(T " + longTarget + " HTTP/1.1\r\n" + host + "\r\n",  // not a method
      "\r\nGET " + longTarget + " HTTP/1.1\r\n" + host + "\r\n",
      " " + longTarget + " HTTP/1.1\r\n" + host + "\r\n",
      std::string(40, 'A') + " " + longTarget + " HTTP/1.1\r\n" + host + "\r\n",  // a long method
      "GET " + longTarget + " HTTP/2.0\r\n" + host + "\r\n",
      "GET " + longTarget + " HTTP/1.1\n" + host + "\r\n",
      "GET " + longTarget + " HTTX/1.1\r\n" + host + "\r\n",
      "GET " + longTarget + " HTTP/1.1\r\n" + "Bad Field: x\r\n" + host + "\r\n",
      "GET " + longTarget + " HTTP/1.1\r\nUser-Agent: x\r\n\r\n",  // no Host
      "GET " + longTarget + " HTTP/1.1\r\n" + host,                 // the head goes on
      "GET " + longTarget + " HTTP/1.1",
      "GET " + longTarget + " HTTP/1.1\r",
  };
  // The head as it first arrives is cut anywhere, in the target, in the
  // version, in the fields; the rest arrives whole or in small pieces.
  for (const std::string& head : heads) {
    for (std::size_t first = 1; first <= head.size(); ++first) {
      for (const std::size_t piece : {head.size(), std::size_t{7}}) {
        SCOPED_TRACE(testing::Message() << "first " << first << ", piece " << piece << ": " << head);
        const Outcome expected = readHead(head, first, piece, false);
        ASSERT_EQ(readHead(head, first, piece, true), expected);
      }
    }
  }
}

// Near the head limit, the line read whole or with its target taken out,
// and the head arriving whole or in two parts.
TEST(RequestParserHead, ReadsHeadsNearTheLimitAsTheParserDoes) {
  const std::string line = "GET /" + std::string(3000, 't') + " HTTP/1.1\r\nHost: relay.example\r\nX-Fill: ";
  for (const std::size_t size : {http::kHeadLimit - 1, http::kHeadLimit, http::kHeadLimit + 1, http::kHeadLimit + 3030,
                                 http::kHeadLimit + 3100}) {
    const std::string head = line + std::string(size - line.size() - 4, 'f') + "\r\n\r\n";
    for (const std::size_t first : {head.size(), std::size_t{4000}}) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", first " << first);
      const Outcome expected = readHead(head, first, head.size(), false);
      EXPECT_EQ(readHead(head, first, head.size(), true), expected);
    }
  }
}

// A target past the limit on its own.
TEST(RequestParserHead, RefusesATargetPastTheLimitAsTheParserDoes) {
  const std::string head = "GET /" + std::string(http::kHeadLimit + 10, 't') + " HTTP/1.1\r\nHost: relay.example\r\n\r\n";
  const Outcome expected = readHead(head, head.size(), head.size(), false);
  EXPECT_EQ(expected.error, "header limit exceeded");
  EXPECT_EQ(readHead(head, head.size(), head.size(), true), expected);
}

TEST(RequestParserHead, KeepsTheTargetOfALiftedLine) {
  const std::string target = "/auth?client_id=3f1c2a9e-7b4d&state=Xk29&redirect_uri=https%3A%2F%2Fcaller.example";
  const std::string head = "GET " + target + " HTTP/1.0\r\nUser-Agent: test-client/1.0 (a browser-like agent)\r\n\r\n";
  const Outcome o = readHead(head, head.size(), head.size(), true);
  EXPECT_EQ(o, (Outcome{"", true, head.size(), "GET", target, 0}));
}

}  // namespace
