#include "base/log.hpp"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "base/quote.hpp"

namespace ferrox {

namespace {

constexpr std::size_t kHeldLimit = 64 * 1024;

std::mutex logMutex;
std::function<void()> scheduleFlush;  // set while lines are held
std::string held;

// Nowhere to report a failed write to standard error.
void writeHeld() {
  if (held.empty()) return;
  (void)writeAll(STDERR_FILENO, held);
  held.clear();
  // A line can be as long as a request's path: its room is not kept for later lines.
  if (held.capacity() > 2 * kHeldLimit) std::string().swap(held);
}

// Appends `text` as one line, after the time stamp when `stamped`, to what is held, and
// writes it out unless lines are held; calls the scheduler outside the lock.
void append(bool stamped, std::string_view text) {
  std::function<void()> schedule;
  {
    std::lock_guard lock(logMutex);
    const bool first = held.empty();
    if (stamped) {
      // The stamp is formatted once a second, not for each of a busy second's lines.
      static std::time_t stampedAt = -1;
      static char stamp[32];
      static std::size_t stampSize = 0;
      if (std::time_t now = std::time(nullptr); now != stampedAt) {
        std::tm local{};
        localtime_r(&now, &local);
        stampSize = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
        stampedAt = now;
      }
      held.append(stamp, stampSize);
    }
    held += text;
    held.push_back('\n');
    if (!scheduleFlush || held.size() >= kHeldLimit) {
      writeHeld();
    } else if (first) {
      schedule = scheduleFlush;
    }
  }
  // Outside the lock, so that a scheduler which logs cannot deadlock.
  if (schedule) schedule();
}

}  // namespace

void logLine(std::string_view message) {
  // Log lines carry text from the service and the local server (methods, paths, types);
  // none of it may reach the terminal as a control sequence. The line's own end stays.
  if (message.ends_with('\n')) message.remove_suffix(1);
  append(true, terminalSafe(message));
}

void logRecord(std::string_view record) { append(false, record); }

void holdLogLines(std::function<void()> schedule) {
  std::lock_guard lock(logMutex);
  scheduleFlush = std::move(schedule);
}

void flushLog() {
  std::lock_guard lock(logMutex);
  writeHeld();
}

void releaseLogLines() {
  std::lock_guard lock(logMutex);
  writeHeld();
  scheduleFlush = nullptr;
}

}  // namespace ferrox
