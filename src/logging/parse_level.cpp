// The threshold named by the log-level setting.
#include <array>
#include <utility>

#include "logging/logger.hpp"
#include "text/ascii.hpp"

namespace logging {

std::optional<Level> parseLevel(std::string_view setting) {
  static constexpr std::array<std::pair<std::string_view, Level>, 4> kWords{{
      {"debug", Level::debug}, {"info", Level::info}, {"warning", Level::warning}, {"error", Level::error}}};
  // Lower-casing beyond ASCII cannot produce any of the four words, so ASCII suffices.
  for (const auto& [word, level] : kWords)
    if (text::equalsIgnoringCase(setting, word)) return level;
  return std::nullopt;
}

}  // namespace logging
