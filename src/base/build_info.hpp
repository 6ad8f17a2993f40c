#pragma once
// Values fixed when the program is built (see cmake/BuildInfo.cmake).

#include <string_view>

namespace ferrox {

extern const std::string_view buildVersion;
extern const std::string_view buildCommit;
extern const std::string_view buildDate;

// The built-in server base URL: scheme and host, no trailing slash.
inline constexpr std::string_view defaultServerURL = FERROX_DEFAULT_SERVER_URL;

}  // namespace ferrox
