// A temporary directory for one test (or one benchmark run), removed with
// everything in it when the object goes, and small whole-file helpers.
//
//   qbtest::TempDir dir("qbdoor");
//   ASSERT_TRUE(dir.ok());
//   dir.write("kalo.cfg", bytes);
//   EXPECT_EQ(qbtest::ReadFile(dir.file("quibbit.log")), "...");
#ifndef QBTEST_TEMP_DIR_H
#define QBTEST_TEMP_DIR_H

#include <string>
#include <string_view>

namespace qbtest {

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string &path);

// Replaces a file's content; false when it cannot be written.
bool WriteFile(const std::string &path, std::string_view bytes);

class TempDir {
 public:
  // Makes /tmp/<prefix>XXXXXX.  ok() tells whether that worked.
  explicit TempDir(std::string_view prefix = "qbtest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const;
  // Writes `name` in the directory and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const { return ReadFile(file(name)); }

 private:
  std::string path_;
};

// Makes a directory the current one for as long as the object lives.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string &dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd &) = delete;
  ScopedCwd &operator=(const ScopedCwd &) = delete;
  // Whether the change of directory worked.
  bool ok() const { return ok_; }
  // Goes back to the directory that was current before; false when that
  // failed.  The destructor does it when this was not called.
  bool restore();

 private:
  std::string previous_;
  bool ok_ = false;
};

}  // namespace qbtest

#endif
