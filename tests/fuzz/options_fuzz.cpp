// Feeds arbitrary argument lists (NUL-separated) to the option parser. Whatever it
// accepts must be accepted again, to the same values, when written back as "-name=value";
// the arguments it leaves over are the tail of the list. Its messages go to standard
// error, which scripts/fuzz closes (-close_fd_mask=2).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"

namespace {

struct Values {
  bool interactive = false;
  std::int64_t port = 0;
  std::string name;
  std::string server;
  std::optional<int> status;
  std::vector<std::string> rest;
};

// The options of `connect` and `login` together, with a default of each kind.
Values parse(const std::vector<std::string>& args) {
  ferrox::OptionSet set("fuzz");
  bool& interactive = set.addBool("interactive", false, "a bool");
  auto& port = set.addInt("port", 7, "an int");
  auto& name = set.addString("name", "", "a string");
  auto& server = set.addString("server", "https://default.example", "a string\nover two lines");
  Values v;
  v.status = set.parse(args);
  v.interactive = interactive;
  v.port = port;
  v.name = name;
  v.server = server;
  v.rest = set.rest();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!text.empty() && args.size() < 64) {
    auto nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }

  Values first = parse(args);
  if (first.status && *first.status != 0 && *first.status != 2) std::abort();
  if (first.status) return 0;

  // What is left over is the end of the list, and never starts with an option that
  // parsing skipped: either "-" alone, a word, or whatever followed "--".
  if (first.rest.size() > args.size()) std::abort();
  std::size_t consumed = args.size() - first.rest.size();
  for (std::size_t i = 0; i < first.rest.size(); ++i)
    if (first.rest[i] != args[consumed + i]) std::abort();

  std::vector<std::string> written = {
      "-interactive=" + std::string(first.interactive ? "true" : "false"),
      "--port=" + std::to_string(first.port),
      "-name=" + first.name,
      "--server",
      first.server,
      "--",
  };
  written.insert(written.end(), first.rest.begin(), first.rest.end());
  Values second = parse(written);
  if (second.status || second.interactive != first.interactive || second.port != first.port ||
      second.name != first.name || second.server != first.server || second.rest != first.rest) {
    std::abort();
  }
  return 0;
}
