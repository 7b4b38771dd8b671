#include "http/response_writer.hpp"

#include <algorithm>
#include <utility>

#include "text/ascii.hpp"

namespace http {

namespace {

// A body kept for the next reply up to this size; a larger one is let go.
constexpr std::size_t kKeptBodyCapacity = 16 * 1024;

}  // namespace

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ < fields_.size()) {
    fields_[size_].first.assign(name);
    fields_[size_].second.assign(value);
  } else {
    if (fields_.capacity() == 0) fields_.reserve(4);  // a reply's few headers, in one allocation
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++size_;
}

void Headers::remove(std::string_view name) {
  // Kept fields move forward by swapping, so the texts past size_ keep their memory.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (text::equalsIgnoringCase(fields_[i].first, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

const std::string* Headers::get(std::string_view name) const {
  for (const Field& f : all())
    if (text::equalsIgnoringCase(f.first, name)) return &f.second;
  return nullptr;
}

void ResponseWriter::clear() {
  headers_.clear();
  ignored_.clear();
  if (body_.capacity() > kKeptBodyCapacity) std::string().swap(body_);
  body_.clear();
  status_ = 200;
  started_ = false;
}

void ResponseWriter::writeHeader(int status) {
  if (started_) {
    if (diagnostic_) diagnostic_("http: superfluous response.WriteHeader call");
    return;
  }
  started_ = true;
  status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  if (!started_) writeHeader(200);
  body_.append(bytes);
}

}  // namespace http
