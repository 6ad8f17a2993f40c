#include <cstdio>

#include "cli/commands.hpp"

namespace ferrox {

int cmdStatus(const std::vector<std::string>& /*args*/) {
  std::fputs("status: not implemented\n", stderr);
  return 1;
}

}  // namespace ferrox
