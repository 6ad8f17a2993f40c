#include <cstdio>

#include "cli/commands.hpp"

namespace ferrox {

int cmdLogin(const std::vector<std::string>& /*args*/) {
  std::fputs("login: not implemented\n", stderr);
  return 1;
}

}  // namespace ferrox
