// The standard reason phrases of the status codes.
#pragma once

#include <string_view>

namespace http {

// The standard reason phrase of a status code, empty when it has none.
std::string_view statusText(int status);

}  // namespace http
