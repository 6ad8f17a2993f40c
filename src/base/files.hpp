#pragma once
// Plain file-descriptor helpers.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// Owns a file descriptor and closes it; -1 holds none (an open that failed).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over, for a caller that closes it itself and checks the close.
  int release();

 private:
  int fd_;
};

// The system's text for the error number `err`, starting lower-case.
std::string systemReason(int err);

// What `fd` holds, read to its end or until a read passes `limit` bytes (a result longer
// than `limit` means there is more). Fails with the system's reason.
Result<std::string> readUpTo(int fd, std::size_t limit);

// Writes all of `data` to `fd`, retrying after interruptions and short writes; false
// (with errno set) when a write fails.
bool writeAll(int fd, std::string_view data);

// The content of a small file that holds a secret: refused unless it is a regular file
// that only its owner may read or write (as ssh asks of a private key), and no longer
// than `maxSize`. The checks are made on the opened file, and a pipe is opened without
// waiting for a writer, then refused like a device.
Result<std::string> readPrivateFile(const std::string& path, std::size_t maxSize = 64 * 1024);

}  // namespace ferrox
