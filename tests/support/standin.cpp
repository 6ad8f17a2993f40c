/*
 * Starts the service as a child process and learns from its printed lines where it listens. The
 * constructor waits for the last of them, then parses the whole output by prefix; any failure
 * leaves ready_ false.
 */
#include "support/standin.hpp"

#include <cstdlib>
#include <sstream>

namespace ferrox::testing {

std::string standinBinary() { return FERROX_STANDIN; }

Standin::Standin(std::vector<std::string> args) {
  // Port 0 lets the system choose, so tests can run side by side.
  args.insert(args.begin(), {"--api-listen", "127.0.0.1:0", "--public-listen", "127.0.0.1:0"});
  process_ = std::make_unique<ChildProcess>(standinBinary(), std::move(args),
                                            std::vector<std::string>{"PATH=/usr/bin:/bin"});
  // The "public" line comes last, whole, once both listeners are bound.
  if (!process_->waitForOut("public http", std::chrono::seconds(20))) return;
  // The awaited text can arrive before the port that follows it, so short waits go on until the
  // output ends with a full line.
  for (int tries = 0; tries < 100 && !process_->out().ends_with("\n"); ++tries)
    process_->waitForOut("\n\n", std::chrono::milliseconds(10));
  std::istringstream lines(process_->out());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("certificate ", 0) == 0) trustFile_ = line.substr(12);
    if (line.rfind("api ", 0) == 0) api_ = line.substr(4);
    for (std::string_view prefix : {"public http://localhost:", "public https://localhost:"})
      if (line.starts_with(prefix)) publicPort_ = std::atoi(line.c_str() + prefix.size());
  }
  ready_ = !api_.empty() && publicPort_ > 0;
}

std::vector<std::string> ferroxEnv(const std::string& home) {
  return {"HOME=" + home, "PATH=/nonexistent"};
}

}  // namespace ferrox::testing
