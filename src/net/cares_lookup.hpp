#pragma once
// Name lookups by c-ares instead of the C library, for the self-contained executable: a
// static glibc's getaddrinfo loads the name service modules that the machine's
// /etc/nsswitch.conf lists, built for the machine's own C library, into a program that
// carries another. c-ares reads /etc/hosts and asks the DNS servers of /etc/resolv.conf
// itself.

#include <string>

#include "base/error.hpp"
#include "net/lookup.hpp"

namespace ferrox {

// host:port's addresses, in the order of RFC 6724 as getaddrinfo gives them; blocks the
// calling thread until the answer or the resolver's own time limits.
Result<Endpoints> caresResolve(const std::string& host, const std::string& port);

}  // namespace ferrox
