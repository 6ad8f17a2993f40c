#pragma once
// The settings file, ~/.ferrox/config.json: the API key, the server it belongs to and a
// default local port. Commands load it once and save it back whole.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrox {

struct Config {
  std::string APIKey;     // "api_key"; logged in exactly when not empty
  std::string ServerURL;  // "server_url"; the server the key came from
  std::int64_t Port = 0;  // "port"; written by hand, shown by status

  friend bool operator==(const Config&, const Config&) = default;
};

// $HOME/.ferrox, cleaned; fails with "$HOME is not defined" when HOME is unset or empty.
Result<std::string> ConfigDir();
// $HOME/.ferrox/config.json.
Result<std::string> ConfigPath();

// A missing file or one that is not valid settings gives empty settings; other read
// failures are errors such as "open PATH: permission denied". Never creates anything.
Result<Config> LoadConfig();

// Replaces the file as a whole: a crash or a failed write leaves the old file as it was.
// Creates the directory (0700) and a new file (0600); an existing file keeps its mode.
Result<void> SaveConfig(const Config& config);

// Fails as SaveConfig would when the settings file, or the file its links lead to, is
// something a save must not replace: a device, a pipe or a socket. Checked before a
// sign-in, so that no key is made at the service only to be lost.
Result<void> CheckSaveTarget();

// The settings that `text` holds; text that is not valid settings, for any reason, gives
// empty settings.
Config decodeConfig(std::string_view text);

// The file's exact content for `config`: two-space indented, empty fields left out,
// no final newline, "{}" when every field is empty.
std::string encodeConfig(const Config& config);

// Joins path elements with "/" and cleans the result lexically ("//", ".", "..").
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace ferrox
