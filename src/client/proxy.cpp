/*
 * Answers every URL with an empty string, meaning a direct connection.
 */
#include "client/proxy.hpp"

namespace ferrox {

std::string proxyForURL(std::string_view) { return ""; }

}  // namespace ferrox
