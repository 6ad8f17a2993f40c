#pragma once
// Gzip-compressed test data, made with zlib.

#include <string>
#include <string_view>

namespace ferrox::testing {

// One complete gzip member holding `data`.
std::string gzipCompress(std::string_view data);

}  // namespace ferrox::testing
