#pragma once
// `ferrox connect` started for an end-to-end test: a temporary HOME whose settings file
// holds an API key and a server URL, and a bounded wait for what it prints.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"

namespace ferrox::testing {

inline constexpr char kTestAPIKey[] = "fx_test_key_123";

class ConnectRun {
 public:
  // Writes {"api_key": apiKeyJson, "server_url": storedServer} and runs
  // `ferrox connect ARGS...` with HOME and `extraEnv` as its whole environment.
  // `apiKeyJson` is the key as it stands between the quotes of the JSON string.
  ConnectRun(const std::string& storedServer, std::vector<std::string> args,
             std::vector<std::string> extraEnv = {}, const std::string& apiKeyJson = kTestAPIKey);

  ChildProcess& process() { return *process_; }
  std::string out() const { return process_->out(); }
  std::string err() const { return process_->err(); }
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return process_->waitForOut(text, limit);
  }
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return process_->waitForErr(text, limit);
  }
  // Sends `sig` and returns the exit status (nullopt if it did not end within 10 s).
  std::optional<int> stopWith(int sig);

 private:
  ScratchDir home_;
  std::unique_ptr<ChildProcess> process_;
};

// Counts the occurrences of `what` in `text`.
int countOf(const std::string& text, const std::string& what);

}  // namespace ferrox::testing
