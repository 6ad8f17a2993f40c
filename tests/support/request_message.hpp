#pragma once
// Tunnel request messages for the tests of the local hop.

#include <string>

#include "protocol/messages.hpp"

namespace ferrox::testing {

// A request message with ID "req-1"; `body` is the raw body, carried in Base64 as the
// service sends it (empty for none).
RequestMessage requestMessage(std::string method, std::string path, HeaderMap headers = {},
                              std::string body = "");

}  // namespace ferrox::testing
