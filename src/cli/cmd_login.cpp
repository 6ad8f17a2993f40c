/*
 * Logs a user in and stores the resulting key. cmdLogin parses its options, stops if a key is
 * already saved, checks that saving can work, then gets a key from the browser or from
 * promptAndLogin and writes it with the server's address. A failure at any step returns its status
 * before the settings are changed.
 */
#include "cli/cmd_login.hpp"

#include <unistd.h>

#include <iostream>

#include "base/build_info.hpp"
#include "base/quote.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "cli/terminal_echo.hpp"
#include "account/auth_browser.hpp"
#include "account/auth_password.hpp"
#include "account/config.hpp"

namespace ferrox {

namespace {

// One line without the white space around it; at the end of the input, what was there.
std::string readTrimmedLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  const char* space = " \t\r\n\v\f";
  auto first = line.find_first_not_of(space);
  // Covers an empty line, a blank one and input that has ended; promptAndLogin then refuses the
  // empty value.
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(space) - first + 1);
}

}  // namespace

Result<std::string> promptAndLogin(std::string_view serverURL, std::istream& in, std::ostream& out,
                                   int inputFd) {
  // Flushed because the prompt has no newline and must show before the read waits.
  out << "Email: " << std::flush;
  std::string email = readTrimmedLine(in);
  out << "Password: " << std::flush;
  std::string password;
  {
    // The block limits `hidden` to the password read, so it is gone before the login starts.
    EchoOff hidden(inputFd);
    password = readTrimmedLine(in);
    // The typed newline was not echoed; end the prompt line ourselves.
    if (hidden.active()) out << "\n" << std::flush;
  }
  // Refused here, before any login attempt is made.
  if (email.empty() || password.empty()) return Error("email and password are required");
  return InteractiveLogin(serverURL, email, password);
}

int cmdLogin(const std::vector<std::string>& args) {
  OptionSet set("login");
  // These references are bound to the set's values before parsing, so they are meaningful only
  // once parse has run.
  bool& interactive =
      set.addBool("interactive", false, "use email/password login instead of browser");
  std::string& server = set.addString("server", "", "server URL");
  if (auto status = set.parse(args)) return *status;

  // Settings that cannot be read count as none; a successful login replaces them.
  Config config;
  if (auto loaded = LoadConfig()) config = std::move(*loaded);
  // Checked before any prompt or browser login, so a saved key is never replaced without a logout.
  if (!config.APIKey.empty()) {
    std::cout << "Already logged in. Run 'ferrox logout' first to re-authenticate.\n";
    return 0;
  }

  // Done ahead of the login, so that an unusable target is reported before the user goes through
  // it and gets a key that cannot be kept.
  if (auto savable = CheckSaveTarget(); !savable) {
    std::cerr << "Failed to save credentials: " << terminalSafe(savable.error().text()) << "\n";
    return 1;
  }

  // The option wins over the saved address, and the built-in default is used when both are empty.
  std::string serverURL = !server.empty()             ? server
                          : !config.ServerURL.empty() ? config.ServerURL
                                                      : std::string(defaultServerURL);
  auto key = interactive ? promptAndLogin(serverURL) : BrowserLogin(serverURL);
  if (!key) {
    std::cerr << "Login failed: " << terminalSafe(key.error().text()) << "\n";
    return 1;
  }
  // Only these two fields change; whatever else was loaded is saved back as it was.
  config.APIKey = std::move(*key);
  config.ServerURL = serverURL;
  if (auto saved = SaveConfig(config); !saved) {
    std::cerr << "Failed to save credentials: " << terminalSafe(saved.error().text()) << "\n";
    return 1;
  }
  std::cout << "Login successful! Credentials saved.\n";
  return 0;
}

}  // namespace ferrox
