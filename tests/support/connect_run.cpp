/*
 * Writes a settings file into a temporary home, then launches the binary there in the background.
 * The file comes first because the program may read it at once. process_ is declared after home_,
 * so it is destroyed, and the program stopped, while home_ still exists.
 */
#include "support/connect_run.hpp"

namespace ferrox::testing {

ConnectRun::ConnectRun(const std::string& storedServer, std::vector<std::string> args,
                       std::vector<std::string> extraEnv, const std::string& apiKeyJson) {
  home_.write(".ferrox/config.json", std::string("{\n  \"api_key\": \"") + apiKeyJson +
                                         "\",\n  \"server_url\": \"" + storedServer + "\"\n}");
  std::vector<std::string> env{"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  args.insert(args.begin(), "connect");
  process_ = std::make_unique<ChildProcess>(FERROX_BINARY, std::move(args), std::move(env));
}

std::optional<int> ConnectRun::stopWith(int sig) {
  process_->signal(sig);
  return process_->wait(std::chrono::seconds(10));
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  // Steps over the whole match, so "aa" counts once in "aaa"; `what` must not be empty.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

}  // namespace ferrox::testing
