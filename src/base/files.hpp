#pragma once
// Plain file-descriptor helpers.

#include <string_view>

namespace ferrox {

// Writes all of `data` to `fd`, retrying after interruptions and short writes; false
// (with errno set) when a write fails.
bool writeAll(int fd, std::string_view data);

}  // namespace ferrox
