#pragma once
// Durations as messages show them.

#include <chrono>
#include <string>

namespace ferrox {

enum class DurationForm {
  // Hours, minutes and seconds with a fraction, or milliseconds below a second: "5m0s",
  // "1h2m5.25s", "1.5s", "300ms". The reconnect delay and the sign-in deadline.
  Compact,
  // Whole seconds, else milliseconds, the unit set apart: "30 s", "1500 ms". The service
  // calls' time limits.
  Spaced,
};

std::string durationText(std::chrono::milliseconds duration,
                         DurationForm form = DurationForm::Compact);

}  // namespace ferrox
