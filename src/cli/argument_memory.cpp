/*
 * Remembers the argument array and later overwrites secrets in it in place. Only the pointer is
 * kept, so the strings must stay alive and writable.
 */
#include "cli/argument_memory.hpp"

#include <cstring>

namespace ferrox {

namespace {

int keptCount = 0;
char** kept = nullptr;

}  // namespace

void keepArgumentMemory(int argc, char** argv) {
  keptCount = argc;
  kept = argv;
}

void hideArgument(std::string_view secret) {
  if (secret.empty()) return;
  // Starts at 1 to pass over the program name.
  for (int i = 1; i < keptCount; ++i) {
    char* arg = kept[i];
    const std::size_t size = std::strlen(arg);
    std::size_t from = 0;
    if (std::string_view(arg, size) == secret) {
      from = 0;
    } else if (arg[0] == '-' && size > secret.size() && arg[size - secret.size() - 1] == '=' &&
               std::string_view(arg + size - secret.size(), secret.size()) == secret) {
      // For "--key=abc" and "abc" this is 9 - 3 = 6, just after the "=".
      from = size - secret.size();
    } else {
      continue;
    }
    std::memset(arg + from, '*', size - from);
  }
}

}  // namespace ferrox
