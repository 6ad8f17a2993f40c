#pragma once
// Hides what is typed at a terminal, for the password prompt.

namespace ferrox {

// Switches the terminal's echo off for as long as the object lives. When SIGINT, SIGTERM
// or SIGQUIT arrive meanwhile, the terminal is restored before the signal takes its
// course, so Ctrl-C never leaves the shell without echo. Does nothing when `fd` is not a
// terminal. One at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether echo was switched off (and will be switched back on).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace ferrox
