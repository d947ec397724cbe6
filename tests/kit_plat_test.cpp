// Platform services: timers, the kit clock, paths, strings, sizes, files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BXPlat.h"
#include "brannix.h"
#include "temp_dir.h"

namespace {

TEST(Timer, ZeroDurationIsElapsedAtOnce) {
  BXTimer t;
  BXTimerStart(&t, 0);
  EXPECT_TRUE(BXTimerElapsed(&t));
  // A zero duration counts as elapsed on the first check, with no time left.
  EXPECT_EQ(BXTimerLeft(&t), 0u);
}

TEST(Timer, RunningTimerIsNotElapsedAndCountsDown) {
  BXTimer t;
  BXTimerStart(&t, 60000);
  EXPECT_FALSE(BXTimerElapsed(&t));
  uint32_t left = BXTimerLeft(&t);
  EXPECT_GT(left, 59000u);
  // Some time passes between start and check, so the test accepts anything in (59000, 60000]
  // rather than an exact value.
  EXPECT_LE(left, 60000u);
}

TEST(Timer, SurvivesTheWrapOfTheMillisecondCount) {
  // Put the 32-bit count just short of its wrap, start a timer across it.
  uint32_t raw = BXPlatMonotonicMs();
  // The offset puts the shifted count 20 ms short of UINT32_MAX, so this 100 ms timer starts
  // before the wrap and ends after it.
  BXPlatSetMonotonicOffsetForTest(UINT32_MAX - raw - 20);
  BXTimer t;
  BXTimerStart(&t, 100);
  EXPECT_GT(t.start_ms, UINT32_MAX - 1000);
  EXPECT_FALSE(BXTimerElapsed(&t));
  usleep(50 * 1000);  // now past the wrap
  EXPECT_LT(BXPlatMonotonicMs(), 1000u);
  // After 50 ms the count has wrapped to below 1000, yet the timer is not elapsed. Elapsed time
  // must therefore come from unsigned subtraction, not from comparing the raw counts.
  EXPECT_FALSE(BXTimerElapsed(&t));
  EXPECT_GT(BXTimerLeft(&t), 0u);
  usleep(80 * 1000);
  EXPECT_TRUE(BXTimerElapsed(&t));
  EXPECT_EQ(BXTimerLeft(&t), 0u);
  // Resets the offset so later tests see the real count.
  BXPlatSetMonotonicOffsetForTest(0);
}

struct timespec gFakeNow;
void fakeClock(struct timespec *now) { *now = gFakeNow; }

TEST(KitClock, NeverRunsBackwardsWhenTheSystemClockIsSetBack) {
  gFakeNow = {1000000, 500000000};
  BXPlatSetRealtimeSourceForTest(fakeClock);
  BXSessionTimeInitialize();
  // Start was 1000000.5 s, so 1000010.25 s is 9.75 s later: 9 s and 750 ms.
  gFakeNow = {1000010, 250000000};  // 9.75 s later
  uint32_t s;
  uint16_t ms;
  BXSessionTimeGet(&s, &ms);
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(ms, 750u);
  gFakeNow = {1000003, 0};  // clock set back
  // Setting the clock back to 1000003 s leaves the reading at 9.750 s; the session time never goes
  // down.
  BXSessionTimeGet(&s, &ms);
  EXPECT_EQ(s, 9u);
  EXPECT_EQ(ms, 750u);
  gFakeNow = {999999, 0};  // before the start instant
  BXSessionTimeGet(&s, nullptr);
  EXPECT_EQ(s, 9u);
  gFakeNow = {1000020, 600000000};
  BXSessionTimeGet(nullptr, &ms);
  // 1000020.6 - 1000000.5 = 20.1 s, so the millisecond part is 100. Either output pointer may be
  // null.
  EXPECT_EQ(ms, 100u);
  BXPlatSetRealtimeSourceForTest(nullptr);
}

struct MakeFilenameCase {
  const char *directory;
  const char *name;
  size_t size;
  int result;
  const char *expected;
};

TEST(MakeFilename, JoinsDirectoryAndName) {
  // A trailing slash is not doubled, and an empty directory yields the name alone. "dir/x" needs 6
  // bytes with its terminator; with 5 the result is 10 and the output buffer is left untouched.
  const MakeFilenameCase cases[] = {
      {"dir", "x", 64, 0, "dir/x"},
      {"dir/", "x", 64, 0, "dir/x"},
      {"", "x", 64, 0, "x"},
      {"dir", "x", 6, 0, "dir/x"},   // exactly fits with its terminator
      {"dir", "x", 5, 10, "untouched"},  // one short
      {"dir/", "x", 5, 10, "untouched"},
  };
  for (const auto &c : cases) {
    char out[64] = "untouched";
    EXPECT_EQ(BXMakeFilename(out, c.directory, c.name, c.size), c.result) << c.directory << " + " << c.name;
    EXPECT_STREQ(out, c.expected) << c.directory << " + " << c.name;
  }
}

TEST(MakeFilename, DirectoryMayBeTheOutputBuffer) {
  char buffer[32] = "base";
  // The directory argument may alias the output buffer.
  EXPECT_EQ(BXMakeFilename(buffer, buffer, "file.txt", sizeof buffer), 0);
  EXPECT_STREQ(buffer, "base/file.txt");
}

TEST(Strings, NormalizeLine) {
  struct {
    const char *in;
    const char *out;
    bool newline;
  } cases[] = {
      {"abc\r\n", "abc", true}, {"abc\r", "abc", false}, {"\n", "", true},
      {"abc", "abc", false},    {"abc\n\n", "abc\n", true}, {"", "", false},
  };
  // Only one line ending is removed, so "abc\n\n" keeps a '\n'. The flag reports whether a '\n'
  // was present, which means a lone '\r' gives false. It starts at the opposite value so each case
  // proves that it is written.
  for (const auto &c : cases) {
    char buffer[16];
    strcpy(buffer, c.in);
    bool newline = !c.newline;
    EXPECT_EQ(BXStringNormalizeLine(buffer, &newline), strlen(c.out));
    EXPECT_STREQ(buffer, c.out);
    EXPECT_EQ(newline, c.newline);
  }
}

TEST(Strings, BoundedCopyAlwaysTerminates) {
  char dst[6];
  memset(dst, 'x', sizeof dst);
  // A 6-byte buffer keeps 5 characters and the terminator.
  BXStringCopy(dst, "a much longer text", sizeof dst);
  EXPECT_STREQ(dst, "a muc");
  BXStringCopy(dst, "ab", sizeof dst);
  EXPECT_STREQ(dst, "ab");
}

TEST(Strings, PascalConversions) {
  unsigned char pascal[300];
  // The length byte is capped at the given maximum, 5 here, and at 255 even when the maximum is
  // larger.
  BXStringCToPascal(pascal, 5, "Hello, world");
  EXPECT_EQ(pascal[0], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pascal + 1), 5), "Hello");

  std::string longText(400, 'z');
  BXStringCToPascal(pascal, 1000, longText.c_str());
  EXPECT_EQ(pascal[0], 255);

  char c[16] = "junk";
  const unsigned char ok[] = {3, 'a', 'b', 'c'};
  EXPECT_STREQ(BXStringPascalToC(c, ok, 10), "abc");
  const unsigned char tooLong[] = {12, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  // A stored length of 12 exceeds the limit of 10, so the result is an empty string rather than a
  // cut one.
  EXPECT_STREQ(BXStringPascalToC(c, tooLong, 10), "");
}

