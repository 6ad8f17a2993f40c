/*
 * Points descriptor 2 at a temporary file while the function runs, then restores it and reads the
 * file back.
 */
#include "support/stderr_capture.hpp"

#include <unistd.h>

#include <cstdio>

namespace ferrox::testing {

std::string stderrDuring(const std::function<void()>& fn) {
  // Text buffered earlier must go to the real standard error, not into the file.
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  if (!file) return "<no temporary file>";
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  fn();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(file);
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);
  return out;
}

}  // namespace ferrox::testing
