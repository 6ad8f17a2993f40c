/*
 * Forks and executes a program with both output streams sent to files, then polls those files and
 * the exit status from the parent. Status checks go through reap(), which stores the decoded
 * result in status_ once; after that no signal is sent and no waitpid is made, since the kernel
 * may give the pid to another process. waitFor() and wait() are sleep loops around reap(false), so
 * no pipe or reader thread is needed.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace ferrox::testing {

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::vector<std::string> env) {
  // The files must exist before the fork, because the child opens them without O_CREAT.
  io_.write("stdout", "");
  io_.write("stderr", "");
  auto outPath = io_.path() / "stdout", errPath = io_.path() / "stderr";
  args.insert(args.begin(), std::move(program));
  // Built before the fork so that the child allocates nothing: another thread could hold the heap
  // lock at that moment. The pointers borrow the buffers of `args` and `env`.
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_APPEND);
    int err = ::open(errPath.c_str(), O_WRONLY | O_APPEND);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string ChildProcess::out() const { return io_.read("stdout"); }
std::string ChildProcess::err() const { return io_.read("stderr"); }

bool ChildProcess::waitForOut(std::string_view text, std::chrono::milliseconds limit) {
  return waitFor("stdout", text, limit);
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds limit) {
  return waitFor("stderr", text, limit);
}

bool ChildProcess::waitFor(const char* name, std::string_view text,
                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reaped before the read, so that text written just before the exit is still found.
    bool ended = reap(false);
    if (io_.read(name).find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_;
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int wstatus = 0;
  if (::waitpid(pid_, &wstatus, block ? 0 : WNOHANG) != pid_) return false;
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return true;
}

}  // namespace ferrox::testing