TEST(Strings, TailAndCase) {
  // The tail comparison ignores case, an empty tail always matches, and a tail longer than the
  // text never does.
  EXPECT_TRUE(BXStringHasTail("DOOR32.SYS", ".sys"));
  EXPECT_TRUE(BXStringHasTail("x", ""));
  EXPECT_FALSE(BXStringHasTail("sys", ".sys"));
  char text[] = "Mixed Case 123";
  EXPECT_STREQ(bx_strupr(text), "MIXED CASE 123");
  EXPECT_STREQ(bx_strlwr(text), "mixed case 123");
}

TEST(Arithmetic, SizesRefuseOverflow) {
  size_t out = 7;
  EXPECT_TRUE(BXSizeAdd(2, 3, &out));
  EXPECT_EQ(out, 5u);
  EXPECT_FALSE(BXSizeAdd(SIZE_MAX, 1, &out));
  // A null output pointer is refused, just like an overflow.
  EXPECT_FALSE(BXSizeAdd(1, 1, nullptr));
  EXPECT_TRUE(BXSizeMultiply(6, 7, &out));
  EXPECT_EQ(out, 42u);
  EXPECT_FALSE(BXSizeMultiply(SIZE_MAX / 2 + 1, 2, &out));
  EXPECT_FALSE(BXSizeMultiply(2, 2, nullptr));
}

