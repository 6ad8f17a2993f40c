#pragma once
// Sign-in through the service's approval page: get a code, open the page in the browser,
// then ask the service every 2 s whether the user approved, for at most 5 minutes.

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// The program uses the defaults; tests pass shorter ones.
struct BrowserLoginTiming {
  std::chrono::milliseconds pause{2'000};       // before every poll
  std::chrono::milliseconds deadline{300'000};  // from the start of polling
};

// Prints the approval page and waiting lines to `out`, opens the page and polls until the
// service approves; returns the new API key.
Result<std::string> BrowserLogin(std::string_view serverURL, BrowserLoginTiming timing = {},
                                 std::ostream& out = std::cout);

// Asks the service for an authorization code.
Result<std::string> initAuthCode(std::string_view serverURL);

// Polls until the code is approved (the API key), refused, or the deadline passes.
Result<std::string> pollForApproval(std::string_view serverURL, std::string_view code,
                                    BrowserLoginTiming timing = {});

// Starts xdg-open on `url` without waiting for it; a failure to start it is ignored.
void openBrowser(const std::string& url);

// Query escaping: letters, digits and - _ . ~ stay, a space becomes "+", every other byte
// "%XX" in upper-case hex.
std::string queryEscape(std::string_view text);

}  // namespace ferrox
