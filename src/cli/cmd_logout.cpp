#include <cstdio>

#include "cli/commands.hpp"

namespace ferrox {

int cmdLogout() {
  std::fputs("logout: not implemented\n", stderr);
  return 1;
}

}  // namespace ferrox
