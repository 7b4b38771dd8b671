// Writes the Prometheus text format: one HELP and TYPE line per family, then
// its samples, label values and help texts escaped as the format requires.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "metrics/snapshot.hpp"

namespace admin {

struct Label {
  std::string_view name;
  std::string_view value;
};

class ExpositionWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // The cumulative buckets (le="..."), then _sum in seconds and _count.
  void histogram(std::string_view name, std::initializer_list<Label> labels, const metrics::HistogramCounts& h);

  std::string take() { return std::move(out_); }

 private:
  void labels(std::initializer_list<Label> labels, Label extra = {});
  std::string out_;
};

// A sample value as the format writes it: whole numbers without a fraction or
// exponent, others in the shortest form that reads back the same, "+Inf", "NaN".
std::string formatValue(double value);

}  // namespace admin
