#pragma once
// What a piece of code writes on standard error (file descriptor 2): the process-wide log
// writes there directly, not through a stream a test could pass in.

#include <functional>
#include <string>

namespace ferrox::testing {

// Runs `fn` with standard error going to a temporary file, and returns what it wrote.
std::string stderrDuring(const std::function<void()>& fn);

}  // namespace ferrox::testing
