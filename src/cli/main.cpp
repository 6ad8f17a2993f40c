#include <string>
#include <vector>

#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
  return ferrox::dispatch(std::vector<std::string>(argv, argv + argc));
}
