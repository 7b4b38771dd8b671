// Rendering of one entry as a line: the plain key=value line and the coloured
// terminal line, in the default or the configured layout, or a JSON object.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace logging::detail {

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::chrono::nanoseconds sinceStart;  // since the logger was created, for the seconds counter
  std::string_view message;
  std::span<const TextRange> ownText;  // the ranges of the message that are the relay's own text
  const Fields* fields;                // null when the entry carries none
  std::span<const FieldView> fieldViews;  // or these, in ascending order of name
};

// Calls `f(name, value)` for each field of the entry, in ascending order of name.
template <class F>
void forEachField(const Entry& entry, F&& f) {
  if (entry.fields != nullptr)
    for (const auto& [name, value] : *entry.fields) f(std::string_view(name), std::string_view(value));
  for (const FieldView& field : entry.fieldViews) f(field.name, field.value);
}

struct LineStyle {
  Layout layout;
  bool coloured;
};

// Appends the entry's whole line, line feed included.
void appendLine(std::string& out, const LineStyle& style, const Entry& entry);

// The level's text in the plain line: "fatal", "error", "warning", "info", "debug".
std::string_view levelText(Level level);

// Appends the entry's JSON object and a line feed (json_line.cpp).
void appendJsonLine(std::string& out, const Entry& entry);

}  // namespace logging::detail
