#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "base/quote.hpp"

namespace ferrox {

namespace {

std::mutex logMutex;

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  // Log lines carry text from the service and the local server (methods, paths, types);
  // none of it may reach the terminal as a control sequence. The line's own end stays.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line(stamp, n);
  line += terminalSafe(message);
  line.push_back('\n');

  std::lock_guard lock(logMutex);
  // Nowhere to report a failed write to standard error.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace ferrox
