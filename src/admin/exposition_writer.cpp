/*
 * Builds the metrics text by appending to one string, out_. A caller writes a family's header
 * first and then its samples or histogram, since the sample methods add no header themselves. Help
 * texts and label values are escaped on the way in, while metric and label names go out as given.
 */
#include "admin/exposition_writer.hpp"

#include <charconv>
#include <cmath>

namespace admin {
namespace {

// Quotes are escaped only in label values, which stand between quotes; help text runs to the end
// of its line and keeps them.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // 2^53: every whole number below it is exact, and written without an exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // Whole numbers take this path, so 3.0 prints as "3" and negative zero as "0".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value));
    return std::string(buffer, end);
  }
  // Plain decimals from 1e-4 up to 1e21, as Prometheus's own clients write them.
  const auto scientific = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(scientific.ptr - buffer));
  std::string_view exponentText = text.substr(text.find('e') + 1);  // "+09", "-07"
  // std::from_chars accepts a minus sign but no plus, so "+09" would otherwise fail to parse and
  // leave the exponent at 0.
  if (exponentText.starts_with('+')) exponentText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  // 0.00025 is "2.5e-04" and goes on to print as "0.00025"; 0.00005 stays "5e-05". The text views
  // the buffer, so it is copied out before the next conversion overwrites it.
  if (exponent < -4 || exponent >= 21) return std::string(text);
  const auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, fixed.ptr);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ");
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// An extra label with an empty name counts as absent, and with no labels at all not even braces
// are written. The separator starts as the opening brace and turns into a comma after the first
// label.
void ExpositionWriter::labels(std::initializer_list<Label> labels, Label extra) {
  if (labels.size() == 0 && extra.name.empty()) return;
  char separator = '{';
  const auto one = [&](const Label& l) {
    out_ += separator;
    out_.append(l.name).append("=\"");
    appendEscaped(out_, l.value, true);
    out_ += '"';
    separator = ',';
  };
  for (const Label& l : labels) one(l);
  if (!extra.name.empty()) one(extra);
  out_ += '}';
}

void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  out_.append(name);
  this->labels(labels);
  out_.append(" ").append(formatValue(value)).append("\n");
}

// Integers keep every digit here, also above 2^53 where a double would round.
void ExpositionWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  out_.append(name);
  this->labels(labels);
  out_.append(" ").append(std::to_string(value)).append("\n");
}

// The stored buckets each hold their own count, but the format wants running totals: 2, 3, 1 is
// written as 2, 5, 6. The bucket past the last bound is "+Inf", and its total is reused for
// _count, so the two agree.
void ExpositionWriter::histogram(std::string_view name, std::initializer_list<Label> labels,
                                 const metrics::HistogramCounts& h) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    const std::string bound = i < metrics::kBucketBounds.size() ? formatValue(metrics::kBucketBounds[i]) : "+Inf";
    out_.append(bucket);
    this->labels(labels, {"le", bound});
    out_.append(" ").append(std::to_string(cumulative)).append("\n");
  }
  sample(std::string(name) + "_sum", labels, static_cast<double>(h.sumNanoseconds) / 1e9);
  sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace admin
