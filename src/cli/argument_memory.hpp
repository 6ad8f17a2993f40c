#pragma once
// The process's own argument strings, which every user of the machine sees through ps and
// /proc/PID/cmdline. main() hands them over, so that a command given a secret on the
// command line can overwrite it there once it has been read.

#include <string_view>

namespace ferrox {

void keepArgumentMemory(int argc, char** argv);

// Overwrites `secret` with asterisks in every argument that is it, or that is an option
// ending in "=" and it. Nothing happens before keepArgumentMemory, as in tests.
void hideArgument(std::string_view secret);

}  // namespace ferrox
