#pragma once
// The process-wide log: each line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole under a lock so
// lines of concurrent tasks never mix.

#include <functional>
#include <string_view>

namespace ferrox {

// Writes one log line; a newline is added unless the message already ends with one.
// Control characters in the message are written as visible escapes (terminalSafe).
void logLine(std::string_view message);

// Writes `record` as one line of its own, with no time stamp: a line for machines (a
// JSON object) whose writer has escaped every control character already.
void logRecord(std::string_view record);

// A busy tunnel logs a line per request. While lines are held, they wait in memory and
// go out together when flushLog() runs, so thousands of lines a second cost a few writes
// rather than one each. `scheduleFlush` is called, on the thread that logs, when the
// first line starts waiting; it must arrange a flushLog() call soon (a timer of the
// caller's event loop). Lines never wait in a quantity over 64 KiB: that many are written
// at once. Whatever `scheduleFlush` uses must outlive the matching releaseLogLines(), so
// one object is best made to own both calls and the timer.
void holdLogLines(std::function<void()> scheduleFlush);
// Writes the lines that wait.
void flushLog();
// Writes the lines that wait and goes back to writing each line at once.
void releaseLogLines();

}  // namespace ferrox
