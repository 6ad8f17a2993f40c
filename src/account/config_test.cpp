/*
 * Checks the settings code against real files: it encodes, loads and saves settings, then inspects
 * the bytes, modes, links and error texts left on disk. The fixture points HOME at a fresh
 * temporary folder, and the public functions find their paths through that variable. Expected
 * paths are built separately from the fixture's own fields, so a test that changes HOME must work
 * out its own. HOME, the umask and, in one test, a resource limit and a signal handler belong to
 * the whole process, so these tests cannot run in parallel threads and must put back what they
 * change.
 */
#include "account/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ferrox {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in Config's own namespace;
// inside the unnamed namespace below it would not be found. Values are printed unescaped.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{APIKey=\"" << c.APIKey << "\" ServerURL=\"" << c.ServerURL << "\" Port=" << c.Port
      << "}";
}

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, with no failure reported, so comparing
// the result with "" would not prove that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the content is flushed before the
// caller's next step. The parent folder must already exist; a failed open or write goes
// unreported.
void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Follows links, so for a linked file this is the mode of the file behind it. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A temporary HOME for each test, with HOME and the umask put back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME and the umask are saved before the first assertion, because TearDown also runs after a
    // fatal failure here and would otherwise restore wrong values.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    // A fixed umask keeps modes independent of the caller's: folders the tests make come out as
    // 0777 & ~022 = 0755, which differs from the 0700 that a save asks for.
    savedMask_ = ::umask(022);
    // mkdtemp overwrites the X's in place, so after the call this string holds the real folder
    // name.
    std::string tmpl = (fs::temp_directory_path() / "ferrox-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directory(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the folder without write permission, and its entries could then not be
    // removed. The error code absorbs the case where the folder was never made.
    fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::umask(savedMask_);
  }

  fs::path dir() const { return home_ / ".ferrox"; }
  fs::path file() const { return dir() / "config.json"; }

  fs::path root_, home_;
  // Empty optional means HOME was unset, which TearDown must restore differently from a HOME set
  // to "".
  std::optional<std::string> savedHome_;
  mode_t savedMask_ = 022;
};

TEST_F(ConfigTest, EncodesTheExactFileForm) {
  struct Case {
    Config config;
    std::string bytes;
  } cases[] = {
      {{}, "{}"},
      {{"", "", 3000}, "{\n  \"port\": 3000\n}"},
      {{"", "", -1}, "{\n  \"port\": -1\n}"},
      {{"key", "https://s.example", 0},
       "{\n  \"api_key\": \"key\",\n  \"server_url\": \"https://s.example\"\n}"},
      {{"k", "u", 8080}, "{\n  \"api_key\": \"k\",\n  \"server_url\": \"u\",\n  \"port\": 8080\n}"},
      {{"", "https://s.example/?a=1&b=<2>", 0},
       "{\n  \"server_url\": \"https://s.example/?a=1\\u0026b=\\u003c2\\u003e\"\n}"},
      {{"q\"b\\\n\x01", "", 0}, "{\n  \"api_key\": \"q\\\"b\\\\\\n\\u0001\"\n}"},
  };
  // Guards the table itself: 2 bytes for the opening line, 14 for the indented member, then a
  // newline and the brace make 18, leaving no room for a final newline.
  EXPECT_EQ(cases[1].bytes.size(), 18u);
  for (const auto& c : cases) EXPECT_EQ(encodeConfig(c.config), c.bytes);
}

TEST_F(ConfigTest, SaveThenLoadGivesTheSameRecord) {
  // The rounds share one file: the first creates it and the later ones replace it. The last, empty
  // record therefore also shows that earlier values do not survive a save.
  for (const Config& config : {Config{"sk_live_123", "https://a.example?x=1&y=2", 3000},
                               Config{"caf\xc3\xa9 \xe2\x80\xa8 \"\t", "", -42}, Config{}}) {
    ASSERT_TRUE(SaveConfig(config));
    EXPECT_EQ(readFile(file()), encodeConfig(config));
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, config);
  }
}

