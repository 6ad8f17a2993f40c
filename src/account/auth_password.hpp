#pragma once
// Sign-in with e-mail and password: trade them for a login token, then have the service
// create a new API key with that token. The token is used once and never kept.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// The new API key, named "CLI (interactive)" at the service.
Result<std::string> InteractiveLogin(std::string_view serverURL, std::string_view email,
                                     std::string_view password);

// The login token for the e-mail address and password.
Result<std::string> apiLogin(std::string_view serverURL, std::string_view email,
                             std::string_view password);

// A new API key, created with the login token.
Result<std::string> createAPIKey(std::string_view serverURL, std::string_view token);

}  // namespace ferrox
