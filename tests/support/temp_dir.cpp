/*
 * Gives each test a private directory under /tmp, made by mkdtemp and removed recursively along
 * with everything in it. Also provides whole-file read and write helpers and a scoped change of
 * working directory that returns to the previous one.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace qbtest {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty range, so the result is "".
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream state after close covers failures of open, write and flush together.
  return static_cast<bool>(out);
}

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the pattern goes into a writable, null-terminated
  // buffer; on failure path_ stays empty and ok() is false.
  std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Tests take permissions away from files and directories in here; give
  // them back so everything can be removed.
  std::error_code ec;
  // The top directory comes first so that its entries can be listed; all errors are only collected
  // in ec, so removal goes ahead regardless.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Symlinks are skipped, since changing permissions through one would change its target.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  std::string path = file(name);
  WriteFile(path, bytes);
  return path;
}

ScopedCwd::ScopedCwd(const std::string &dir) {
  std::error_code ec;
  previous_ = fs::current_path(ec).string();
  // Without a known previous directory no change is made and ok_ stays false, so restore() does
  // nothing.
  if (ec) return;
  ok_ = chdir(dir.c_str()) == 0;
}

bool ScopedCwd::restore() {
  if (!ok_) return false;
  // Cleared first, so the way back is tried at most once and the destructor does nothing after an
  // explicit call.
  ok_ = false;
  return chdir(previous_.c_str()) == 0;
}

ScopedCwd::~ScopedCwd() { restore(); }

}  // namespace qbtest
