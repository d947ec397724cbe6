// Configuration and user records, activity log.
//
// The fixtures are built here byte by byte at the offsets of the documented
// tables, independently of the structs under test.
#include <gtest/gtest.h>

#include "scoped_time_zone.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// PutText copies the characters of text without the terminator. The check n < width guarantees
// that at least one byte of the zero-filled field stays zero and ends the string. A failed ASSERT
// in this void helper returns only from the helper, not from the test.
void PutText(Bytes &b, std::size_t offset, std::size_t width, const char *text) {
  const std::size_t n = std::strlen(text);
  ASSERT_LT(n, width) << text;
  std::memcpy(b.data() + offset, text, n);
}

// PutLE32 stores v lowest byte first, whatever the host byte order. For example, 0x01020304
// becomes 04 03 02 01.
void PutLE32(Bytes &b, std::size_t offset, std::uint32_t v) {
  b[offset + 0] = static_cast<std::uint8_t>(v);
  b[offset + 1] = static_cast<std::uint8_t>(v >> 8);
  b[offset + 2] = static_cast<std::uint8_t>(v >> 16);
  b[offset + 3] = static_cast<std::uint8_t>(v >> 24);
}

// kalo.cfg, 1067 bytes, fields at their documented offsets.
Bytes CfgFixture() {
  // The fixture has host at 0 (80 bytes), port at 80 (6 bytes) and one byte at 86. Seven 140-byte
  // text fields follow from 87, and 87 + 7 * 140 = 1067.
  Bytes b(1067, 0);
  PutText(b, 0, 80, "kalo.example.net");
  PutText(b, 80, 6, "5001");
  b[86] = 1;
  PutText(b, 87, 140, "|09My |15BBS");
  PutText(b, 227, 140, "OBLIVION_2");
  PutText(b, 367, 140, "https://bbs.example.org");
  PutText(b, 507, 140, "bbs.example.org:23");
  PutText(b, 647, 140, "NONE");
  PutText(b, 787, 140, "Sysop Sam");
  PutText(b, 927, 140, "The friendliest board in town");
  return b;
}

// A user record, 244 bytes, fields at their documented offsets.
Bytes UserFixture() {
  // Bytes 1 to 3 stay zero. Four 32-bit values sit at 4, 8, 12 and 16, and the name takes 36 bytes
  // from 20. Single bytes sit at 56, 57 and 58. Texts of 33, 30, 50, 50 and 22 bytes follow,
  // ending at 222 + 22 = 244.
  Bytes b(244, 0);
  b[0] = 1;                     // chatSounds
  PutLE32(b, 4, 0x01020304u);   // userNumber
  PutLE32(b, 8, 12);            // nameFg
  PutLE32(b, 12, 17);           // nameBg
  // Read as a two's-complement 32-bit integer, 0xFFFFFFFE is -2, which the load test checks.
  PutLE32(b, 16, 0xFFFFFFFEu);  // textColor = -2 (signed)
  PutText(b, 20, 36, "Alice");
  b[56] = 8;    // prefixFg
  b[57] = 16;   // prefixBg
  b[58] = '@';  // prefixChar
  PutText(b, 59, 33, "|14!");
  PutText(b, 92, 30, "lobby");
  PutText(b, 122, 50, "|07- |11Alice |03has arrived.");
  PutText(b, 172, 50, "|07- |12Alice |04has left chat.");
  PutText(b, 222, 22, "default.ans");
  return b;
}

// Each test gets a fresh directory from qbtest::TempDir. SetUp stops the test if that directory
// could not be made.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // Traversable by the unprivileged user of the permission tests.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }

  static void WriteFile(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    ASSERT_TRUE(f.good()) << path;
  }
  // A missing or unreadable file gives an empty vector, because the stream fails and the iterator
  // range is empty.
  static Bytes ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // List returns only the names directly inside dir, without recursing. The tests compare it with
  // an exact set to prove that no temporary files are left behind.
  static std::set<std::string> List(const std::string &dir) {
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  qbtest::TempDir tmp_{"qbrec"};
  std::string dir_;
};

