/*
 * Signs a user in through a web page. One POST obtains a code, the page carrying that code is
 * printed and opened, and a second endpoint is polled until it yields an API key or an error, or
 * time runs out. BrowserLogin runs these steps in order on the calling thread and hands the code
 * from one to the next. Failures come back as Result errors, but an opener that can't be started
 * doesn't stop the flow.
 */
#include "account/auth_browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <thread>

#include "account/service_answer.hpp"
#include "account/service_http.hpp"
#include "base/duration.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

extern char** environ;

namespace ferrox {

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned char because std::isalnum is undefined for the negative values
  // a plain char may hold.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      appendHexByte(out, c, /*upper=*/true);
    }
  }
  return out;
}

Result<std::string> initAuthCode(std::string_view serverURL) {
  auto request = makeServiceRequest("POST", std::string(serverURL) + "/api/auth/cli-init");
  if (!request) return request.error();
  request->setHeader("Content-Type", "application/json");
  request->bodyOnlyFor = 200;
  auto answer = serviceFetcher().send(*request);
  if (!answer) return answer.error();
  // The status is judged before the body, so a 500 reads as "server returned 500" whatever its
  // body says.
  if (answer->status != 200) return Error(serverReturned(answer->status));
  if (answer->bodyError) return *answer->bodyError;
  auto record = readAnswerRecord(answer->body);
  if (!record) return record.error();
  std::string code;
  if (auto read = json::readString(*record, "code", code); !read) return read.error();
  // An answer without a "code" field leaves the string empty and ends here too; a code of the
  // wrong type has already failed in the read above.
  if (code.empty()) return Error("server returned empty code");
  return code;
}

Result<std::string> pollForApproval(std::string_view serverURL, std::string_view code,
                                    BrowserLoginTiming timing) {
  using Clock = std::chrono::steady_clock;
  // The deadline is checked before each pause, not during a request, so the last poll may start up
  // to one pause after it. With the defaults of 2 s and 300 s there are at most 150 polls.
  const auto deadline = Clock::now() + timing.deadline;
  const std::string url = std::string(serverURL) + "/api/auth/cli-poll";
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(timing.pause);
    auto request = makeServiceRequest("POST", url);
    if (!request) return Error::wrap("poll request failed", request.error());
    request->setHeader("Content-Type", "application/x-www-form-urlencoded");
    request->body = "code=" + queryEscape(code);
    auto answer = serviceFetcher().send(*request);
    if (!answer) return Error::wrap("poll request failed", answer.error());

    // Only the body counts: a service may answer "pending" with any status. A body that
    // could not be read whole is as undecodable as a broken one.
    auto record = answerRecordOrEmpty(answer->body);
    std::string status = json::stringOrEmpty(record, "status");
    std::string apiKey = json::stringOrEmpty(record, "api_key");
    std::string error = json::stringOrEmpty(record, "error");
    // An error outranks the status: an answer that is both approved and carries an error is a
    // refusal.
    if (!error.empty()) return Error("auth failed: " + error);
    if (status == "approved" && !apiKey.empty()) return apiKey;
    // An approval without a usable key falls through to here and is reported as "unexpected
    // response: approved".
    if (status != "pending") return Error("unexpected response: " + status);
  }
  return Error("authorization timed out (waited " + durationText(timing.deadline) + ")");
}

void openBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The opener gets /dev/null for its standard streams, so it can't write into our terminal output
  // or take our input.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // no sockets or files of ours
#endif
  // The opener starts with no signals blocked, whatever this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  // The URL is passed as one argument with no shell between, so "&" or "?" in it needs no quoting.
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;  // the user still has the printed URL
  // Reap the opener whenever it ends, so it never lingers as a zombie.
  std::thread([pid] {
    // The thread may outlive this call, hence the pid captured by value. A wait interrupted by a
    // signal is taken up again.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<std::string> BrowserLogin(std::string_view serverURL, BrowserLoginTiming timing,
                                 std::ostream& out) {
  auto code = initAuthCode(serverURL);
  if (!code) return Error::wrap("failed to start auth flow", code.error());
  const std::string page = std::string(serverURL) + "/cli-auth?code=" + queryEscape(*code);
  // The address is flushed before the opener starts, since polling may then block for minutes.
  // Only this printed copy is redacted; the opener gets the full one.
  out << "Opening browser to authorize...\n"
      << "If the browser doesn't open, visit:\n  " << terminalSafe(redactedUrl(page)) << "\n\n"
      << std::flush;
  openBrowser(page);
  out << "Waiting for authorization (code: " << terminalSafe(std::string_view(*code).substr(0, 8))
      << "...)...\n"
      << std::flush;
  return pollForApproval(serverURL, *code, timing);
}

}  // namespace ferrox
