#pragma once
// The prompts of `ferrox login --interactive`.

#include <iostream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

// Prompts on `out` for the e-mail address and the password and reads them from `in` (one
// reader for both lines; echo off for the password when `inputFd` is a terminal), then
// signs in with them. Returns the new API key.
Result<std::string> promptAndLogin(std::string_view serverURL, std::istream& in = std::cin,
                                   std::ostream& out = std::cout, int inputFd = 0);

}  // namespace ferrox