// Runs `body` with the effective user id of an unprivileged user, so that
// directory permissions hold for a test process running as root.
template <typename F>
bool AsUnprivileged(F body) {
  // A process that is not root already has its permission bits enforced, so body runs unchanged.
  // As root, the effective uid drops to 65534 for the call and is then set back to 0. This works
  // because the real and saved uids remain 0. A false result tells the caller to skip the test.
  if (geteuid() != 0) {
    body();
    return true;
  }
  if (seteuid(65534) != 0) return false;
  body();
  EXPECT_EQ(seteuid(0), 0);
  return true;
}

// ---- layouts ---------------------------------------------------------------------

TEST(RecordLayout, Sizes) {
  // These sizes fix the on-disk layout. The fixtures have these lengths, and WrongSize shows that
  // user files of any other length are refused.
  EXPECT_EQ(sizeof(cfg), 1067u);
  EXPECT_EQ(sizeof(user), 244u);
}

// ---- configuration record ------------------------------------------------------------

TEST_F(TempDir, ConfigLoadsFromAHandBuiltFile) {
  const Bytes fixture = CfgFixture();
  WriteFile(Path("kalo.cfg"), fixture);
  cfg c;
  // Filling with 0x5A first means any byte the load did not write stays visible. The final memcmp
  // then proves that all 1067 bytes came from the file.
  std::memset(&c, 0x5A, sizeof c);
  ASSERT_EQ(loadData(&c, Path("kalo.cfg").c_str()), 0);
  EXPECT_STREQ(c.host, "kalo.example.net");
  EXPECT_STREQ(c.port, "5001");
  EXPECT_EQ(c.useSsl, 1);
  EXPECT_STREQ(c.bbsName, "|09My |15BBS");
  EXPECT_STREQ(c.bbsSoftware, "OBLIVION_2");
  EXPECT_STREQ(c.webSite, "https://bbs.example.org");
  EXPECT_STREQ(c.telnetAddress, "bbs.example.org:23");
  EXPECT_STREQ(c.sshAddress, "NONE");
  EXPECT_STREQ(c.sysopName, "Sysop Sam");
  EXPECT_STREQ(c.description, "The friendliest board in town");
  EXPECT_EQ(std::memcmp(&c, fixture.data(), fixture.size()), 0);
}

TEST_F(TempDir, ConfigSavesByteExactly) {
  // Fill the struct field by field (zeros after the texts), as the setup tool does.
  cfg c;
  // saveData writes the struct byte for byte, so every byte after each text must be zero to match
  // the zero-filled fixture.
  std::memset(&c, 0, sizeof c);
  safe_strcpy_s(c.host, sizeof c.host, "kalo.example.net");
  safe_strcpy_s(c.port, sizeof c.port, "5001");
  c.useSsl = 1;
  safe_strcpy_s(c.bbsName, sizeof c.bbsName, "|09My |15BBS");
  safe_strcpy_s(c.bbsSoftware, sizeof c.bbsSoftware, "OBLIVION_2");
  safe_strcpy_s(c.webSite, sizeof c.webSite, "https://bbs.example.org");
  safe_strcpy_s(c.telnetAddress, sizeof c.telnetAddress, "bbs.example.org:23");
  safe_strcpy_s(c.sshAddress, sizeof c.sshAddress, "NONE");
  safe_strcpy_s(c.sysopName, sizeof c.sysopName, "Sysop Sam");
  safe_strcpy_s(c.description, sizeof c.description, "The friendliest board in town");
  ASSERT_EQ(saveData(&c, Path("kalo.cfg").c_str()), QB_SAVE_OK);
  EXPECT_EQ(ReadFile(Path("kalo.cfg")), CfgFixture());
  EXPECT_EQ(List(dir_), std::set<std::string>{"kalo.cfg"});  // no temporary file left
}

// Loading and saving again reproduces the fixture exactly, so no field is changed or dropped on
// the way through memory.
TEST_F(TempDir, ConfigRoundTripIsByteExact) {
  WriteFile(Path("in.cfg"), CfgFixture());
  cfg c;
  ASSERT_EQ(loadData(&c, Path("in.cfg").c_str()), 0);
  ASSERT_EQ(saveData(&c, Path("out.cfg").c_str()), QB_SAVE_OK);
  EXPECT_EQ(ReadFile(Path("out.cfg")), CfgFixture());
}

