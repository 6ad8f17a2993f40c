#pragma once
// Runs the real ferrox binary for end-to-end tests: a chosen environment (nothing is
// inherited), standard input from a given text, outputs collected, a bounded wait.

#include <chrono>
#include <string>
#include <vector>

namespace ferrox::testing {

struct FerroxRun {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::string input;              // standard input
  std::chrono::seconds timeout{60};
};

struct FerroxOutcome {
  int status = -1;  // exit status; -1 when killed or not started
  bool timedOut = false;
  std::string out, err;
};

// Starts FERROX_BINARY, waits at most `timeout` (then kills it), and returns what it wrote.
FerroxOutcome runFerrox(const FerroxRun& run);

}  // namespace ferrox::testing
