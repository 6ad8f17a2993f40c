#include <cstdio>

#include "cli/commands.hpp"

namespace ferrox {

int cmdConnect(const std::vector<std::string>& /*args*/) {
  std::fputs("connect: not implemented\n", stderr);
  return 1;
}

}  // namespace ferrox
