// BBSDEV.DRP: the strict drop file.  Each rule broken refuses the file
// without touching the control block; a valid file fills it, and its
// deadline governs the caller's time once the kit runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "BXInQue.h"
#include "BXSync.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

using qbtest::TempDir;

// A valid file, line by line (index 0 is line 1).
std::vector<std::string> validLines() {
  return {"1.0",    "socket", "5",   "John Public", "user-17", "80",        "24", "Y",     "N",   "",
          "",       "UTF-8",  "en-US", "x",         "My BBS",  "The Sysop", "100", "2",   "Y"};
}

// The end of line goes after every line, the last one included, so the text always ends with `eol`
// and an empty vector gives "". The "no final line feed" case depends on this when it strips
// exactly one byte.
std::string join(const std::vector<std::string> &lines, const char *eol = "\n") {
  std::string text;
  for (const auto &line : lines) text += line + eol;
  return text;
}

// One line changed.
std::string with(size_t line, const std::string &value) {
  // `line` counts from 1, so with(4, ...) replaces index 3, the caller name. Values of 0 or above
  // 19 would index outside the vector.
  auto lines = validLines();
  lines[line - 1] = value;
  return join(lines);
}

// The kit and the BBSDEV state are reset both before and after each test, so flags set by an
// accepted file never reach the next test.
class BBSDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::ResetKit();
    BXInitClearBBSDevState();
  }
  void TearDown() override {
    BXInitClearBBSDevState();
    qbtest::ResetKit();
  }
  // Each call overwrites the same BBSDEV.DRP in the temp directory. The reader refuses relative
  // paths, so the path from dir.write must be absolute for valid texts to pass.
  bool readText(const std::string &text) { return BXInitReadBBSDevDropFile(dir.write("BBSDEV.DRP", text).c_str()); }
  TempDir dir;
};

TEST_F(BBSDevTest, ValidFileFillsTheControlBlock) {
  ASSERT_TRUE(readText(join(validLines())));
  const bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 14);
  EXPECT_TRUE(bBBSDevSession);
  EXPECT_FALSE(c.bx_force_local);
  EXPECT_TRUE(c.use_socket);
  EXPECT_EQ(c.open_handle, 5);
  EXPECT_TRUE(bBBSDevOpenHandleSet);
  EXPECT_EQ(nBBSDevComMethod, BX_COM_SOCKET);
  EXPECT_STREQ(c.user_name, "John Public");
  EXPECT_STREQ(c.user_handle, "John Public");
  EXPECT_STREQ(pszBBSDevUserID, "user-17");
  EXPECT_STREQ(szBBSDevUserId, "user-17");
  EXPECT_EQ(c.user_screenwidth, 80);
  EXPECT_EQ(c.user_screen_length, 24);
  EXPECT_TRUE(c.user_ansi);
  EXPECT_FALSE(c.user_rip);
  EXPECT_FALSE(bBBSDevDeadlineSet);
  EXPECT_EQ(c.user_timelimit, 0);
  EXPECT_TRUE(c.cp437_utf8);
  EXPECT_STREQ(c.system_name, "My BBS");
  EXPECT_STREQ(c.sysop_name, "The Sysop");
  EXPECT_EQ(c.user_security, 100);
  EXPECT_EQ(c.node, 2);
  EXPECT_FALSE(c.bx_silent_mode);
  EXPECT_EQ(c.baud, 1u);
  EXPECT_TRUE(bx_get_user_8bit());
  EXPECT_NE(pszBBSDevStorage, nullptr);
}

// A file and how it must come out: refused, or accepted with a check.
struct Case {
  const char *name;
  std::string text;
  bool valid;
  std::function<void()> check;
};

