#pragma once
// Blocking socket writes for the test servers and proxies.

#include <string_view>

namespace ferrox::testing {

// Writes all of `data` to the connected socket `fd`; false once the peer is gone.
// Never raises SIGPIPE.
bool sendAll(int fd, std::string_view data);

}  // namespace ferrox::testing
