#pragma once
// Basic authentication on the public URL (connect --basic-auth): a request without the
// user name and password is answered by ferrox itself with 401 and never reaches the
// local server; the credentials of one that has them belong to the tunnel and are taken
// out before it goes on.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace ferrox {

class BasicAuth {
 public:
  // "USER:PASS" as given on the command line or in a file (one line; a final line end is
  // not part of the password). The user name ends at the first colon; the password may
  // not be empty.
  static Result<BasicAuth> parse(std::string_view userColonPassword);

  // Whether `headers` carry these credentials ("Authorization: Basic ...", the scheme's
  // letter case ignored). The comparison takes the same time whatever the value.
  bool admits(const HeaderMap& headers) const;
  // Takes the Authorization entry out of `headers`.
  static void strip(HeaderMap& headers);

  // The answer to a request without them: 401, a Basic challenge and a short text.
  static constexpr int kStatus = 401;
  static HeaderMap challengeFields();
  static constexpr std::string_view kBody = "authentication required\n";

 private:
  explicit BasicAuth(std::string digest) : digest_(std::move(digest)) {}
  std::string digest_;  // SHA-256 of "user:password"
};

}  // namespace ferrox
