// Whether a redirect target is a relative reference, and its resolution against
// the request path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The resolved form of a relative target: made absolute-path against the
// directory of `requestPath`, its path cleaned. Nothing when the target is used
// as it is (it names a scheme or a host, or does not read as a reference).
std::optional<std::string> rewrittenRedirectTarget(std::string_view requestPath, std::string_view target);

// Step 1 of the redirect reply alone, for tests and fuzzing: the target as it
// goes into Location before the byte escaping.
std::string resolveRedirectTarget(std::string_view requestPath, std::string_view target);

}  // namespace http
