#pragma once
// Command handlers. Each takes the arguments after the command word and returns the
// process exit status; only these handlers decide exit statuses.

#include <iostream>
#include <string>
#include <vector>

namespace ferrox {

int cmdLogin(const std::vector<std::string>& args);
int cmdLogout();
// Prints the settings and the tunnels to `out`, errors to standard error.
int cmdStatus(const std::vector<std::string>& args, std::ostream& out = std::cout);
int cmdConnect(const std::vector<std::string>& args);

}  // namespace ferrox
