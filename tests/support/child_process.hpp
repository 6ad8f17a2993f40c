#pragma once
// A program started in the background for end-to-end tests (the stand-in service,
// `ferrox connect`): the environment is given whole, standard input is empty, and
// standard output and error go to files that the test can watch while it runs.
// The destructor stops the program if it still runs.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch_dir.hpp"

namespace ferrox::testing {

class ChildProcess {
 public:
  ChildProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env);
  ~ChildProcess();  // SIGTERM, then SIGKILL after 5 s; always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) holds `text`, at most `limit`; false when
  // the limit passed or the program ended without writing it.
  bool waitForOut(std::string_view text, std::chrono::milliseconds limit);
  bool waitForErr(std::string_view text, std::chrono::milliseconds limit);

  void signal(int sig);
  // The exit status once the program has ended, waiting at most `limit`; nullopt when it
  // still runs. -1 when it was ended by a signal.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  bool waitFor(const char* name, std::string_view text, std::chrono::milliseconds limit);
  bool reap(bool block);

  ScratchDir io_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace ferrox::testing
