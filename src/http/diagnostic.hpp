// The server's own diagnostic lines on standard error.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace http {

// Where the server sends its diagnostic lines; tests collect them instead.
using DiagnosticSink = std::function<void(std::string_view text)>;

// A diagnostic line of the server on standard error: local date and time, then the text.
void diagnostic(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in the given local time, the text, a line feed.
std::string diagnosticLine(const std::tm& local, std::string_view text);

}  // namespace http
