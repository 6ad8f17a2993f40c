/*
 * Lays out a scratch directory with a home and a program directory, and runs ferrox against it.
 * The object keeps its state on disk, so a run and the test exchange settings and the opened URL
 * through files under dir_.
 */
#include "support/ferrox_home.hpp"

#include <filesystem>
#include <thread>

namespace ferrox::testing {

namespace fs = std::filesystem;

FerroxHome::FerroxHome() {
  fs::create_directories(dir_.path() / "home");
  fs::create_directories(dir_.path() / "bin");
}

std::string FerroxHome::home() const { return (dir_.path() / "home").string(); }

std::vector<std::string> FerroxHome::env(const std::vector<std::string>& extra) const {
  // The system directories stay on PATH because the fake opener itself needs mv.
  std::vector<std::string> env{"HOME=" + home(),
                               "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

FerroxOutcome FerroxHome::run(std::vector<std::string> args, std::string input,
                              std::vector<std::string> extraEnv) const {
  return runFerrox({.args = std::move(args), .env = env(extraEnv), .input = std::move(input)});
}

void FerroxHome::writeSettings(const std::string& content) {
  dir_.write("home/.ferrox/config.json", content);
}

std::string FerroxHome::settings() const { return dir_.read("home/.ferrox/config.json"); }

bool FerroxHome::hasSettings() const { return dir_.exists("home/.ferrox/config.json"); }

void FerroxHome::installFakeOpener() {
  // The script writes under a temporary name and renames it, so openedURL(), which waits for the
  // final name, cannot read half a URL. printf '%s' adds no newline to the argument.
  std::string tmp = (dir_.path() / "opened.tmp").string();
  std::string done = (dir_.path() / "opened").string();
  dir_.write("bin/xdg-open",
             "#!/bin/sh\nprintf '%s' \"$1\" > '" + tmp + "' && mv '" + tmp + "' '" + done + "'\n",
             fs::perms::owner_all);
}

std::string FerroxHome::openedURL() const {
  // A file left by an earlier opening ends the wait at once.
  for (int i = 0; i < 1000 && !dir_.exists("opened"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return dir_.read("opened");
}

}  // namespace ferrox::testing
