/*
 * Reads single settings from the process environment, with the caller's default standing in for an
 * unset variable.
 */
#include <cstdlib>

#include "logging/logger.hpp"
#include "settings/integer_text.hpp"
#include "settings/settings.hpp"

namespace settings {

std::string LookupEnvOrString(const std::string& key, const std::string& defaultVal) {
  // getenv tells an unset variable (null) from one set to the empty text.
  const char* value = std::getenv(key.c_str());
  return value ? std::string(value) : defaultVal;
}

std::int64_t LookupEnvOrInt(const std::string& key, std::int64_t defaultVal) {
  const char* value = std::getenv(key.c_str());
  if (!value) return defaultVal;
  // A variable set to the empty text does not count as unset: parseDecimal finds no digit in it,
  // so the fatal entry follows.
  const IntParse parsed = parseDecimal(value);
  if (parsed.error != IntError::none) {
    const std::string text = decimalErrorText(value, parsed.error);
    logging::logger().fatalf("LookupEnvOrInt[%s]: %v", key, logging::Error{text});
  }
  return parsed.value;
}

}  // namespace settings
