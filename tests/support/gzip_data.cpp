/*
 * Compresses the input with a single deflate call into a buffer sized beforehand, so no output
 * loop is needed.
 */
#include "support/gzip_data.hpp"

#include <zlib.h>

namespace ferrox::testing {

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  // 16 + MAX_WBITS asks for the gzip wrapper rather than zlib's.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Asked after deflateInit2 because the bound depends on the stream's settings; it lets Z_FINISH
  // complete in one call.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace ferrox::testing
