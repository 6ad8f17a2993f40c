/*
 * Passes the raw arguments to keepArgumentMemory, then runs dispatch on copies.
 */
#include <string>
#include <vector>

#include "cli/argument_memory.hpp"
#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
  ferrox::keepArgumentMemory(argc, argv);
  return ferrox::dispatch(std::vector<std::string>(argv, argv + argc));
}
