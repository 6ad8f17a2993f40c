#include "account/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "protocol/json.hpp"

namespace ferrox {
namespace {

constexpr const char* kDirName = ".ferrox";
constexpr const char* kFileName = "config.json";
// Real settings are a few hundred bytes; reading stops past this, so a config.json that
// points at an endless file (/dev/zero) cannot exhaust memory. Such a file is not valid
// settings.
constexpr std::size_t kMaxFileSize = 1 << 20;

// "<op> <path>: <reason>", the reason as the system states it, starting lower-case.
Error osError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + systemReason(err));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string dirName(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

Error notRegular(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) + ": not a regular file");
}

// A pipe or a socket would hold a read (or an open) until someone writes to it.
bool mayBlock(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

// `missing` tells a file that does not exist from one that cannot be read.
Result<std::string> readWholeFile(const std::string& path, bool& missing) {
  missing = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && mayBlock(st.st_mode)) return notRegular("open", path);
  // Without blocking, also should the file have been replaced by a pipe since.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  missing = fd.get() < 0 && errno == ENOENT;
  if (fd.get() < 0) return osError("open", path, errno);
  if (::fstat(fd.get(), &st) == 0 && mayBlock(st.st_mode)) return notRegular("open", path);
  auto content = readUpTo(fd.get(), kMaxFileSize);
  if (!content) return Error("read " + path + ": " + content.error().text());
  return content;
}

// Creates `path` and its missing parents with mode 0700; an existing directory is left
// as it is.
Result<void> makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, err);
  }
  return {};
}

// `path` with its folder part resolved as the system resolves it: links followed and ".."
// taken against the real folder. A relative link text is relative to that real folder,
// so joining it to the path's own text would name the wrong file.
// Failures name `shown`, the settings path the user knows.
Result<std::string> inRealFolder(const std::string& path, const std::string& shown) {
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return osError("open", shown, errno);
  std::string out = real.get();
  if (out != "/") out += '/';
  return out + base;
}

// The file a save must replace: `path` itself, or where its chain of symbolic links
// ends, so that the links stay in place. Its folder comes back resolved.
Result<std::string> saveTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return inRealFolder(target, path);
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(target.c_str(), buf.data(), buf.size());
    if (n < 0) return osError("readlink", target, errno);
    std::string link(buf.data(), static_cast<std::size_t>(n));
    if (link.starts_with('/')) {
      target = std::move(link);
      continue;
    }
    auto here = inRealFolder(target, path);
    if (!here) return here.error();
    target = here->substr(0, here->find_last_of('/') + 1) + link;
  }
  return osError("open", path, ELOOP);
}

// Writes `content` to a new file beside `target`, then renames it over `target`, so the
// file is at every moment either the old or the new content.
Result<void> replaceFile(const std::string& path, const std::string& target,
                         std::string_view content) {
  struct stat old;
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return osError("open", path, EISDIR);
  // A device, pipe or socket is never replaced by a file holding the key (with, say,
  // /dev/null's mode 0666).
  if (existed && !S_ISREG(old.st_mode)) return notRegular("open", path);

  std::string temp = dirName(target) + "/.config.json.XXXXXX";
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path, errno);

  auto fail = [&](std::string_view op, int err) -> Result<void> {
    ::unlink(temp.c_str());
    return osError(op, path, err);
  };
  // mkstemp gives 0600; an existing file's mode and owner carry over.
  if (existed) {
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Only root may give a file away; anyone else keeps their own ownership.
      (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
  }
  if (!writeAll(fd.get(), content)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);

  // Make the rename itself durable; a failure here loses nothing already written.
  FileDescriptor dir(::open(dirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

Result<std::string> ConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return joinPath(home, kDirName);
}

Result<std::string> ConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return dir.error();
  return joinPath(*dir, kFileName);
}

Config decodeConfig(std::string_view text) {
  if (text.size() > kMaxFileSize) return {};
  auto doc = json::parse(text);
  if (!doc) return {};
  if (doc->kind == json::Kind::Null) return {};
  if (doc->kind != json::Kind::Object) return {};
  Config config;
  if (!json::readString(*doc, "api_key", config.APIKey)) return {};
  if (!json::readString(*doc, "server_url", config.ServerURL)) return {};
  if (!json::readInt64(*doc, "port", config.Port)) return {};
  return config;
}

std::string encodeConfig(const Config& config) {
  std::vector<std::string> members;
  if (!config.APIKey.empty()) {
    std::string m = "\"api_key\": ";
    json::appendString(m, config.APIKey);
    members.push_back(std::move(m));
  }
  if (!config.ServerURL.empty()) {
    std::string m = "\"server_url\": ";
    json::appendString(m, config.ServerURL);
    members.push_back(std::move(m));
  }
  if (config.Port != 0) members.push_back("\"port\": " + std::to_string(config.Port));
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  " + members[i];
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<Config> LoadConfig() {
  auto path = ConfigPath();
  if (!path) return path.error();
  bool missing = false;
  auto content = readWholeFile(*path, missing);
  if (!content) {
    if (missing) return Config{};
    return content.error();
  }
  return decodeConfig(*content);
}

Result<void> CheckSaveTarget() {
  auto path = ConfigPath();
  if (!path) return path.error();
  auto target = saveTarget(*path);
  // A folder that is missing yet is made by the save.
  if (!target) return {};
  struct stat st;
  if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return notRegular("open", *path);
  return {};
}

Result<void> SaveConfig(const Config& config) {
  auto dir = ConfigDir();
  if (!dir) return dir.error();
  if (auto made = makeDirs(*dir); !made) return made;
  std::string path = joinPath(*dir, kFileName);
  auto target = saveTarget(path);
  if (!target) return target.error();
  return replaceFile(path, *target, encodeConfig(config));
}

}  // namespace ferrox
