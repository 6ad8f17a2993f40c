/*
 * Wraps POSIX calls on file descriptors and turns their failures into a false return or an Error
 * with the system's text. readPrivateFile combines the other pieces: a FileDescriptor owns the
 * opened file, so every early return closes it, fstat supplies the facts to check, and readUpTo
 * fetches the content. Refusals there go through fileError, which puts the path in front.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace ferrox {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the rest goes out on the next turn: 4 of 10 bytes taken leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  // With -1 stored, the destructor skips its close, so the new owner's descriptor is not closed
  // twice.
  fd_ = -1;
  return fd;
}

std::string systemReason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

Result<std::string> readUpTo(int fd, std::size_t limit) {
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(systemReason(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the result can pass `limit` by up to one buffer, and exactly
    // `limit` bytes lead to one more read.
    if (content.size() > limit) break;
  }
  return content;
}

namespace {

Error fileError(std::string_view path, std::string_view why) {
  return Error(std::string(path) + ": " + std::string(why));
}

}  // namespace

Result<std::string> readPrivateFile(const std::string& path, std::size_t maxSize) {
  // Opened first and checked through the descriptor, so the file checked is the file read
  // even if the name is pointed elsewhere meanwhile; without blocking, should it be a pipe.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return fileError(path, systemReason(errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fileError(path, systemReason(errno));
  if (!S_ISREG(st.st_mode)) return fileError(path, "not a regular file");
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 gives 0.
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fileError(
        path, std::string("mode ") + mode + " lets others read it; make it private with chmod 600");
  }
  auto content = readUpTo(file.get(), maxSize);
  if (!content) return fileError(path, content.error().text());
  // readUpTo stops past the limit without failing, so content cut short must be refused here.
  if (content->size() > maxSize)
    return fileError(path, "longer than " + std::to_string(maxSize) + " bytes");
  return content;
}

}  // namespace ferrox