TEST(Arithmetic, DoubleWords) {
  uint32_t q = 0, r = 0;
  EXPECT_TRUE(BXDWordDivide(&q, &r, 17, 5));
  EXPECT_EQ(q, 3u);
  EXPECT_EQ(r, 2u);
  EXPECT_TRUE(BXDWordDivide(nullptr, &r, 17, 5));
  EXPECT_FALSE(BXDWordDivide(&q, &r, 1, 0));
  // 0x10000 * 0x10001 is 0x100010000, which keeps only its low 32 bits, 0x10000.
  EXPECT_EQ(BXDWordMultiply(0x10000, 0x10001), 0x10000u);
  EXPECT_EQ(BXDWordShiftLeft(1, 31), 0x80000000u);
  EXPECT_EQ(BXDWordShiftRight(0x80000000u, 31), 1u);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }
  // Creates or truncates the file and writes the content; the default "x" gives a one-byte file.
  void touch(const char *name, const char *content = "x") const {
    FILE *f = fopen(path(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(content, f);
    fclose(f);
  }
  qbtest::TempDir tmp_{"bxplat"};
  std::string dir_;
};

TEST_F(TempDir, FileAccessModes) {
  // As root, the group is dropped before the user, since after seteuid the process can no longer
  // change its group.
  chmod(dir_.c_str(), 0777);
  // Running as root would defeat the permission checks.
  if (geteuid() == 0) {
    ASSERT_EQ(setegid(65534), 0);
    ASSERT_EQ(seteuid(65534), 0);
  }
  std::string missing = path("missing.txt");
  // The return value is true when access is refused, so a missing file is refused in every mode.
  for (int mode : {0, 2, 4, 6}) EXPECT_TRUE(BXFileAccessMode(missing.c_str(), mode)) << mode;

  std::string readOnly = path("ro.txt");
  FILE *f = fopen(readOnly.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  chmod(readOnly.c_str(), 0444);
  EXPECT_FALSE(BXFileAccessMode(readOnly.c_str(), 0));
  EXPECT_FALSE(BXFileAccessMode(readOnly.c_str(), 4));
  // On a read-only file, modes 0 and 4 are allowed and modes 2 and 6 are refused.
  EXPECT_TRUE(BXFileAccessMode(readOnly.c_str(), 2));
  EXPECT_TRUE(BXFileAccessMode(readOnly.c_str(), 6));
  if (getuid() == 0) {
    // The real uid is still 0, so the effective user comes back first and can then restore the
    // group.
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
  }
}

TEST_F(TempDir, DirectorySearchFiltersDirectoriesAndReportsFiles) {
  touch("a.txt", "hello");
  touch("b.txt");
  mkdir(path("sub.txt").c_str(), 0755);

  BXDir *dir = nullptr;
  ASSERT_EQ(BXDirOpen(path("*.txt").c_str(), 0, &dir), 0);
  BXDirEntry entry;
  std::set<std::string> names;
  while (BXDirRead(dir, &entry) == 0) {
    names.insert(entry.name);
    // With no directory flag, the matching directory "sub.txt" is left out; passing
    // BX_ATTR_DIRECTORY below lets it in.
    EXPECT_FALSE(entry.attributes & BX_ATTR_DIRECTORY);
    if (std::string(entry.name) == "a.txt") {
      EXPECT_EQ(entry.size, 5u);
    }
  }
  // After the last entry, BXDirRead returns 5, and it goes on returning 5.
  EXPECT_EQ(BXDirRead(dir, &entry), 5);
  BXDirClose(dir);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));

  ASSERT_EQ(BXDirOpen(path("*.txt").c_str(), BX_ATTR_DIRECTORY, &dir), 0);
  names.clear();
  while (BXDirRead(dir, &entry) == 0) names.insert(entry.name);
  BXDirClose(dir);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "sub.txt"}));

  // A pattern that matches nothing returns 4 and leaves the handle null.
  EXPECT_EQ(BXDirOpen(path("*.none").c_str(), 0, &dir), 4);
  EXPECT_EQ(dir, nullptr);
}

TEST_F(TempDir, FileSizeKeepsThePosition) {
  touch("s.txt", "0123456789");
  FILE *f = fopen(path("s.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  fseek(f, 3, SEEK_SET);
  EXPECT_EQ(BXFileSize(f), 10u);
  // BXFileSize reports the full length and puts the read position back where it was.
  EXPECT_EQ(ftell(f), 3);
  fclose(f);
  EXPECT_FALSE(BXFileDelete(path("s.txt").c_str()));
  // Delete returns false on success, so a second delete of the same file returns true.
  EXPECT_TRUE(BXFileDelete(path("s.txt").c_str()));
}

volatile sig_atomic_t gAlarms = 0;
void onAlarm(int) { gAlarms = gAlarms + 1; }

TEST(Sleep, ContinuesAfterASignalCutsItShort) {
  struct sigaction action {};
  action.sa_handler = onAlarm;  // no SA_RESTART: the signal interrupts nanosleep
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  struct itimerval timer {};
  timer.it_value.tv_usec = 10000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  uint32_t before = BXPlatMonotonicMs();
  // A timer raises SIGALRM after 10 ms, partway through the 60 ms sleep. Since at least 60 ms
  // still pass, the sleep must carry on for the remaining time after the interruption.
  BXPlatSleep(60);
  uint32_t slept = BXPlatMonotonicMs() - before;
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(gAlarms, 1);
  EXPECT_GE(slept, 60u);
}

}  // namespace
