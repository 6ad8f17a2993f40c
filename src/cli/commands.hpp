#pragma once
// Command handlers. Each takes the arguments after the command word and returns the
// process exit status; only these handlers decide exit statuses.

#include <string>
#include <vector>

namespace ferrox {

int cmdLogin(const std::vector<std::string>& args);
int cmdLogout();
int cmdStatus(const std::vector<std::string>& args);
int cmdConnect(const std::vector<std::string>& args);

}  // namespace ferrox
