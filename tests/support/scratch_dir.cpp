/*
 * Creates a uniquely named directory under the system's temporary path and keeps its path for the
 * file helpers, which resolve names against it; the destructor deletes the tree.
 */
#include "support/scratch_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ferrox::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in place, so it needs a string it can write to.
  std::string tmpl = (fs::temp_directory_path() / "ferrox-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // Errors go into `ec` and are dropped, as a destructor must not throw.
  std::error_code ec;
  // Tests may take permissions away; give them back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& name, const std::string& content, fs::perms mode) {
  fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  {
    // The inner scope closes the stream, so the content is written out before the mode changes.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  fs::permissions(file, mode);
  return file;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ScratchDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

}  // namespace ferrox::testing
