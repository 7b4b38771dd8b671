// Joining texts with one allocation. (g++ 12 at -O3 warns falsely about
// chains of std::string operator+, which the warnings-as-errors build rejects.)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace http {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace http
