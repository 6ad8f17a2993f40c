// Install rules, the Debian package, the manual page and the bash completion, checked
// with the real tools; a test whose tool is missing is skipped.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

struct ShellResult {
  int status = -1;
  std::string output;
};

// Runs `command` under sh and collects its standard output.
ShellResult sh(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool haveTool(const std::string& name) {
  return sh("command -v " + q(name) + " >/dev/null 2>&1").status == 0;
}

#define REQUIRE_TOOLS(...)                                            \
  for (std::string tool : {__VA_ARGS__}) {                            \
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed"; \
  }

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ferrox-pkg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Every file and link under `root`, relative to it.
  static std::set<std::string> filesUnder(const fs::path& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
  }

  fs::path tmp_;
  const std::string source_ = FERROX_SOURCE_DIR;
  const std::string build_ = FERROX_BINARY_DIR;
};

TEST_F(PackagingTest, InstallPutsOnlyTheProgramItsManualAndCompletion) {
  REQUIRE_TOOLS("cmake");
  fs::path dest = tmp_ / "dest";
  auto install =
      sh("DESTDIR=" + q(dest.string()) + " cmake --install " + q(build_) + " --prefix /usr 2>&1");
  ASSERT_EQ(install.status, 0) << install.output;

  std::set<std::string> files = filesUnder(dest / "usr");
  std::set<std::string> expected = {"bin/ferrox", "share/bash-completion/completions/ferrox"};
  bool manGz = files.count("share/man/man1/ferrox.1.gz") > 0;
  expected.insert(manGz ? "share/man/man1/ferrox.1.gz" : "share/man/man1/ferrox.1");
  EXPECT_EQ(files, expected);

  auto version = sh(q((dest / "usr/bin/ferrox").string()) + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("ferrox ", 0), 0u) << version.output;
}

TEST_F(PackagingTest, DebianPackageInstallsARunnableProgram) {
  REQUIRE_TOOLS("cpack", "dpkg-deb", "dpkg-shlibdeps", "file");
  auto pack = sh("cd " + q(tmp_.string()) + " && cpack --config " +
                 q(build_ + "/CPackConfig.cmake") + " -B " + q(tmp_.string()) + " 2>&1");
  ASSERT_EQ(pack.status, 0) << pack.output;

  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(tmp_)) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path());
  }
  ASSERT_EQ(debs.size(), 1u) << pack.output;
  const std::string deb = debs[0].string();
  std::string arch = sh("dpkg --print-architecture").output;
  if (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(debs[0].filename().string().rfind("ferrox_", 0), 0u) << deb;
  EXPECT_TRUE(deb.ends_with("_" + arch + ".deb")) << deb;

  auto field = [&](const std::string& name) {
    return sh("dpkg-deb -f " + q(deb) + " " + name).output;
  };
  EXPECT_EQ(field("Package"), "ferrox\n");
  EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << field("Depends");
  // A short description and a long one under it.
  std::string description = field("Description");
  EXPECT_GT(std::count(description.begin(), description.end(), '\n'), 2) << description;

  fs::path root = tmp_ / "root";
  auto unpack = sh("dpkg-deb -x " + q(deb) + " " + q(root.string()) + " 2>&1");
  ASSERT_EQ(unpack.status, 0) << unpack.output;
  EXPECT_TRUE(fs::exists(root / "usr/share/bash-completion/completions/ferrox"));
  EXPECT_TRUE(fs::exists(root / "usr/share/man/man1/ferrox.1.gz") ||
              fs::exists(root / "usr/share/man/man1/ferrox.1"));
  auto version = sh(q((root / "usr/bin/ferrox").string()) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("ferrox ", 0), 0u) << version.output;
}

TEST_F(PackagingTest, ManualPageRendersWithoutWarnings) {
  REQUIRE_TOOLS("man");
  const std::string page = q(source_ + "/docs/ferrox.1");
  auto warnings = sh("MANWIDTH=80 man --warnings -l " + page + " 2>&1 >/dev/null");
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.output, "");

  // Every command and option of the usage text is described.
  auto text = sh("MANWIDTH=80 man -l " + page + " 2>/dev/null");
  ASSERT_EQ(text.status, 0);
  for (std::string word :
       {"login", "logout", "status", "connect", "version", "help", "--interactive", "--server",
        "--port", "--name", "--inspect", "--inspect-addr", "--basic-auth", "--basic-auth-file",
        "--local-https", "--local-ca", "--local-insecure", "--local-host", "--host-header",
        "--log-format", "HOME", "config.json",
        "EXIT STATUS"}) {
    EXPECT_NE(text.output.find(word), std::string::npos) << word;
  }
}

TEST_F(PackagingTest, BashCompletionOffersCommandsAndOptions) {
  REQUIRE_TOOLS("bash");
  struct Case {
    std::string words;  // the command line so far; the last word is being completed
    std::string offered;
  } cases[] = {
      {"ferrox ''", "login logout status connect version help"},
      {"ferrox lo", "login logout"},
      {"ferrox connect ''",
       "--port --name --server --inspect --inspect-addr --basic-auth --basic-auth-file "
       "--local-https --local-ca --local-insecure --local-host --host-header --log-format "
       "--help"},
      {"ferrox connect --port 3000 --s", "--server"},
      {"ferrox connect --port ''", ""},
      {"ferrox connect --inspect-addr ''", ""},
      {"ferrox connect --inspect-addr 127.0.0.1:0 --i", "--inspect --inspect-addr"},
      {"ferrox connect --log-format ''", "text json"},
      {"ferrox connect --host-header p", "public"},
      {"ferrox connect --basic-auth u:p --local-", "--local-https --local-ca --local-insecure "
                                                  "--local-host"},
      {"ferrox login --", "--interactive --server --help"},
      {"ferrox status ''", "--server --help"},
      {"ferrox logout ''", ""},
  };
  const std::string script = q(source_ + "/completions/ferrox.bash");
  for (const auto& c : cases) {
    auto out = sh("bash --norc --noprofile -c " +
                  q("source " + script + " && complete -p ferrox >/dev/null && COMP_WORDS=(" +
                    c.words + ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _ferrox && " +
                    "echo \"${COMPREPLY[*]}\""));
    EXPECT_EQ(out.status, 0) << c.words;
    EXPECT_EQ(out.output, c.offered + "\n") << c.words;
  }
}

}  // namespace