// An all-zero file is a valid record that loads as empty texts and a zero flag.
TEST_F(TempDir, ConfigOfZerosLoadsEmpty) {
  WriteFile(Path("kalo.cfg"), Bytes(1067, 0));
  cfg c;
  std::memset(&c, 0x5A, sizeof c);
  ASSERT_EQ(loadData(&c, Path("kalo.cfg").c_str()), 0);
  EXPECT_STREQ(c.host, "");
  EXPECT_STREQ(c.port, "");
  EXPECT_EQ(c.useSsl, 0);
  EXPECT_STREQ(c.bbsName, "");
  EXPECT_STREQ(c.description, "");
}

TEST_F(TempDir, MissingConfigFailsAndLeavesTheRecord) {
  cfg c;
  std::memset(&c, 0x5A, sizeof c);
  // A failed load returns 1 and writes no byte of the record. Null for either argument also
  // returns 1.
  EXPECT_EQ(loadData(&c, Path("kalo.cfg").c_str()), 1);
  for (std::size_t i = 0; i < sizeof c; ++i) ASSERT_EQ(reinterpret_cast<unsigned char *>(&c)[i], 0x5A) << i;
  EXPECT_EQ(loadData(&c, nullptr), 1);
  EXPECT_EQ(loadData(nullptr, Path("kalo.cfg").c_str()), 1);
}

// A directory at the path is refused like a missing file, and the record is left untouched.
TEST_F(TempDir, ADirectoryIsNotAConfig) {
  ASSERT_EQ(mkdir(Path("kalo.cfg").c_str(), 0755), 0);
  cfg c;
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(loadData(&c, Path("kalo.cfg").c_str()), 1);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(&c)[0], 0x5A);
}

// A config file longer than the record is accepted, and only its first 1067 bytes are read. Longer
// user files, by contrast, are refused in the WrongSize cases.
TEST_F(TempDir, LongerConfigFileLoadsItsFirstRecord) {
  Bytes b = CfgFixture();
  b.resize(2000, 0xEE);
  WriteFile(Path("kalo.cfg"), b);
  cfg c;
  ASSERT_EQ(loadData(&c, Path("kalo.cfg").c_str()), 0);
  EXPECT_EQ(std::memcmp(&c, CfgFixture().data(), sizeof c), 0);
}

// ---- user record ------------------------------------------------------------------

TEST_F(TempDir, UserLoadsFromAHandBuiltFile) {
  // Each field is compared with the value written at its offset in the fixture. This proves the
  // struct's layout matches the file layout, including the byte order of the 32-bit values.
  const Bytes fixture = UserFixture();
  WriteFile(Path("Alice.dat"), fixture);
  user u;
  std::memset(&u, 0x5A, sizeof u);
  ASSERT_EQ(loadUser(&u, Path("Alice.dat").c_str()), 0);
  EXPECT_EQ(u.chatSounds, 1);
  EXPECT_EQ(u.userNumber, 0x01020304u);
  EXPECT_EQ(u.nameFg, 12u);
  EXPECT_EQ(u.nameBg, 17u);
  EXPECT_EQ(u.textColor, -2);
  EXPECT_STREQ(u.chatterName, "Alice");
  EXPECT_EQ(u.prefixFg, 8);
  EXPECT_EQ(u.prefixBg, 16);
  EXPECT_EQ(u.prefixChar, '@');
  EXPECT_STREQ(u.suffix, "|14!");
  EXPECT_STREQ(u.defaultRoom, "lobby");
  EXPECT_STREQ(u.joinMessage, "|07- |11Alice |03has arrived.");
  EXPECT_STREQ(u.exitMessage, "|07- |12Alice |04has left chat.");
  EXPECT_STREQ(u.themeFile, "default.ans");
}

