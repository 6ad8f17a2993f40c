#include "cli/dispatch.hpp"

#include <cstdio>

namespace ferrox {

std::string usageText() { return "ferrox: usage not written yet\n"; }

int dispatch(const std::vector<std::string>& args) {
  std::fputs(usageText().c_str(), stderr);
  return 1;
}

}  // namespace ferrox
