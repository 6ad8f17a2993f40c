#pragma once
// The option parser every command uses: one or two dashes, "name=value", booleans,
// integers with base prefixes, "--" and "-" ending the options, and the option listing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrox {

class OptionSet {
 public:
  explicit OptionSet(std::string name);
  ~OptionSet();

  // Each declaration returns the option's value, valid for the set's lifetime and
  // filled in by parse().
  bool& addBool(std::string name, bool defaultValue, std::string description);
  std::int64_t& addInt(std::string name, std::int64_t defaultValue, std::string description);
  std::string& addString(std::string name, std::string defaultValue, std::string description);
  // Leaves a declared option out of the listing: for options beyond the command's
  // documented set, whose listing stays as it is.
  void unlisted(const std::string& name);

  // Parses the arguments that follow the command word. Returns nullopt when the command
  // should go on; otherwise the help listing or the failure message and listing have
  // been written to standard error, and the command must end with the returned status
  // (0 for -h/-help, 2 for a failure).
  std::optional<int> parse(const std::vector<std::string>& args);

  // A value that parsed but cannot be used: writes "invalid value for flag -NAME: WHY"
  // (the value is not repeated: it may be a secret) and the listing to standard error,
  // as a parsing failure does, and returns the status to end with (2).
  int refuse(const std::string& name, const std::string& why) const;

  // The arguments left over after parsing stopped.
  const std::vector<std::string>& rest() const;

  // "Usage of NAME:" and one entry per option, as written after a failure.
  std::string listing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrox
