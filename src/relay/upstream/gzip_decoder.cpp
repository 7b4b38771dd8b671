#include "relay/upstream/gzip_decoder.hpp"

#include <zlib.h>

namespace relay {

struct GzipDecoder::State {
  z_stream z{};
  bool open = false;
};

GzipDecoder::GzipDecoder(std::size_t limit) : state_(std::make_unique<State>()), limit_(limit) {
  // 16 + 15: a gzip header and the largest window.
  state_->open = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->open) inflateEnd(&state_->z);
}

GzipDecoder::Status GzipDecoder::feed(std::string_view input, std::string& out) {
  if (!state_->open) return Status::corrupt;
  z_stream& z = state_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  while (z.avail_in > 0 && !finished_) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Status::corrupt;
    const std::size_t n = sizeof chunk - z.avail_out;
    if (out.size() + n > limit_) return Status::tooLarge;
    out.append(chunk, n);
    if (rc == Z_STREAM_END) finished_ = true;
    if (rc == Z_BUF_ERROR && n == 0) break;
  }
  return Status::ok;
}

}  // namespace relay
