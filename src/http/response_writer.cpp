#include "http/response_writer.hpp"

#include <algorithm>

#include "http/ascii.hpp"

namespace http {

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalsIgnoringCase(f.first, name)) return &f.second;
  return nullptr;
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
