#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace http {
namespace beasthttp = boost::beast::http;

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

RequestParser::RequestParser(std::string targetMemory) : target_(std::move(targetMemory)) {
  target_.clear();
  header_limit(static_cast<std::uint32_t>(kHeadLimit));
  body_limit(boost::none);  // handlers set their own limit in readBody
  eager(false);             // stop at the end of the head; the body waits for a handler
}

void RequestParser::setSink(std::string* sink, std::uint64_t limit) {
  sink_ = sink;
  limit_ = limit;
  taken_ = 0;
  overLimit_ = false;
}

void RequestParser::on_request_impl(beasthttp::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, boost::beast::error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  versionMinor_ = static_cast<unsigned>(version % 10);
}

void RequestParser::on_field_impl(beasthttp::field name, boost::beast::string_view, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
  const std::string_view v(value.data(), value.size());
  switch (name) {
    case beasthttp::field::host:
      ++hostCount_;
      break;
    case beasthttp::field::expect:
      expectContinue_ = boost::beast::iequals(trimmed(v), "100-continue");
      break;
    case beasthttp::field::transfer_encoding:
      sawCoding_ = true;
      // Only a single "chunked" is understood; guessing at anything else would
      // misread where this request ends and the next begins.
      if (!boost::beast::iequals(trimmed(v), "chunked")) {
        unsupportedCoding_ = true;
        ec = beasthttp::error::bad_transfer_encoding;
      }
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
  if (versionMinor_ >= 1 && hostCount_ == 0) {
    reason_ = "missing required Host header";
    ec = beasthttp::error::bad_value;
  } else if (hostCount_ > 1) {
    reason_ = "too many Host headers";
    ec = beasthttp::error::bad_value;
  }
}

std::size_t RequestParser::take(boost::beast::string_view body, boost::beast::error_code& ec) {
  if (taken_ + body.size() > limit_) {
    overLimit_ = true;
    ec = beasthttp::error::body_limit;
    return 0;
  }
  taken_ += body.size();
  if (sink_) sink_->append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return take(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  return take(body, ec);
}

}  // namespace http