// Member names match whatever their case, the last duplicate wins, and null leaves a field at its
// default. One member of the wrong type empties the whole record: with port 3000.5 the key "k" has
// already been read, yet it is dropped too. 1e3 is refused although its value is whole, and
// 9223372036854775808 is one past the largest 64-bit integer.
TEST_F(ConfigTest, LoadReadsOnlyValidSettings) {
  struct Case {
    std::string content;
    Config expected;
  } cases[] = {
      {"{\"api_key\":\"k\",\"server_url\":\"s\",\"port\":3000}", {"k", "s", 3000}},
      {" {\"API_KEY\": \"k\", \"Port\": 7} \n", {"k", "", 7}},
      {"{\"api_key\":\"k\",\"extra\":[1,{\"a\":2}],\"other\":true}", {"k", "", 0}},
      {"{\"api_key\":null,\"server_url\":\"s\",\"port\":null}", {"", "s", 0}},
      {"{\"port\":1,\"port\":2}", {"", "", 2}},
      {"{\"port\":-9223372036854775808}", {"", "", INT64_MIN}},
      {"null", {}},
      {"{}", {}},
      // Anything unreadable counts as empty settings, with no error.
      {"", {}},
      {"  \n\t", {}},
      {"not json", {}},
      {"{\"api_key\":\"k\"", {}},
      {"{\"api_key\":\"k\"} x", {}},
      {"[\"k\"]", {}},
      {"\"k\"", {}},
      {"3000", {}},
      {"{\"api_key\":\"k\",\"port\":3000.5}", {}},
      {"{\"api_key\":\"k\",\"port\":\"3000\"}", {}},
      {"{\"api_key\":\"k\",\"port\":1e3}", {}},
      {"{\"api_key\":\"k\",\"port\":9223372036854775808}", {}},
      {"{\"api_key\":123}", {}},
      {"{\"server_url\":\"s\",\"api_key\":{}}", {}},
  };
  fs::create_directory(dir());
  for (const auto& c : cases) {
    writeFile(file(), c.content);
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << c.content << ": " << loaded.error().text();
    EXPECT_EQ(*loaded, c.expected) << c.content;
    EXPECT_EQ(readFile(file()), c.content) << "loading must not touch the file";
  }
}

TEST_F(ConfigTest, EndlessFileLoadsAsEmpty) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  fs::create_directory(dir());
  // A character device passes the check that turns away pipes and sockets, so this file really is
  // read and only the size limit ends the reading.
  fs::create_symlink("/dev/zero", file());
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
}

// Here the folder is absent as well as the file; open reports both the same way, as ENOENT, which
// is the one open failure that gives empty settings.
TEST_F(ConfigTest, MissingFileLoadsEmptyAndCreatesNothing) {
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConfigTest, HomeUnsetOrEmptyFailsEverywhere) {
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    // Each result is asserted to have failed before its error is looked at below. SaveConfig stops
    // at the missing HOME before it makes any folder.
    auto dirResult = ConfigDir();
    auto pathResult = ConfigPath();
    auto loaded = LoadConfig();
    auto saved = SaveConfig(Config{"k", "", 0});
    ASSERT_FALSE(dirResult);
    ASSERT_FALSE(pathResult);
    ASSERT_FALSE(loaded);
    ASSERT_FALSE(saved);
    for (const Error* e :
         {&dirResult.error(), &pathResult.error(), &loaded.error(), &saved.error()}) {
      EXPECT_EQ(e->text(), "$HOME is not defined");
    }
  }
}

// Cleaning works on the text alone, so none of these folders need exist. In "//h//x/./y/../" the
// empty and "." parts are skipped and ".." removes y, leaving /h/x. At the root ".." has nothing
// to remove and vanishes, but a relative path keeps its leading "..".
TEST_F(ConfigTest, PathsAreJoinedAndCleaned) {
  struct Case {
    std::string home, dir;
  } cases[] = {
      {"/h", "/h/.ferrox"},      {"/h/", "/h/.ferrox"},      {"//h//x/./y/../", "/h/x/.ferrox"},
      {"/", "/.ferrox"},         {"/..", "/.ferrox"},        {"rel", "rel/.ferrox"},
      {"./rel/", "rel/.ferrox"}, {"../up", "../up/.ferrox"}, {".", ".ferrox"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home.c_str(), 1);
    auto d = ConfigDir();
    auto p = ConfigPath();
    ASSERT_TRUE(d && p) << c.home;
    EXPECT_EQ(*d, c.dir) << c.home;
    EXPECT_EQ(*p, c.dir + "/config.json") << c.home;
  }
}

