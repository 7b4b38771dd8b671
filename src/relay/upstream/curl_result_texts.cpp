/*
 * Turns a transfer's raw libcurl outcome (last status line, result code, error buffer) into the
 * status text, failure cause and failure kind that an exchange result carries.
 */
#include "relay/upstream/curl_result_texts.hpp"

#include <curl/curl.h>

#include "http/status_text.hpp"

namespace relay {

namespace {

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string statusTextFromLine(std::string_view line, int status) {
  line = trimLineEnd(line);
  const auto space = line.find(' ');
  const std::string_view version = line.substr(0, space);
  if (version.starts_with("HTTP/1") && space != std::string_view::npos) {
    // The code stays in front of the phrase: "HTTP/1.1 404 Not Here" gives "404 Not Here".
    std::string_view rest = line.substr(space + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return std::string(rest);
  }
  // An HTTP/1 line without a space also ends up here, having no phrase to keep.
  std::string text = std::to_string(status);
  text += ' ';
  text += http::statusText(status);
  return text;
}

std::string failureText(int code, std::string_view detail, std::string_view generic) {
  // Tested before the detail, so libcurl's own wording cannot replace the fixed one.
  if (code == CURLE_TOO_MANY_REDIRECTS) return std::string(kRedirectLimitFailure);
  if (!detail.empty()) return std::string(trimLineEnd(detail));
  return std::string(generic);
}

FailureKind failureKindOf(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only connecting has a libcurl time limit
    case CURLE_PROXY:
      return FailureKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return FailureKind::tls;
    default:
      // A body stopped for its size would land here as a write error; resultOf() sets tooLarge
      // itself and does not ask.
      return FailureKind::other;
  }
}

}  // namespace relay
