/*
 * Runs readPrivateFile against real files in a scratch directory, one for each way it can succeed
 * or refuse. The paths are set up first, then a table pairs each with a size limit and the content
 * or exact error text expected.
 */
#include "base/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scratch_dir.hpp"

namespace ferrox {
namespace {

namespace fs = std::filesystem;

// What is read, or why not, for each kind of file; a pipe is refused without waiting for
// a writer.
TEST(FilesTest, ReadPrivateFileReadsOnlyAnOwnersRegularFile) {
  testing::ScratchDir dir;
  // The success cases hold only if this file is created without permissions for group or others.
  const auto secret = dir.write("secret", "ann:pw\n").string();
  const auto open = dir.write("open", "ann:pw\n").string();
  ::chmod(open.c_str(), 0640);
  // The open follows the link and fstat sees its target, so the link passes as the regular file
  // does.
  const auto link = (dir.path() / "link").string();
  fs::create_symlink(secret, link);
  const auto pipe = (dir.path() / "pipe").string();
  // Mode 0600 leaves the file type as the only ground for refusal.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto folder = (dir.path() / "folder").string();
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  const auto missing = (dir.path() / "missing").string();

  struct Case {
    std::string path;
    std::size_t maxSize;
    std::string content;  // or the error's text
    bool ok;
  } cases[] = {
      {secret, 64, "ann:pw\n", true},
      {link, 64, "ann:pw\n", true},
      {open, 64, open + ": mode 0640 lets others read it; make it private with chmod 600", false},
      {pipe, 64, pipe + ": not a regular file", false},
      {folder, 64, folder + ": not a regular file", false},
      {missing, 64, missing + ": no such file or directory", false},
      {secret, 4, secret + ": longer than 4 bytes", false},
  };
  for (const auto& c : cases) {
    auto read = readPrivateFile(c.path, c.maxSize);
    // Fatal on a mismatch, because the next line dereferences `read` or takes its error according
    // to `c.ok`.
    ASSERT_EQ(read.ok(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *read : read.error().text(), c.content);
  }
}

}  // namespace
}  // namespace ferrox
