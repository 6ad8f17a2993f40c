#pragma once
// Streaming gzip decoding for answer bodies, into a buffer with a size cap.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ferrox {

class GzipDecoder {
 public:
  enum class Status { Ok, Full, Corrupt };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the compressed stream, appending to `out`. Full means `out`
  // has reached `cap`: the rest is not wanted. Several gzip members in a row are read as
  // one stream; anything else after a member is corrupt data.
  Status feed(std::string_view input, std::string& out, std::size_t cap);

  // Whether the input so far ends at the end of a member (or there was no input at all,
  // which counts as an empty body).
  bool complete() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace ferrox