TEST_F(ConfigTest, UnreadablePlacesAreErrors) {
  // A directory where the file should be.
  fs::create_directories(file());
  // Opening a directory read-only succeeds and only the read fails, hence "read" in the load's
  // message. A save looks at the target's type first and reports "open".
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "read " + file().string() + ": is a directory");
  auto saved = SaveConfig(Config{"k", "", 0});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "open " + file().string() + ": is a directory");

  // A regular file where the directory should be.
  fs::remove_all(dir());
  writeFile(dir(), "x");
  // The failure is now ENOTDIR rather than ENOENT, so it must surface as an error and not pass for
  // a missing file.
  loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "open " + file().string() + ": not a directory");
  saved = SaveConfig(Config{"k", "", 0});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "mkdir " + dir().string() + ": not a directory");
  EXPECT_EQ(readFile(dir()), "x");
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  fs::create_directory(dir());
  writeFile(file(), "{}");
  fs::permissions(file(), fs::perms::none);
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "open " + file().string() + ": permission denied");
}

TEST_F(ConfigTest, SaveCreatesPrivateDirectoryAndFile) {
  // Missing parents are created too.
  fs::path deep = home_ / "a" / "b";
  ::setenv("HOME", deep.c_str(), 1);
  // Neither "a" nor "b" exists yet, so the folders are made from the outermost inwards, each with
  // mode 0700.
  ASSERT_TRUE(SaveConfig(Config{"k", "", 0}));
  fs::path d = deep / ".ferrox";
  EXPECT_EQ(modeOf(home_ / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d / "config.json"), 0600u);
  EXPECT_EQ(readFile(d / "config.json"), "{\n  \"api_key\": \"k\"\n}");
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
}

// Both modes are set with chmod, which ignores the umask, and differ from the 0700 and 0600 of a
// new save. The file's mode has to be copied, since the replacement starts out as a 0600 temporary
// file.
TEST_F(ConfigTest, SaveKeepsExistingModes) {
  fs::create_directory(dir());
  ::chmod(dir().c_str(), 0751);
  writeFile(file(), "{\"port\": 3000, \"extra\": 1}");
  ::chmod(file().c_str(), 0644);
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  loaded->APIKey = "new";
  ASSERT_TRUE(SaveConfig(*loaded));
  EXPECT_EQ(modeOf(dir()), 0751u);
  EXPECT_EQ(modeOf(file()), 0644u);
  // Extra members are not carried over.
  EXPECT_EQ(readFile(file()), "{\n  \"api_key\": \"new\",\n  \"port\": 3000\n}");
}

TEST_F(ConfigTest, SaveReplacesTheFileBehindASymbolicLink) {
  fs::create_directory(dir());
  fs::path real = home_ / "dotfiles" / "ferrox.json";
  fs::create_directory(real.parent_path());
  writeFile(real, "{}");
  ::chmod(real.c_str(), 0640);
  // The link text counts from the folder holding the link, so it leads from .ferrox up to home and
  // down into dotfiles.
  fs::create_symlink("../dotfiles/ferrox.json", file());

  ASSERT_TRUE(SaveConfig(Config{"k", "s", 0}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/ferrox.json");
  EXPECT_EQ(readFile(real), "{\n  \"api_key\": \"k\",\n  \"server_url\": \"s\"\n}");
  EXPECT_EQ(modeOf(real), 0640u);
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->APIKey, "k");
}

// Where the settings really live, for each way of linking them from ~/.ferrox. A decoy
// file sits where a relative link would lead if read against the unresolved path.
TEST_F(ConfigTest, SaveThroughLinksWritesTheLinkedFileAndKeepsTheLinks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (under root) -> text
    std::string real;                                        // the file the links lead to
  };
  // In the chain case, s/f/config.json leads to s/m/next.json; s/m is itself a link to k, so that
  // is s/k/next.json, whose text "config.json" ends at s/k/config.json.
  const std::string r = root_.string();
  const Case cases[] = {
      {"absolute", {{"home/.ferrox/config.json", r + "/store/abs.json"}}, "store/abs.json"},
      {"relative", {{"home/.ferrox/config.json", "../../store/rel.json"}}, "store/rel.json"},
      {"relative inside a linked folder",
       {{"home/.ferrox", r + "/s/f"}, {"s/f/config.json", "../k/config.json"}},
       "s/k/config.json"},
      {"relative inside a relatively linked folder",
       {{"home/.ferrox", "../s/f"}, {"s/f/config.json", "../k/config.json"}},
       "s/k/config.json"},
      {"chain through a linked folder",
       {{"home/.ferrox", "../s/f"},
        {"s/f/config.json", "../m/next.json"},
        {"s/m", "k"},
        {"s/k/next.json", "config.json"}},
       "s/k/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left home/.ferrox as a link; remove_all deletes the link itself
    // and does not follow it.
    for (const char* folder : {"s", "store", "home/.ferrox", "home/k", "home/m"})
      fs::remove_all(root_ / folder);
    // home/k and home/m exist so that a save resolving ".." against the unresolved path would
    // succeed there and be noticed, instead of failing for want of a folder.
    for (const char* folder : {"s/f", "s/k", "store", "home/.ferrox", "home/k", "home/m"})
      fs::create_directories(root_ / folder);
    fs::path real = root_ / c.real;
    writeFile(real, "{\"port\": 7}");
    ::chmod(real.c_str(), 0640);
    for (const auto& [link, text] : c.links) {
      // A link cannot be created over an existing entry, so a folder made above, such as
      // home/.ferrox, gives way first. Links are made in table order.
      fs::remove_all(root_ / link);
      fs::create_symlink(text, root_ / link);
    }

    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->Port, 7);
    // The second save starts from the file left by the first and drops the key, so the shorter
    // content must fully replace the longer.
    for (const char* key : {"k1", ""}) {
      loaded->APIKey = key;
      auto saved = SaveConfig(*loaded);
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(readFile(real), encodeConfig(*loaded));
      auto again = LoadConfig();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(*again, *loaded);
    }
    EXPECT_EQ(modeOf(real), 0640u);
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(root_ / link)) << link;
      EXPECT_EQ(fs::read_symlink(root_ / link), text) << link;
    }
    // Reading "../k" from home/.ferrox as plain text gives home/k, where a wrongly resolved save
    // would have put its file.
    EXPECT_FALSE(fs::exists(home_ / "k" / "config.json"));
    EXPECT_FALSE(fs::exists(home_ / "m" / "next.json"));
  }
}