// The record is zero-filled before the fields are set, so the saved file matches the fixture with
// no stray bytes after the texts.
TEST_F(TempDir, UserSavesByteExactly) {
  user u;
  std::memset(&u, 0, sizeof u);
  u.chatSounds = 1;
  u.userNumber = 0x01020304u;
  u.nameFg = 12;
  u.nameBg = 17;
  u.textColor = -2;
  safe_strcpy_s(u.chatterName, sizeof u.chatterName, "Alice");
  u.prefixFg = 8;
  u.prefixBg = 16;
  u.prefixChar = '@';
  safe_strcpy_s(u.suffix, sizeof u.suffix, "|14!");
  safe_strcpy_s(u.defaultRoom, sizeof u.defaultRoom, "lobby");
  safe_strcpy_s(u.joinMessage, sizeof u.joinMessage, "|07- |11Alice |03has arrived.");
  safe_strcpy_s(u.exitMessage, sizeof u.exitMessage, "|07- |12Alice |04has left chat.");
  safe_strcpy_s(u.themeFile, sizeof u.themeFile, "default.ans");
  ASSERT_EQ(saveUser(&u, Path("Alice.dat").c_str()), QB_SAVE_OK);
  EXPECT_EQ(ReadFile(Path("Alice.dat")), UserFixture());
  EXPECT_EQ(List(dir_), std::set<std::string>{"Alice.dat"});
}

TEST_F(TempDir, UserRoundTripIsByteExact) {
  WriteFile(Path("in.dat"), UserFixture());
  user u;
  ASSERT_EQ(loadUser(&u, Path("in.dat").c_str()), 0);
  ASSERT_EQ(saveUser(&u, Path("out.dat").c_str()), QB_SAVE_OK);
  EXPECT_EQ(ReadFile(Path("out.dat")), UserFixture());
}

// A file of another size is not a record of this layout: it is refused and
// the record in memory keeps every byte it had.
struct WrongSizeCase {
  // isUser selects both the fixture and the loader. The file is resized to size, and any growth is
  // filled with 0x41.
  const char *name;
  bool isUser;
  std::size_t size;
};

class WrongSize : public TempDir, public ::testing::WithParamInterface<WrongSizeCase> {};

TEST_P(WrongSize, IsRefusedAndLeavesTheRecord) {
  const WrongSizeCase &c = GetParam();
  Bytes file = c.isUser ? UserFixture() : CfgFixture();
  file.resize(c.size, 0x41);
  WriteFile(Path("record"), file);
  // The buffer has the size of the larger record, cfg (1067 bytes), so the same buffer serves the
  // 244-byte user record too. Every byte is checked after the load to prove that a refused load
  // writes nothing.
  unsigned char record[sizeof(cfg)];
  std::memset(record, 0xA5, sizeof record);
  const int result = c.isUser ? loadUser(reinterpret_cast<user *>(record), Path("record").c_str())
                              : loadData(reinterpret_cast<cfg *>(record), Path("record").c_str());
  EXPECT_EQ(result, QB_LOAD_WRONG_SIZE);
  for (std::size_t i = 0; i < sizeof record; ++i) ASSERT_EQ(record[i], 0xA5) << i;
  EXPECT_EQ(ReadFile(Path("record")), file) << "the file itself is left alone";
}

// The sizes sit close to the record sizes: one byte short or long (243, 245, 1066) and two whole
// user records (488). Zero and small sizes are included as well.
INSTANTIATE_TEST_SUITE_P(Files, WrongSize,
                         ::testing::Values(WrongSizeCase{"empty_user", true, 0}, WrongSizeCase{"user_of_20", true, 20},
                                           WrongSizeCase{"user_of_100", true, 100},
                                           WrongSizeCase{"user_one_short", true, 243},
                                           WrongSizeCase{"user_one_long", true, 245},
                                           WrongSizeCase{"two_users", true, 488},
                                           WrongSizeCase{"empty_config", false, 0},
                                           WrongSizeCase{"config_of_100", false, 100},
                                           WrongSizeCase{"config_one_short", false, 1066}),
                         [](const auto &info) { return std::string(info.param.name); });

