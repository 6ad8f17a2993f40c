#include "cli/terminal_echo.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace ferrox {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// What the signal handler needs; written only while no handler is installed.
int savedFd = -1;
termios savedState;
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

void restoreAndReraise(int signal) {
  ::tcsetattr(savedFd, TCSANOW, &savedState);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
  // Blocked until this handler returns, then handled as it would have been without us.
  ::raise(signal);
}

}  // namespace

EchoOff::EchoOff(int fd) {
  termios state;
  if (!::isatty(fd) || ::tcgetattr(fd, &state) != 0) return;
  savedFd = fd;
  savedState = state;
  struct sigaction action {};
  action.sa_handler = restoreAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    ::sigaction(kSignals[i], &action, &previous[i]);

  state.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  state.c_lflag |= ICANON | ISIG;
  state.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &state) != 0) {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
      ::sigaction(kSignals[i], &previous[i], nullptr);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(savedFd, TCSANOW, &savedState);
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    ::sigaction(kSignals[i], &previous[i], nullptr);
}

}  // namespace ferrox
