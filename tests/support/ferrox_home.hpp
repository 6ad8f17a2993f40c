#pragma once
// A temporary home directory for end-to-end runs of ferrox, with its settings file and a
// directory of fake programs placed first on PATH.

#include <string>
#include <vector>

#include "support/run_ferrox.hpp"
#include "support/scratch_dir.hpp"

namespace ferrox::testing {

class FerroxHome {
 public:
  FerroxHome();

  std::string home() const;  // the HOME directory
  // Whole environment for a run: HOME, PATH (fake programs first), and `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  // Runs ferrox in this home.
  FerroxOutcome run(std::vector<std::string> args, std::string input = "",
                    std::vector<std::string> extraEnv = {}) const;

  // ~/.ferrox/config.json, written as given / read back ("" when missing).
  void writeSettings(const std::string& content);
  std::string settings() const;
  bool hasSettings() const;

  // A fake xdg-open that writes its argument to a file; openedURL() waits up to 10 s for it.
  void installFakeOpener();
  std::string openedURL() const;

  ScratchDir& dir() { return dir_; }

 private:
  ScratchDir dir_;
};

}  // namespace ferrox::testing
