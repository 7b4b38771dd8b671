// Query values and the query-component encoding.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "text/query_values.hpp"

namespace http {

using QueryValues = text::QueryValues;

// Cuts at "&" and ";", skips empty pieces, splits each at its first "=", decodes
// "+" and %XX; a piece holding any other "%" is dropped whole. The values borrow
// from `query` (see text/query_values.hpp) and must not outlive its text.
QueryValues parseQuery(std::string_view query);
// Values read from a temporary string would point into freed text.
template <class S>
  requires std::same_as<S, std::string>
QueryValues parseQuery(S&& temporary) = delete;

// The first value of `key`, or empty text when the key is absent; a view that is
// valid as long as `values`.
std::string_view firstValue(const QueryValues& values, std::string_view key);

// Letters, digits and "-._~" unchanged, space as "+", every other byte as %XX
// (upper-case hexadecimal). Appends to `out`.
void appendQueryEscaped(std::string& out, std::string_view value);
std::string queryEscape(std::string_view value);

}  // namespace http