// Text fields without a terminator (a damaged or foreign file) end inside
// their widths after loading; the other bytes are taken as they are.
TEST_F(TempDir, UnterminatedUserTextsEndInsideTheirWidths) {
  // With no zero bytes anywhere in the file, each text still ends at its width minus one after
  // loading: 36→35, 33→32, 30→29, 50→49 and 22→21. Non-text fields keep the raw bytes, so nameFg
  // becomes fill repeated four times, for example 0xFF * 0x01010101 = 0xFFFFFFFF.
  for (const unsigned char fill : {0x41, 0xFF}) {
    WriteFile(Path("bad.dat"), Bytes(244, fill));
    user u;
    ASSERT_EQ(loadUser(&u, Path("bad.dat").c_str()), QB_LOAD_OK);
    EXPECT_EQ(std::strlen(u.chatterName), 35u);
    EXPECT_EQ(std::strlen(u.suffix), 32u);
    EXPECT_EQ(std::strlen(u.defaultRoom), 29u);
    EXPECT_EQ(std::strlen(u.joinMessage), 49u);
    EXPECT_EQ(std::strlen(u.exitMessage), 49u);
    EXPECT_EQ(std::strlen(u.themeFile), 21u);
    EXPECT_EQ(static_cast<unsigned char>(u.prefixChar), fill);
    EXPECT_EQ(u.nameFg, fill * 0x01010101u);
  }
}

// host ends at 79 and port at 5. The 140-byte fields end at 139, and strnlen is bounded by 140 so
// the check never reads past a field.
TEST_F(TempDir, UnterminatedConfigTextsEndInsideTheirWidths) {
  WriteFile(Path("kalo.cfg"), Bytes(1067, 'A'));
  cfg c;
  ASSERT_EQ(loadData(&c, Path("kalo.cfg").c_str()), QB_LOAD_OK);
  EXPECT_EQ(std::strlen(c.host), 79u);
  EXPECT_EQ(std::strlen(c.port), 5u);
  EXPECT_EQ(c.useSsl, 'A');
  for (const char *text : {c.bbsName, c.bbsSoftware, c.webSite, c.telnetAddress, c.sshAddress, c.sysopName,
                           c.description})
    EXPECT_EQ(strnlen(text, 140), 139u);
}

// A missing user file returns 1, and the first byte of the record keeps its 0xA5 fill.
TEST_F(TempDir, MissingUserFileFails) {
  user u;
  std::memset(&u, 0xA5, sizeof u);
  EXPECT_EQ(loadUser(&u, Path("nobody.dat").c_str()), 1);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(&u)[0], 0xA5);
}

// ---- saving safely ---------------------------------------------------------------------