TEST_F(BBSDevTest, EveryRuleOfTheFile) {
  const std::vector<std::string> base = validLines();
  auto version11 = base;
  version11[0] = "1.1";
  version11.push_back("anything at all, even\ttabs");
  auto version10long = base;
  version10long.push_back("extra");
  const std::string name40 = std::string(38, 'B') + "\xc3\xa9";  // 40 bytes, the 39th starts a character
  const bx_control_t &c = bx_control;
  // The lambdas capture `c` by reference, so each check reads bx_control as the read of its own
  // case left it.
  const std::vector<Case> cases = {
      // the text as a whole
      {"line feeds end every line", join(base), true, nullptr},
      {"CR LF line ends", join(base, "\r\n"), true, [&] { EXPECT_STREQ(c.user_name, "John Public"); }},
      {"no final line feed", join(base).substr(0, join(base).size() - 1), false, nullptr},
      {"lone carriage return", with(4, "John\rPublic"), false, nullptr},
      {"trailing carriage return", join(base) + "\r", false, nullptr},
      {"byte-order mark", "\xef\xbb\xbf" + join(base), false, nullptr},
      {"NUL byte", with(16, std::string("The\0Sysop", 9)), false, nullptr},
      {"18 lines", join(std::vector<std::string>(base.begin(), base.end() - 1)), false, nullptr},
      {"empty file", "", false, nullptr},
      // versions
      {"1.0 with 20 lines", join(version10long), false, nullptr},
      {"1.1 with 20 lines", join(version11), true, nullptr},
      {"1.12", with(1, "1.12"), true, nullptr},
      {"1.01", with(1, "1.01"), false, nullptr},
      {"2.0", with(1, "2.0"), false, nullptr},
      {"1.", with(1, "1."), false, nullptr},
      // characters
      {"trailing space", with(4, "John Public "), false, nullptr},
      {"leading no-break space", with(4, "\xc2\xa0John"), false, nullptr},
      {"trailing ideographic space", with(16, "Sysop\xe3\x80\x80"), false, nullptr},
      {"tab inside", with(4, "John\tPublic"), false, nullptr},
      {"DEL inside", with(4, "John\x7fPublic"), false, nullptr},
      {"C1 control inside", with(4, "John\xc2\x85Public"), false, nullptr},
      {"overlong slash", with(4, "John\xc0\xafPublic"), false, nullptr},
      {"surrogate", with(4, "John\xed\xa0\x80"), false, nullptr},
      {"beyond U+10FFFF", with(4, "John\xf4\x90\x80\x80"), false, nullptr},
      {"cut character", with(4, "John\xc3"), false, nullptr},
      {"accented name", with(4, "J\xc3\xbcrgen M\xc3\xbcller"), true,
       [&] { EXPECT_STREQ(c.user_name, "J\xc3\xbcrgen M\xc3\xbcller"); }},
      // connection
      {"winserial", with(2, "winserial"), false, nullptr},
      {"socket without descriptor", with(3, ""), false, nullptr},
      {"stdio with descriptor", [] {
         auto l = validLines();
         l[1] = "stdio";
         return join(l);
       }(),
       false, nullptr},
      {"stdio", [] {
         // With both lines changed, stdio becomes valid.
         auto l = validLines();
         l[1] = "stdio";
         l[2] = "";
         return join(l);
       }(),
       true,
       [&] {
         // Under stdio no descriptor is recorded: open_handle stays 0 and the handle flag stays
         // false.
         EXPECT_FALSE(c.bx_force_local);
         EXPECT_FALSE(c.use_socket);
         EXPECT_EQ(c.open_handle, 0);
         EXPECT_FALSE(bBBSDevOpenHandleSet);
         EXPECT_EQ(nBBSDevComMethod, BX_COM_STDIO);
       }},
      {"local", [] {
         auto l = validLines();
         l[1] = "local";
         l[2] = "";
         return join(l);
       }(),
       true,
       [&] {
         // "local" forces local mode yet uses the same BX_COM_STDIO method as stdio.
         EXPECT_TRUE(c.bx_force_local);
         EXPECT_FALSE(c.use_socket);
         EXPECT_EQ(nBBSDevComMethod, BX_COM_STDIO);
       }},
      {"serial", with(2, "serial"), true,
       [&] {
         EXPECT_FALSE(c.use_socket);
         EXPECT_EQ(c.open_handle, 5);
         EXPECT_TRUE(bBBSDevOpenHandleSet);
         EXPECT_EQ(nBBSDevComMethod, BX_COM_STDIO);
         EXPECT_TRUE(c.bx_disable & BX_DISABLE_NO_SET_BPS);
       }},
      {"descriptor 0", with(3, "0"), true, [&] { EXPECT_TRUE(bBBSDevOpenHandleSet); }},
      {"largest descriptor", with(3, "2147483647"), true, [&] { EXPECT_EQ(c.open_handle, 2147483647); }},
      {"descriptor too large", with(3, "2147483648"), false, nullptr},
      {"descriptor with a leading zero", with(3, "05"), false, nullptr},
      {"negative descriptor", with(3, "-5"), false, nullptr},
      // caller
      {"empty name", with(4, ""), false, nullptr},
      {"empty user ID", with(5, ""), false, nullptr},
      {"long name", with(4, std::string(50, 'n')), true,
       [&] { EXPECT_EQ(std::string(c.user_name), std::string(35, 'n')); }},
      // screen
      {"300 columns", with(6, "300"), true, [&] { EXPECT_EQ(c.user_screenwidth, 255); }},
      {"0 columns", with(6, "0"), false, nullptr},
      {"080 columns", with(6, "080"), false, nullptr},
      {"65536 lines", with(7, "65536"), false, nullptr},
      {"65535 lines", with(7, "65535"), true, [&] { EXPECT_EQ(c.user_screen_length, 65535); }},
      {"ANSI lower case", with(8, "y"), false, nullptr},
      {"RIP", with(9, "Y"), true, [&] { EXPECT_TRUE(c.user_rip); }},
      // reserved line
      {"reserved 2.10.1", with(10, "2.10.1"), true, nullptr},
      {"reserved 3", with(10, "3"), true, nullptr},
      {"reserved 2..1", with(10, "2..1"), false, nullptr},
      {"reserved 02", with(10, "02"), false, nullptr},
      {"reserved 1.", with(10, "1."), false, nullptr},
      // deadline
      {"leap day 2024", with(11, "2024-02-29T12:00:00Z"), true,
       [&] {
         // 2024-02-29T12:00:00Z is 1709208000 seconds after the epoch. At read time any deadline
         // sets the limit to 32767; the minutes actually left are worked out only once the kit
         // runs (see DeadlineCountsTheMinutesDown).
         EXPECT_TRUE(bBBSDevDeadlineSet);
         EXPECT_EQ(nBBSDevDeadline, 1709208000);
         EXPECT_EQ(c.user_timelimit, 32767);
       }},
      {"no leap day 2023", with(11, "2023-02-29T12:00:00Z"), false, nullptr},
      {"no leap day 1900", with(11, "1900-02-29T12:00:00Z"), false, nullptr},
      {"leap day 2000", with(11, "2000-02-29T00:00:00Z"), true, [&] { EXPECT_EQ(nBBSDevDeadline, 951782400); }},
      {"before 1970", with(11, "1969-12-31T23:59:59Z"), true,
       [&] {
         // A deadline before the epoch is accepted and clamped to 0, the same value the epoch
         // itself gives.
         EXPECT_TRUE(bBBSDevDeadlineSet);
         EXPECT_EQ(nBBSDevDeadline, 0);
       }},
      {"epoch", with(11, "1970-01-01T00:00:00Z"), true, [&] { EXPECT_EQ(nBBSDevDeadline, 0); }},
      {"hour 24", with(11, "2024-01-01T24:00:00Z"), false, nullptr},
      {"second 60", with(11, "2024-01-01T23:59:60Z"), false, nullptr},
      {"April 31", with(11, "2024-04-31T00:00:00Z"), false, nullptr},
      {"month 13", with(11, "2024-13-01T00:00:00Z"), false, nullptr},
      {"space for T", with(11, "2024-01-01 00:00:00Z"), false, nullptr},
      {"no Z", with(11, "2024-01-01T00:00:00"), false, nullptr},
      {"offset", with(11, "2024-01-01T00:00:00+01:00"), false, nullptr},
      // encoding and language
      {"ibm437 in any case", with(12, "ibm437"), true,
       [&] { EXPECT_TRUE(c.cp437_utf8) << "left as the program or command line set it"; }},
      {"utf-8 in any case", with(12, "utf-8"), true, [&] { EXPECT_TRUE(c.cp437_utf8); }},
      {"latin1", with(12, "ISO-8859-1"), false, nullptr},
      {"grandfathered tag", with(13, "i-KLINGON"), true, nullptr},
      {"empty language", with(13, ""), false, nullptr},
      {"bad language", with(13, "en--US"), false, nullptr},
      // required texts
      {"empty line 14", with(14, ""), false, nullptr},
      {"empty BBS name", with(15, ""), false, nullptr},
      {"empty sysop name", with(16, ""), false, nullptr},
      {"BBS name cut at a character", with(15, name40), true,
       [&] { EXPECT_EQ(std::string(c.system_name), std::string(38, 'B')); }},
      // access and node
      {"sysop", with(17, "sysop"), true,
       [&] {
         // Only the lower-case word is accepted: "sysop" sets bIsSysop and leaves bIsCoSysop at 0,
         // while "Sysop" is refused.
         EXPECT_EQ(bIsSysop, 1);
         EXPECT_EQ(bIsCoSysop, 0);
       }},
      {"cosysop", with(17, "cosysop"), true, [&] { EXPECT_EQ(bIsCoSysop, 1); }},
      {"Sysop", with(17, "Sysop"), false, nullptr},
      {"access 70000", with(17, "70000"), true, [&] { EXPECT_EQ(c.user_security, 65535); }},
      {"access 0", with(17, "0"), true, [&] { EXPECT_EQ(c.user_security, 0); }},
      {"largest access", with(17, "18446744073709551615"), true, [&] { EXPECT_EQ(c.user_security, 65535); }},
      {"access too large", with(17, "18446744073709551616"), false, nullptr},
      {"access 0100", with(17, "0100"), false, nullptr},
      {"node 70000", with(18, "70000"), true, [&] { EXPECT_EQ(c.node, 65535); }},
      {"node 07", with(18, "07"), false, nullptr},
      {"node empty", with(18, ""), false, nullptr},
      // local display
      {"no local display", with(19, "N"), true, [&] { EXPECT_TRUE(c.bx_silent_mode); }},
      {"local display yes", with(19, "Yes"), false, nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp is called by hand, so every case starts from a reset kit and cleared BBSDEV state.
    // gtest runs TearDown only once, after the last case.
    SetUp();
    // Whatever the program set before (bytes of 1 are valid in every
    // field, flags included): a refused file leaves all of it.
    memset(&bx_control, 0x01, sizeof bx_control);
    // This snapshot is what a refused file must leave behind, byte for byte.
    std::vector<unsigned char> before(sizeof bx_control);
    memcpy(before.data(), &bx_control, sizeof bx_control);
    bool read = readText(tc.text);
    EXPECT_EQ(read, tc.valid);
    if (!read) {
      // memcmp covers the whole struct, so a write to any field before the refusal fails the case.
      EXPECT_EQ(memcmp(before.data(), &bx_control, sizeof bx_control), 0) << "a refused file changes no field";
      EXPECT_FALSE(bBBSDevSession);
      // A refused file also leaves no storage allocated.
      EXPECT_EQ(pszBBSDevStorage, nullptr);
    } else if (tc.check) {
      tc.check();
    }
    // Zeroing leaves no 0x01 pattern in the block once the loop ends and TearDown runs.
    memset(&bx_control, 0, sizeof bx_control);
  }
}

TEST_F(BBSDevTest, SizeLimitAndPath) {
  // Later lines of a 1.x file are not read, but count towards the size.
  auto lines = validLines();
  lines[0] = "1.1";
  std::string text = join(lines);
  // The filler makes the total exactly 8191 bytes. If the text is N bytes, the filler is 8190 - N,
  // and with the final line feed that gives N + 8190 - N + 1 = 8191. One more 'z' makes 8192,
  // which is refused.
  std::string filler(8191 - text.size() - 1, 'z');
  EXPECT_TRUE(readText(text + filler + "\n")) << "8191 bytes";
  EXPECT_FALSE(readText(text + filler + "z\n")) << "8192 bytes";
  EXPECT_FALSE(BXInitReadBBSDevDropFile("BBSDEV.DRP")) << "a relative path";
  std::string file = dir.write("x.drp", join(validLines()));
  // The path is the file name behind a dot, for example "./x.drp": substr from the last '/' gives
  // "/x.drp", and "." is put in front. It is refused even though the file exists.
  EXPECT_FALSE(BXInitReadBBSDevDropFile(("." + file.substr(file.rfind('/'))).c_str()));
  // A null path, a missing file and a directory are each refused rather than read.
  EXPECT_FALSE(BXInitReadBBSDevDropFile(nullptr));
  EXPECT_FALSE(BXInitReadBBSDevDropFile((dir.path() + "/missing.drp").c_str()));
  EXPECT_FALSE(BXInitReadBBSDevDropFile(dir.path().c_str())) << "a directory";
}

// No reset happens between the two reads. The refused second read must itself undo everything the
// first one set: session, deadline, handle flag and both copies of the user ID.
TEST_F(BBSDevTest, FailureClearsAnEarlierSession) {
  ASSERT_TRUE(readText(with(11, "2030-01-01T00:00:00Z")));
  EXPECT_TRUE(bBBSDevDeadlineSet);
  ASSERT_FALSE(readText(with(4, "")));
  EXPECT_FALSE(bBBSDevSession);
  EXPECT_FALSE(bBBSDevDeadlineSet);
  EXPECT_FALSE(bBBSDevOpenHandleSet);
  EXPECT_EQ(pszBBSDevUserID, nullptr);
  EXPECT_STREQ(szBBSDevUserId, "");
}

// Letter case is ignored, and listed irregular tags such as "i-default" pass while "i-unknown"
// does not. Repeated variants, repeated singletons, empty subtags and non-ASCII bytes are refused.
TEST(BBSDevLanguageTag, WellFormedTags) {
  const struct {
    const char *tag;
    bool valid;
  } cases[] = {
      {"en", true},           {"en-US", true},          {"EN-us", true},
      {"de-CH-1996", true},   {"sr-Latn-RS", true},     {"zh-Hant-TW", true},
      {"es-419", true},       {"zh-cmn-Hans-CN", true}, {"ar-aao-abc-abd", true},
      {"sl-rozaj-biske", true}, {"en-a-bbb-x-a-ccc", true}, {"x-whatever", true},
      {"qaa-Qaaa-QM-x-southern", true}, {"en-GB-oed", true}, {"zh-min-nan", true},
      {"I-DEFAULT", true},    {"de-Latn-DE-u-co-phonebk", true},
      {"", false},            {"e", false},             {"en-", false},
      {"-en", false},         {"en--US", false},        {"en_US", false},
      {"abcdefghi", false},   {"en-a", false},          {"en-x", false},
      {"x", false},           {"de-1996-1996", false},  {"de-rozaj-ROZAJ", false},
      {"en-a-bbb-a-ccc", false}, {"ar-aao-abc-abd-abe", false}, {"en-US-US", false},
      {"en-Latn-Latn", false}, {"1234", false},         {"en-\xc3\xa9", false},
      {"i-unknown", false},
  };
  for (const auto &tc : cases) EXPECT_EQ(BXBBSDevLanguageTagValid(tc.tag), tc.valid) << tc.tag;
}

// `out` holds 6 bytes, so at most 5 bytes of text plus the terminator. A multi-byte character is
// kept only if all of its bytes fit; otherwise it is dropped whole along with everything after it.
TEST(BBSDevCopyText, NeverCutsACharacter) {
  char out[6];
  BXBBSDevCopyText(out, sizeof out, "abcde");
  EXPECT_STREQ(out, "abcde");
  BXBBSDevCopyText(out, sizeof out, "abcd\xc3\xa9");  // é would need bytes 5 and 6
  EXPECT_STREQ(out, "abcd");
  // The euro sign takes bytes 3 to 5, so it fits, and the trailing "x" is dropped.
  BXBBSDevCopyText(out, sizeof out, "ab\xe2\x82\xac" "x");  // € fits exactly
  EXPECT_STREQ(out, "ab\xe2\x82\xac");
  BXBBSDevCopyText(out, sizeof out, "abc\xe2\x82\xac");
  EXPECT_STREQ(out, "abc");
  // The first four-byte character fits in 4 bytes; the second would need 8 and is dropped.
  BXBBSDevCopyText(out, sizeof out, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
  EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
}

// ---- the deadline once the kit runs ---------------------------------------------------

time_t gNow;
// The kernel reads the time through this function once it is installed, so tests move time only by
// setting gNow.
time_t fakeNow() { return gNow; }

class BBSDevSessionTest : public BBSDevTest {
 protected:
  void SetUp() override {
    BBSDevTest::SetUp();
    gNow = 1800000000;
    // This replaces the kernel clock for the whole test; TearDown restores it by passing nullptr.
    BXKrnlSetClockForTest(fakeNow);
  }
  void TearDown() override {
    // Removed so that later tests never start from this test's file.
    unsetenv("BBSDEV_DRP");
    BXKrnlSetClockForTest(nullptr);
    BBSDevTest::TearDown();
  }
  // Starts the kit from a BBSDEV.DRP naming one end of a loopback pair.
  void start(const std::string &deadline) {
    qbtest::FdPair pair;
    ASSERT_TRUE(qbtest::MakeTcpPair(&pair));
    caller_ = std::move(pair.a);
    auto lines = validLines();
    lines[2] = std::to_string(pair.b.release());
    lines[10] = deadline;
    setenv("BBSDEV_DRP", dir.write("BBSDEV.DRP", join(lines)).c_str(), 1);
    bx_control.bx_noexit = true;
    bx_init();
    // A file the kit refused would leave it in some other state, so later steps would test
    // nothing.
    ASSERT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
  }
  // The date and time `seconds` after the fake now.
  static std::string after(int64_t seconds) {
    // The result is formatted in UTC in the deadline syntax the reader accepts; for example,
    // after(90) is 90 seconds past the fake now.
    time_t when = static_cast<time_t>(gNow + seconds);
    struct tm tm;
    gmtime_r(&when, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
  }
  qbtest::UniqueFd caller_;
};

// The minutes left are the remaining seconds divided by 60, rounded up. At 29 s, 61 s remain,
// giving 2; at 30 s, 60 remain, giving exactly 1; at 89 s, 1 s remains, which still gives 1.
TEST_F(BBSDevSessionTest, DeadlineCountsTheMinutesDown) {
  start(after(90));
  bx_control_t &c = bx_control;
  EXPECT_EQ(c.info_type, 14);
  EXPECT_EQ(c.user_timelimit, 2) << "90 seconds are two started minutes";
  EXPECT_EQ(nInitialRemaining, 2);
  // With a deadline the time limit is enforced, so the disable flag stays clear.
  EXPECT_FALSE(c.bx_disable & BX_DISABLE_TIMELIMIT);
  EXPECT_EQ(c.com_method, BX_COM_SOCKET);
  EXPECT_STREQ(bx_get_user_id(), "user-17");
  const struct {
    int64_t at;
    int16_t left;
  } steps[] = {{29, 2}, {30, 1}, {89, 1}};
  const time_t start = gNow;
  for (const auto &step : steps) {
    gNow = start + step.at;
    bx_kernel();
    EXPECT_EQ(c.user_timelimit, step.left) << step.at << " seconds in";
  }
  // At the deadline the time is used up and the kernel ends the door.
  gNow = start + 90;
  // At 90 seconds none remain, so this kernel pass ends the door.
  bx_kernel();
  EXPECT_EQ(c.user_timelimit, 0);
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED);
}

TEST_F(BBSDevSessionTest, LongAndPassedDeadlines) {
  // 100 days is 144000 minutes, far past 32767, so the limit is clamped.
  start(after(100LL * 24 * 3600));
  EXPECT_EQ(bx_control.user_timelimit, 32767) << "held to the most minutes there are";
  // The kit is reset and SetUp run again so that a second kit can start within the same test, with
  // gNow and the clock reinstalled.
  qbtest::ResetKit();

  SetUp();
  // This deadline clamps to the epoch, long before the fake now, so the first kernel pass ends the
  // door.
  start("1969-12-31T23:59:59Z");
  EXPECT_EQ(bx_control.user_timelimit, 0);
  bx_kernel();
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_ENDED) << "no time at all";
}

TEST_F(BBSDevSessionTest, WithoutADeadlineTimeIsNotEnforced) {
  // An empty deadline sets BX_DISABLE_TIMELIMIT, so 150 seconds later the kernel still leaves the
  // door running.
  start("");
  bx_control_t &c = bx_control;
  EXPECT_TRUE(c.bx_disable & BX_DISABLE_TIMELIMIT);
  EXPECT_EQ(c.user_timelimit, 0);
  gNow += 150;
  bx_kernel();
  EXPECT_EQ(eBXLifecycleState, BX_LIFECYCLE_RUNNING);
}

// ---- the door started with BBSDEV_DRP --------------------------------------------------

const std::string kDoor = std::string(QB_TEST_PROGRAM_DIR) + "/testdoor";

// The door runs with BBSDEV_DRP set and with TASK, SBBSNNUM and the locale variables removed from
// the environment it inherits.
qbtest::PtyOptions doorOptions(const std::string &bbsdev) {
  qbtest::PtyOptions options;
  options.path = kDoor;
  options.env = {{"BBSDEV_DRP", bbsdev}};
  options.unset_env = {"TASK", "SBBSNNUM", "LANG", "LC_ALL", "LC_CTYPE"};
  return options;
}

TEST(DoorWithBBSDev, InvalidFileRefusesToStart) {
  TempDir dir;
  dir.write("BBSDEV.DRP", join(validLines()));
  // The relative "BBSDEV.DRP" names a valid file in the door's working directory and is still
  // refused. The second path is absolute but holds "080" columns. Each must end the door with exit
  // 1 and the message.
  for (const std::string &path : {std::string("BBSDEV.DRP"), dir.write("bad.drp", with(6, "080"))}) {
    SCOPED_TRACE(path);
    qbtest::PtyProcess door;
    auto options = doorOptions(path);
    options.cwd = dir.path();
    ASSERT_TRUE(door.start(options)) << door.error();
    auto status = door.wait_exit(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->describe(), "exit 1");
    EXPECT_NE(door.output().find("Unable to read or validate BBSDEV.DRP."), std::string::npos) << door.output();
  }
}

TEST(DoorWithBBSDev, StandardIoCallerWithADeadline) {
  TempDir dir;
  auto lines = validLines();
  lines[1] = "stdio";
  lines[2] = "";
  time_t deadline = time(nullptr) + 7230;  // 121 minutes, give or take half a minute
  struct tm tm;
  gmtime_r(&deadline, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  lines[10] = text;
  // The encoding name is IBM437 instead of the valid file's UTF-8.
  lines[11] = "IBM437";
  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(doorOptions(dir.write("BBSDEV.DRP", join(lines))))) << door.error();
  ASSERT_TRUE(door.read_until("READY node=2 time=121 ansi=1", 5s)) << door.output();
  // Output before this point is skipped, so only the reply to the next key can match.
  size_t from = door.output().size();
  ASSERT_TRUE(door.write("i"));
  ASSERT_TRUE(door.read_until("INFO type=14 name=[John Public] handle=[John Public] baud=1", 5s, from))
      << door.output();
  ASSERT_TRUE(door.write("q"));
  auto status = door.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit 0");
  // The file is read back byte for byte and compared with what was written.
  std::ifstream in(dir.path() + "/BBSDEV.DRP", std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, join(lines)) << "BBSDEV.DRP is never written back";
}

}  // namespace
