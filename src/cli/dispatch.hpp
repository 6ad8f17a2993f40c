#pragma once
// The command table: picks the handler by the command word, or prints the usage text
// or the version line itself.

#include <string>
#include <vector>

namespace ferrox {

// Runs the command named by args[1] (args[0] is ignored) and returns the exit status.
int dispatch(const std::vector<std::string>& args);

// The usage text, as written to standard error.
std::string usageText();

}  // namespace ferrox
