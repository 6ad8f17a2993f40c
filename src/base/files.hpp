#pragma once
// Plain file-descriptor helpers.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// Writes all of `data` to `fd`, retrying after interruptions and short writes; false
// (with errno set) when a write fails.
bool writeAll(int fd, std::string_view data);

// The content of a small file that holds a secret: refused unless it is a regular file
// that only its owner may read or write (as ssh asks of a private key), and no longer
// than `maxSize`. The checks are made on the opened file, and a pipe is opened without
// waiting for a writer, then refused like a device.
Result<std::string> readPrivateFile(const std::string& path, std::size_t maxSize = 64 * 1024);

}  // namespace ferrox
