/*
 * Runs the binary as a child process whose three standard streams are files in a scratch
 * directory. The parent polls for its end, kills it past the deadline, and reads the output files
 * only once the child is gone.
 */
#include "support/run_ferrox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/scratch_dir.hpp"

namespace ferrox::testing {

FerroxOutcome runFerrox(const FerroxRun& run) {
  // Files rather than pipes: a child that writes a lot never blocks on a full pipe.
  ScratchDir io;
  auto inPath = io.write("stdin", run.input);
  auto outPath = io.path() / "stdout", errPath = io.path() / "stderr";

  std::vector<std::string> argv{FERROX_BINARY};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  // These point into the strings of argv and env, which must not change until execve. They are
  // built before the fork, so the child only makes system calls.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env = run.env;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  FerroxOutcome outcome;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 127 is also the status when execve fails, so a run that could not start shows as 127.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  if (pid < 0) return outcome;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + run.timeout;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      outcome.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal has no exit status and keeps the -1.
  if (!outcome.timedOut && WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  outcome.out = io.read("stdout");
  outcome.err = io.read("stderr");
  return outcome;
}

}  // namespace ferrox::testing