TEST_F(TempDir, SaveReplacesAnExistingFileAndKeepsItsMode) {
  // The old file is replaced and keeps its 0640 mode. No temporary file is left beside it.
  WriteFile(Path("Alice.dat"), Bytes(244, 0xEE));
  ASSERT_EQ(chmod(Path("Alice.dat").c_str(), 0640), 0);
  user u;
  std::memcpy(&u, UserFixture().data(), sizeof u);
  ASSERT_EQ(saveUser(&u, Path("Alice.dat").c_str()), QB_SAVE_OK);
  EXPECT_EQ(ReadFile(Path("Alice.dat")), UserFixture());
  struct stat st {};
  ASSERT_EQ(stat(Path("Alice.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(List(dir_), std::set<std::string>{"Alice.dat"});
}

// The file is writable but its directory is not, so nothing new can be created next to the file.
// result starts at 99 so that a body that never ran is noticed. The old bytes and the directory
// listing must be unchanged.
TEST_F(TempDir, SaveIntoAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
  const std::string sub = Path("ro");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string file = sub + "/kalo.cfg";
  const Bytes old(1067, 0x11);
  WriteFile(file, old);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);  // the file itself is writable
  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);   // the directory is not
  cfg c;
  std::memcpy(&c, CfgFixture().data(), sizeof c);
  int result = 99;
  if (!AsUnprivileged([&] { result = saveData(&c, file.c_str()); })) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(result, QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(List(sub), std::set<std::string>{"kalo.cfg"});
}

// A parent path that is a regular file, or that does not exist, makes both save functions fail at
// open. Nothing is created, and the regular file keeps its three bytes.
TEST_F(TempDir, SaveWhereTheParentIsARegularFileFails) {
  WriteFile(Path("plain"), Bytes{1, 2, 3});
  cfg c{};
  user u{};
  EXPECT_EQ(saveData(&c, Path("plain/kalo.cfg").c_str()), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(saveUser(&u, Path("plain/x.dat").c_str()), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(saveUser(&u, Path("missing/x.dat").c_str()), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(ReadFile(Path("plain")), (Bytes{1, 2, 3}));
  EXPECT_EQ(List(dir_), std::set<std::string>{"plain"});
}

// Null for either argument, an empty path, and a path with a 5000-character name all fail at open
// and leave the directory empty.
TEST_F(TempDir, SaveWithBadArgumentsFails) {
  cfg c{};
  EXPECT_EQ(saveData(nullptr, Path("kalo.cfg").c_str()), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(saveData(&c, nullptr), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(saveData(&c, ""), QB_SAVE_OPEN_FAILED);
  EXPECT_EQ(saveData(&c, (dir_ + "/" + std::string(5000, 'x')).c_str()), QB_SAVE_OPEN_FAILED);
  EXPECT_TRUE(List(dir_).empty());
}

// A process killed during a save leaves "<file>.tmp.<pid>.<n>" behind; the
// next save in that directory removes it once its process is gone, and
// leaves everything else alone.
TEST_F(TempDir, SaveRemovesTemporaryFilesOfEndedProcesses) {
  // The child exits at once and is reaped with waitpid, so its pid belongs to a process that has
  // ended. Files named with that pid count as leftovers.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string self = std::to_string(getpid());
  const std::set<std::string> kept = {
      "Alice.dat",
      "Bob.dat.tmp." + self + ".7",      // a save of this process may be under way
      "Bob.dat.tmp.1.7",                 // process 1 is alive
      "Bob.dat.tmp." + gone + ".x",      // not a temporary file's name
      "Bob.dat.tmp." + gone + ".7.dat",  // a record whose name only looks like one
      "Bob.tmpx." + gone + ".7",
      "Dir.tmp." + gone + ".7",          // a directory
  };
  for (const auto &name : kept) {
    // A name starting with "Dir" is created as a directory, because rfind(..., 0) == 0 is a prefix
    // test. All other names become 3-byte files.
    if (name.rfind("Dir", 0) == 0)
      ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0);
    else
      WriteFile(Path(name), Bytes(3, 1));
  }
  // These two files match the leftover pattern with the ended pid and must disappear. One of them
  // belongs to a different record, kalo.cfg, which shows that cleanup covers the whole directory.
  WriteFile(Path("Bob.dat.tmp." + gone + ".7"), Bytes(3, 1));
  WriteFile(Path("kalo.cfg.tmp." + gone + ".0"), Bytes(3, 1));

  user u{};
  ASSERT_EQ(saveUser(&u, Path("Alice.dat").c_str()), QB_SAVE_OK);
  // After the save the listing must equal kept exactly. Alice.dat was created by the loop above,
  // so the save replaced it.
  EXPECT_EQ(List(dir_), kept);
}

// A write that fails part-way (here: the file size limit stops the write
// after 100 bytes, as a full disk would) leaves the old file whole.
class SaveFailsMidway : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG instead of ending the
    // test process. The old handler and limit are saved so TearDown can restore them.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit_), 0);
  }
  void LimitFileSize(rlim_t bytes) {
    // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
    // set again.
    struct rlimit lim = oldLimit_;
    lim.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &oldLimit_);
    std::signal(SIGXFSZ, oldHandler_);
    TempDir::TearDown();
  }
  struct rlimit oldLimit_ {};
  void (*oldHandler_)(int) = SIG_DFL;
};

TEST_F(SaveFailsMidway, UserRecordKeepsTheOldFile) {
  const Bytes old = UserFixture();
  WriteFile(Path("Alice.dat"), old);
  user u;
  std::memset(&u, 0x77, sizeof u);
  LimitFileSize(100);
  const int result = saveUser(&u, Path("Alice.dat").c_str());
  // errno is read before setrlimit runs, because a later library call may change it.
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &oldLimit_);
  EXPECT_EQ(result, QB_SAVE_WRITE_FAILED);
  EXPECT_EQ(error, EFBIG) << "the reason is kept for the caller's message";
  EXPECT_EQ(ReadFile(Path("Alice.dat")), old);
  EXPECT_EQ(List(dir_), std::set<std::string>{"Alice.dat"});
}

TEST_F(SaveFailsMidway, ConfigKeepsTheOldFile) {
  const Bytes old = CfgFixture();
  WriteFile(Path("kalo.cfg"), old);
  cfg c;
  std::memset(&c, 0x77, sizeof c);
  // A 500-byte limit stops the 1067-byte config part-way through.
  LimitFileSize(500);
  const int result = saveData(&c, Path("kalo.cfg").c_str());
  setrlimit(RLIMIT_FSIZE, &oldLimit_);
  EXPECT_EQ(result, QB_SAVE_WRITE_FAILED);
  EXPECT_EQ(ReadFile(Path("kalo.cfg")), old);
  EXPECT_EQ(List(dir_), std::set<std::string>{"kalo.cfg"});
}

// With no old file, a failed save leaves the directory empty: no partial record and no temporary
// file.
TEST_F(SaveFailsMidway, NoOldFileMeansNoFileAtAll) {
  cfg c{};
  LimitFileSize(10);
  const int result = saveData(&c, Path("kalo.cfg").c_str());
  setrlimit(RLIMIT_FSIZE, &oldLimit_);
  EXPECT_EQ(result, QB_SAVE_WRITE_FAILED);
  EXPECT_TRUE(List(dir_).empty());
}

// ---- activity log -----------------------------------------------------------------

class ActivityLog : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // quibbit.log is opened in the current directory, so SetUp moves into the test directory.
    // TearDown moves back before TempDir removes it.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    TempDir::TearDown();
  }
  static std::string Log() {
    std::ifstream f("quibbit.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // 5 March 2026, 07:09:02 UTC.
  static std::time_t Fixed() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 9;
    t.tm_sec = 2;
    // timegm reads the fields as UTC whatever TZ says. tm_mon counts from 0, so 2 is the third
    // month.
    return timegm(&t);
  }
  std::string oldCwd_;
  qbtest::ScopedTimeZone utc_;
};

struct LogCase {
  const char *name;
  const char *message;
  const char *source;
  const char *userText;
  const char *expected;
};

class LogLineTable : public ActivityLog, public ::testing::WithParamInterface<LogCase> {};

// From the cases, a log line is "[YYYY/MM/DD HH:MM:SS] source=<source> user=<user> <message>\n".
// The user part is left out when the user is null or empty. A null message or source is written as
// empty, and percent signs and pipe codes are written unchanged.
TEST_P(LogLineTable, WritesOneLine) {
  const LogCase &c = GetParam();
  writeToLogAt(Fixed(), c.message, c.source, c.userText);
  EXPECT_EQ(Log(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLineTable,
    ::testing::Values(
        LogCase{"empty_user", "Connection closed.", "quibbit-client", "",
                "[2026/03/05 07:09:02] source=quibbit-client Connection closed.\n"},
        LogCase{"null_user", "Connection closed.", "quibbit-client", nullptr,
                "[2026/03/05 07:09:02] source=quibbit-client Connection closed.\n"},
        LogCase{"with_user", "Unable to connect to the bridge.", "quibbit-client", "Bob",
                "[2026/03/05 07:09:02] source=quibbit-client user=Bob Unable to connect to the bridge.\n"},
        LogCase{"percent_signs_kept", "100% |07done %s", "quibbit-client", "a%sb",
                "[2026/03/05 07:09:02] source=quibbit-client user=a%sb 100% |07done %s\n"},
        LogCase{"null_message_and_source", nullptr, nullptr, "Bob",
                "[2026/03/05 07:09:02] source= user=Bob \n"}),
    [](const ::testing::TestParamInfo<LogCase> &info) { return std::string(info.param.name); });

TEST_F(ActivityLog, EntriesAreAppended) {
  writeToLogAt(Fixed(), "first", "quibbit-client", "Bob");
  // The second entry is 3600 * 24 * 300 + 5 = 25,920,005 seconds later. Each call appends, so both
  // lines appear in call order.
  writeToLogAt(Fixed() + 3600 * 24 * 300 + 5, "second", "quibbit-client", "");
  EXPECT_EQ(Log(),
            "[2026/03/05 07:09:02] source=quibbit-client user=Bob first\n"
            "[2026/12/30 07:09:07] source=quibbit-client second\n");
}

TEST_F(ActivityLog, TimeIsLocal) {
  // "EST5" is five hours behind UTC with no daylight rule, and tzset applies it. 07:09:02 UTC is
  // therefore logged as 02:09:02, which proves the timestamp uses local time.
  setenv("TZ", "EST5", 1);
  tzset();
  writeToLogAt(Fixed(), "x", "s", "");
  EXPECT_EQ(Log(), "[2026/03/05 02:09:02] source=s x\n");
}

TEST_F(ActivityLog, CurrentTimeVariant) {
  writeToLog("now", "quibbit-client", "Bob");
  const std::string log = Log();
  // The current time cannot be predicted, so only the total length and the text after the
  // 20-character "[YYYY/MM/DD HH:MM:SS" prefix are checked.
  ASSERT_EQ(log.size(), std::string("[2026/03/05 07:09:02] source=quibbit-client user=Bob now\n").size());
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log.substr(20), "] source=quibbit-client user=Bob now\n");
}

TEST_F(ActivityLog, LongMessageIsWrittenWhole) {
  const std::string message(5000, 'm');
  // A 5000-byte message is not cut to any fixed line length.
  writeToLogAt(Fixed(), message.c_str(), "quibbit-client", "Bob");
  EXPECT_EQ(Log(), "[2026/03/05 07:09:02] source=quibbit-client user=Bob " + message + "\n");
}

TEST_F(ActivityLog, FormatLogLineIsBounded) {
  char buf[16];
  std::memset(buf, 'G', sizeof buf);
  // Like snprintf, formatLogLine returns the length of the full line while writing at most size -
  // 1 characters plus a terminator. Bytes from index 10 onward must keep their 'G' fill.
  const int n = formatLogLine(buf, 10, Fixed(), "message", "src", "");
  EXPECT_EQ(n, static_cast<int>(std::strlen("[2026/03/05 07:09:02] source=src message\n")));
  EXPECT_STREQ(buf, "[2026/03/");
  for (std::size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'G') << i;
}

TEST_F(ActivityLog, UnwritableDirectoryLosesTheEntrySilently) {
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  // The directory allows no new files, so the log cannot be created. writeToLogAt returns without
  // reporting anything, and the mode is set back afterwards so the directory can be removed.
  if (!AsUnprivileged([&] { writeToLogAt(Fixed(), "lost", "quibbit-client", "Bob"); })) {
    GTEST_SKIP() << "cannot drop privileges";
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_FALSE(fs::exists("quibbit.log"));
}

TEST_F(ActivityLog, TwoThreadsWriteWholeLines) {
  // Two threads each append 200 entries. Every line read back must be one of the two whole lines,
  // with 200 of each, which shows that concurrent calls do not mix text within a line.
  auto writer = [](const char *who) {
    for (int i = 0; i < 200; ++i) writeToLogAt(Fixed(), "message from a thread", "quibbit-client", who);
  };
  std::thread a(writer, "main");
  std::thread b(writer, "recv");
  a.join();
  b.join();
  std::istringstream in(Log());
  std::string line;
  int mainLines = 0, recvLines = 0;
  while (std::getline(in, line)) {
    if (line == "[2026/03/05 07:09:02] source=quibbit-client user=main message from a thread") {
      ++mainLines;
    } else if (line == "[2026/03/05 07:09:02] source=quibbit-client user=recv message from a thread") {
      ++recvLines;
    } else {
      ADD_FAILURE() << "torn line: " << line;
    }
  }
  EXPECT_EQ(mainLines, 200);
  EXPECT_EQ(recvLines, 200);
}

}  // namespace
