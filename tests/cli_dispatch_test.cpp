// Runs the real binary and checks what the command front end itself prints: the usage
// text, the version line, unknown commands and the option parser's messages.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "cli/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    home_ = dir_ / "home";
    fs::create_directory(home_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs ferrox with `args` in the temporary HOME, stdin from /dev/null; output goes to
  // files so a chatty child never blocks on a full pipe. Killed after 30 s.
  Outcome run(const std::vector<std::string>& args) {
    fs::path outPath = dir_ / "stdout", errPath = dir_ / "stderr";
    std::vector<std::string> argv{FERROX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string homeVar = "HOME=" + home_.string();

    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0), dup2(out, 1), dup2(err, 2);
      std::vector<char*> env{homeVar.data(), nullptr};
      execve(cargv[0], cargv.data(), env.data());
      _exit(127);
    }
    Outcome outcome;
    if (pid < 0) return outcome;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "ferrox did not end within 30 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    outcome.out = slurp(outPath);
    outcome.err = slurp(errPath);
    return outcome;
  }

  fs::path dir_, home_;
};

std::string expectedUsage() {
  std::string server(ferrox::defaultServerURL);
  return "ferrox " + std::string(ferrox::buildVersion) +
         " \xE2\x80\x94 Ferrox client\n\nUsage: ferrox <command> [options]\n\nCommands:\n"
         "  login       Authenticate with Ferrox\n  logout      Clear stored credentials\n"
         "  version     Show version information\n"
         "  status      Show login status and active tunnels\n"
         "  connect     Start a tunnel to expose a local port\n\nConnect options:\n"
         "  --port PORT     Local port to forward to (required)\n"
         "  --name SLUG     Request a specific subdomain\n"
         "  --server URL    Server URL (default: " +
         server +
         ")\n\nOptions:\n"
         "  --interactive   Use email/password instead of browser (login)\n"
         "  --server URL    Server URL (default: " +
         server + ")\n";
}

const char kConnectListing[] =
    "Usage of connect:\n  -name string\n    \trequest a specific subdomain\n"
    "  -port int\n    \tlocal port to forward to (required)\n"
    "  -server string\n    \tserver URL\n";

TEST_F(CliDispatchTest, UsageTextIsExact) { EXPECT_EQ(ferrox::usageText(), expectedUsage()); }

TEST_F(CliDispatchTest, NoCommandPrintsUsageAndFails) {
  Outcome o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, expectedUsage());
}

TEST_F(CliDispatchTest, HelpFormsPrintUsageToStandardError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"help"},
                                        {"-h"},
                                        {"--help"},
                                        {"help", "extra", "words"},
                                        {"--help", "--port"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err, expectedUsage()) << args[0];
  }
}

TEST_F(CliDispatchTest, VersionFormsPrintTheVersionLine) {
  std::string line = "ferrox " + std::string(ferrox::buildVersion) + " (" +
                     std::string(ferrox::buildCommit) + ") built " +
                     std::string(ferrox::buildDate) + "\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"version"}, {"-v"}, {"--version"}, {"version", "--anything"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_EQ(o.out, line) << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
}

TEST_F(CliDispatchTest, UnknownCommandsAreNamedThenUsage) {
  for (std::string word : {"", "-help", "--v", "Version", "LOGIN", "connect ", "bogus"}) {
    Outcome o = run({word, "--port", "3000"});
    EXPECT_EQ(o.status, 1) << ferrox::quoted(word);
    EXPECT_EQ(o.out, "") << word;
    EXPECT_EQ(o.err, "unknown command: " + word + "\n" + expectedUsage()) << word;
  }
}

TEST_F(CliDispatchTest, StatusHelpListsItsOptionsWithoutReadingSettings) {
  // A directory in place of the settings file would make any read fail.
  fs::create_directories(home_ / ".ferrox" / "config.json");
  std::string listing = "Usage of status:\n  -server string\n    \tserver URL (default \"" +
                        std::string(ferrox::defaultServerURL) + "\")\n";
  for (std::string form : {"-h", "--help", "-help", "--h"}) {
    Outcome o = run({"status", form});
    EXPECT_EQ(o.status, 0) << form;
    EXPECT_EQ(o.out, "") << form;
    EXPECT_EQ(o.err, listing) << form;
  }
}

TEST_F(CliDispatchTest, ConnectOptionErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"connect", "--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"connect", "--port"}, "flag needs an argument: -port"},
      {{"connect", "--port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"connect", "--bogus=1", "--port", "3000"}, "flag provided but not defined: -bogus"},
      {{"connect", "---port", "3000"}, "bad flag syntax: ---port"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_EQ(o.err, c.message + "\n" + kConnectListing);
  }
  // Nothing was written on the way out.
  EXPECT_FALSE(fs::exists(home_ / ".ferrox"));
}

}  // namespace
