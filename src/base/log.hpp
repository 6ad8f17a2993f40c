#pragma once
// The process-wide log: each line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole under a lock so
// lines of concurrent tasks never mix.

#include <string_view>

namespace ferrox {

// Writes one log line; a newline is added unless the message already ends with one.
// Control characters in the message are written as visible escapes (terminalSafe).
void logLine(std::string_view message);

}  // namespace ferrox