TEST_F(ConfigTest, SaveFailingMidWriteLeavesTheOldFileIntact) {
  fs::create_directory(dir());
  const std::string old = "{\n  \"api_key\": \"old\"\n}";
  // Must come before the limit is lowered: this content is 22 bytes, more than the 16 allowed
  // later.
  writeFile(file(), old);

  // Files may grow to 16 bytes only, so the write of the new content fails part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit changes; with the hard limit untouched, an unprivileged process can raise
  // it again.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which
  // SaveConfig can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = SaveConfig(Config{"a-key-much-longer-than-sixteen-bytes", "", 0});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // Assertions wait until the limit and the handler are back, because a failing ASSERT returns at
  // once and would leave both changed for later tests.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "write " + file().string() + ": file too large");
  EXPECT_EQ(readFile(file()), old);
  // The single entry is the old file, so the partly written temporary file was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// A pipe at config.json, directly or at the end of a link, would hold every command that
// reads it; a device would be replaced by a file holding the key with the device's mode.
// Neither is read nor written, and each stays what it was.
TEST_F(ConfigTest, SpecialFilesAreNeitherWaitedOnNorReplaced) {
  struct Case {
    const char* name;
    bool link;   // config.json links to the special file
    bool fifo;   // a pipe, else a device node like /dev/null
  } cases[] = {{"pipe", false, true}, {"link to a pipe", true, true}, {"link to a device", true, false}};
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(dir());
    // A linked special file lives outside .ferrox, so in each case that folder holds one entry,
    // which the final count relies on.
    const fs::path special = c.link ? home_ / "special" : file();
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0) << c.name;
    } else if (::mknod(special.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
      continue;  // only root may make a device node
    }
    if (c.link) fs::create_symlink(special, file());
    const std::string refused = "open " + file().string() + ": not a regular file";

    // Loading refuses pipes and sockets but does read a character device, so only the pipe cases
    // expect an error here.
    if (c.fifo) {
      auto loaded = LoadConfig();
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().text(), refused) << c.name;
    }
    auto checked = CheckSaveTarget();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), refused) << c.name;
    auto saved = SaveConfig(Config{"secret-key", "", 0});
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), refused) << c.name;

    struct stat st {};
    ASSERT_EQ(::lstat(special.c_str(), &st), 0) << c.name;
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode), true) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1) << c.name;
  }
}

// Mode 0500 still lets the save look up config.json, but the temporary file cannot be created
// beside it. The message names the settings path, not the temporary one, and the old file is never
// opened for writing.
TEST_F(ConfigTest, SaveIntoReadOnlyDirectoryLeavesTheOldFileIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  fs::create_directory(dir());
  const std::string old = "{\n  \"api_key\": \"old\"\n}";
  writeFile(file(), old);
  ::chmod(dir().c_str(), 0500);

  auto saved = SaveConfig(Config{"new", "", 0});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "open " + file().string() + ": permission denied");
  EXPECT_EQ(readFile(file()), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ferrox
