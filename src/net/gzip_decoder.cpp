/*
 * Inflates a gzip stream piece by piece, with zlib's state kept between calls. Each turn of the
 * loop in feed() grows the output by at most 64 KiB, lets zlib fill it and trims what stayed
 * unused, until the input is used up, the cap is reached or the data proves bad.
 */
#include "net/gzip_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace ferrox {

struct GzipDecoder::Stream {
  z_stream z{};
  bool sawInput = false;
  bool memberEnded = false;

  Stream() {
    // 16 + MAX_WBITS: gzip wrapper only, largest window.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Stream() { inflateEnd(&z); }
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {}
GzipDecoder::~GzipDecoder() = default;

GzipDecoder::Status GzipDecoder::feed(std::string_view input, std::string& out, std::size_t cap) {
  constexpr std::size_t kStep = 64 * 1024;
  auto& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  stream_->sawInput = stream_->sawInput || !input.empty();
  for (;;) {
    if (out.size() >= cap) return Status::Full;
    if (stream_->memberEnded) {
      if (z.avail_in == 0) return Status::Ok;
      // Reset only when more input follows, so that after the last member memberEnded stays true
      // for complete().
      inflateReset(&z);
      stream_->memberEnded = false;
    }
    const std::size_t old = out.size();
    // With 131,072 bytes out and a cap of 150,001, the step is 18,929 bytes, so the cap is never
    // overshot.
    const std::size_t room = std::min(cap - old, kStep);
    out.resize(old + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(old + room - z.avail_out);
    if (rc == Z_STREAM_END) {
      stream_->memberEnded = true;
    } else if (rc == Z_BUF_ERROR) {
      return Status::Ok;  // needs more input
    } else if (rc != Z_OK) {
      return Status::Corrupt;
    }
    // A full output step may mean zlib still holds decoded bytes, so the loop goes round again
    // even without input.
    if (!stream_->memberEnded && z.avail_in == 0 && z.avail_out != 0) return Status::Ok;
  }
}

bool GzipDecoder::complete() const { return !stream_->sawInput || stream_->memberEnded; }

}  // namespace ferrox
