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
  // Log lines carry text from the service and the local server (methods, paths, types);
  // none of it may reach the terminal as a control sequence. The line's own end stays.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string text = terminalSafe(message);

  std::lock_guard lock(logMutex);
  // A busy tunnel logs thousands of lines a second: the stamp is formatted once a second.
  static std::time_t stampedAt = -1;
  static char stamp[32];
  static std::size_t stampSize = 0;
  if (std::time_t now = std::time(nullptr); now != stampedAt) {
    std::tm local{};
    localtime_r(&now, &local);
    stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    stampedAt = now;
  }
  std::string line;
  line.reserve(stampSize + text.size() + 1);
  line.append(stamp, stampSize);
  line += text;
  line.push_back('\n');
  // Nowhere to report a failed write to standard error.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace ferrox
