// The threshold named by the log-level setting.
#include <algorithm>
#include <array>
#include <utility>

#include "logging/logger.hpp"

namespace logging {

std::optional<Level> ParseLevel(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 4> kWords{{
      {"debug", Level::debug}, {"info", Level::info}, {"warning", Level::warning}, {"error", Level::error}}};
  // Lower-casing beyond ASCII cannot produce any of the four words, so ASCII suffices.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [word, level] : kWords)
    if (lower == word) return level;
  return std::nullopt;
}

}  // namespace logging
