/*
 * Checks on a pseudo-terminal that EchoOff hides input while it lives, ignores a descriptor that
 * is not a terminal, and restores echo when SIGINT ends the process. The fixture opens a fresh
 * pair for each test and reads the echo flag back from the slave side.
 */
#include "cli/terminal_echo.hpp"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ferrox {
namespace {

// A pseudo-terminal pair with echo on.
class TerminalEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(echoOn());
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  // A failed tcgetattr also counts as echo off.
  bool echoOn() const {
    termios t;
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
  }

  int master_ = -1, slave_ = -1;
};

TEST_F(TerminalEchoTest, EchoIsOffWhileTheObjectLives) {
  {
    EchoOff hidden(slave_);
    EXPECT_TRUE(hidden.active());
    EXPECT_FALSE(echoOn());
  }
  EXPECT_TRUE(echoOn());
}

TEST_F(TerminalEchoTest, NotATerminalIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    EchoOff hidden(fds[0]);
    EXPECT_FALSE(hidden.active());
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(TerminalEchoTest, InterruptRestoresEchoAndStillEndsTheProcess) {
  // The signal has to kill a process, so a child takes it. Terminal settings belong to the device,
  // so the parent sees what the child left behind.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    EchoOff hidden(slave_);
    if (!hidden.active()) ::_exit(3);
    ::raise(SIGINT);
    ::_exit(4);  // not reached: the interrupt ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace ferrox
