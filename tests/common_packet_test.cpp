// Chat packet and string helpers: packets, splitting, string
// edits, case-insensitive search, file-name cleaning, tails of texts, time
// stamps and the bounded copy and format functions.
#include <gtest/gtest.h>

#include "scoped_time_zone.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "func.h"

namespace {

// Takes ownership of a heap string returned by the code under test, copies it and frees it. A null
// result becomes the text "<null>", so a null return fails the comparison with a readable value
// instead of building a std::string from a null pointer.
std::string Take(char *s) {
  if (s == nullptr) return "<null>";
  std::string r(s);
  std::free(s);
  return r;
}

std::vector<std::string> Split(const char *text, char sep) {
  char **fields = reinterpret_cast<char **>(0x1);  // must be reset to null first
  const int n = split(text, sep, &fields);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(fields[i]);
  // Both the array and each field belong to the caller, so the array is released with the same
  // count n that split returned.
  freeSplitResult(fields, n);
  return out;
}

using Fields = std::vector<std::string>;

// ---- createPacket -----------------------------------------------------------

TEST(CreatePacket, FormatsSevenFieldsAndALineFeed) {
  // Each of the seven fields is followed by '~' and the packet ends in a line feed. Seven empty
  // fields therefore give seven tildes and "\n", 8 bytes.
  EXPECT_EQ(Take(createPacket("alice", "My_BBS", "lobby", "", "", "lobby", "|07hello")),
            "alice~My_BBS~lobby~~~lobby~|07hello~\n");
  EXPECT_EQ(Take(createPacket("", "", "", "", "", "", "")), "~~~~~~~\n");
}

TEST(CreatePacket, NullFieldsCountAsEmpty) {
  // A null argument writes nothing between its tildes, exactly like "".
  EXPECT_EQ(Take(createPacket(nullptr, "s", nullptr, nullptr, nullptr, nullptr, "b")), "~s~~~~~b~\n");
}

TEST(CreatePacket, EmptyExtensionGivesEightFieldsWhenSplit) {
  const std::string packet = Take(createPacket("bob", "BBS", "lobby", "SERVER", "", "", "USERLIST"));
  EXPECT_NE(packet.find("~~"), std::string::npos);
  // Splitting a whole packet on '~' gives one more entry than there are fields: the "\n" after the
  // seventh '~' becomes an eighth entry. The empty fields 5 and 6 stay as empty strings.
  EXPECT_EQ(Split(packet.c_str(), '~'), (Fields{"bob", "BBS", "lobby", "SERVER", "", "", "USERLIST", "\n"}));
}

struct PacketLengthCase {
  const char *name;
  std::size_t bodyLength;  // with fields "u","s","r","","","r": 12 bytes around the body
  std::size_t expectedLength;
  bool endsWithLineFeed;
};

class CreatePacketLength : public ::testing::TestWithParam<PacketLengthCase> {};

// The 12 fixed bytes are "u~s~r~~~r~" (10) before the body and "~\n" (2) after it. A 500-byte body
// makes exactly 512, which fits. At 501 bytes the packet would be 513, so the cut at 512 drops the
// line feed and leaves '~' last.
TEST_P(CreatePacketLength, IsCutAt512Bytes) {
  const PacketLengthCase &c = GetParam();
  const std::string body(c.bodyLength, 'x');
  const std::string packet = Take(createPacket("u", "s", "r", "", "", "r", body.c_str()));
  EXPECT_EQ(packet.size(), c.expectedLength);
  EXPECT_EQ(!packet.empty() && packet.back() == '\n', c.endsWithLineFeed);
  // The header is checked separately so that truncation is seen to remove bytes only from the
  // tail.
  EXPECT_EQ(packet.substr(0, 9), "u~s~r~~~r");
}

INSTANTIATE_TEST_SUITE_P(Cases, CreatePacketLength,
                         ::testing::Values(PacketLengthCase{"short", 10, 22, true},
                                           PacketLengthCase{"exactly_512", 500, 512, true},
                                           PacketLengthCase{"513_loses_line_feed", 501, 512, false},
                                           PacketLengthCase{"far_over", 5000, 512, false}),
                         [](const ::testing::TestParamInfo<PacketLengthCase> &info) {
                           // The case name becomes the test name, so the names in the table keep
                           // to letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- split ------------------------------------------------------------------------

struct SplitCase {
  const char *name;
  const char *text;
  char separator;
  Fields fields;
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, Splits) {
  const SplitCase &c = GetParam();
  EXPECT_EQ(Split(c.text, c.separator), c.fields);
}

// The rule is that k separators give k + 1 fields, so empty text yields one empty field and "~~"
// yields three. A '\0' separator can never match inside a C string, so the whole text is one
// field. Bytes above 0x7F are copied unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, SplitTable,
                         ::testing::Values(SplitCase{"trailing_separator", "a~b~", '~', {"a", "b", ""}},
                                           SplitCase{"empty_text", "", '~', {""}},
                                           SplitCase{"no_separator", "abc", '~', {"abc"}},
                                           SplitCase{"only_separators", "~~", '~', {"", "", ""}},
                                           SplitCase{"adjacent", "a~~b", '~', {"a", "", "b"}},
                                           SplitCase{"leading", "~a", '~', {"", "a"}},
                                           SplitCase{"line_feeds", "p1~\np2~\n", '\n', {"p1~", "p2~", ""}},
                                           SplitCase{"nul_separator", "a~b", '\0', {"a~b"}},
                                           SplitCase{"high_bytes", "\xff~\x80", '~', {"\xff", "\x80"}}),
                         [](const ::testing::TestParamInfo<SplitCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(Split, NullTextGivesZeroAndNullResult) {
  char **fields = reinterpret_cast<char **>(0x1);
  // With null text, split returns 0 and also stores null into the caller's pointer, overwriting
  // the 0x1 sentinel. A null out-pointer returns 0 without splitting.
  EXPECT_EQ(split(nullptr, '~', &fields), 0);
  EXPECT_EQ(fields, nullptr);
  EXPECT_EQ(split("a~b", '~', nullptr), 0);
}

TEST(Split, FieldsAreSeparateBlocks) {
  char **fields = nullptr;
  ASSERT_EQ(split("ab~cd", '~', &fields), 2);
  ASSERT_NE(fields, nullptr);
  EXPECT_NE(fields[0], fields[1]);
  // Each field is its own writable copy, so changing fields[0] leaves fields[1] and the source
  // text as they were.
  fields[0][0] = 'X';  // writable, own copy
  EXPECT_STREQ(fields[0], "Xb");
  EXPECT_STREQ(fields[1], "cd");
  freeSplitResult(fields, 2);
}

TEST(Split, NoUpperLimitOnFields) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "f~";
  const Fields f = Split(text.c_str(), '~');
  // 10000 separators give 10001 fields, with the last one empty, which shows there is no fixed
  // array size.
  ASSERT_EQ(f.size(), 10001u);
  EXPECT_EQ(f[9999], "f");
  EXPECT_EQ(f[10000], "");
}

// A null array is ignored even when the count is nonzero.
TEST(FreeSplitResult, NullArrayDoesNothing) { freeSplitResult(nullptr, 7); }

// Malformed incoming data never crashes: random bytes, split the way the
// receive thread does (line feeds, then '~'), with fewer or more fields.
TEST(Split, MalformedPacketsAreHandled) {
  // The fixed seed makes all 500 rounds repeat identically, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const char alphabet[] = "~\n|0a\xff\x01 ";
  for (int round = 0; round < 500; ++round) {
    std::string data(rng() % 1200, ' ');
    // Indexing with sizeof alphabet - 1 leaves out the array's terminating NUL, so no NUL enters
    // data and c_str() sees the whole string.
    for (char &ch : data) ch = alphabet[rng() % (sizeof alphabet - 1)];
    char **lines = nullptr;
    const int nlines = split(data.c_str(), '\n', &lines);
    // Even zero-length data splits into one empty line.
    ASSERT_GE(nlines, 1);
    for (int i = 0; i < nlines; ++i) {
      // Lines without '~' are skipped; only lines that hold a separator are split a second time.
      if (std::strchr(lines[i], '~') == nullptr) continue;
      char **fields = nullptr;
      const int n = split(lines[i], '~', &fields);
      // The count is checked against the separator count plus one, the same rule as the split
      // table, for arbitrary byte mixes.
      ASSERT_EQ(n, countOfChars(lines[i], '~') + 1);
      freeSplitResult(fields, n);
    }
    freeSplitResult(lines, nlines);
  }
  // A short packet: fewer than seven fields is detectable by the count.
  EXPECT_EQ(Split("only~three~fields", '~').size(), 3u);
}

// ---- strReplace -----------------------------------------------------------------

struct ReplaceCase {
  const char *name;
  std::string text, pattern, replacement, expected;
};

class StrReplaceTable : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(StrReplaceTable, Replaces) {
  const ReplaceCase &c = GetParam();
  EXPECT_EQ(Take(strReplace(c.text.c_str(), c.pattern.c_str(), c.replacement.c_str())), c.expected);
}

// Matches are found left to right and never overlap: "aaa" with "aa" gives "b" plus the leftover
// "a". The output is not searched again, so "a" to "aa" does not loop. The result is capped at 511
// characters. For example, 300 "a" become 600 "b", cut to 511, and a "ZZZ" that starts at offset
// 510 keeps only one "Z".
INSTANTIATE_TEST_SUITE_P(
    Cases, StrReplaceTable,
    ::testing::Values(ReplaceCase{"every_occurrence", "hello world", "o", "0", "hell0 w0rld"},
                      ReplaceCase{"non_overlapping_left_to_right", "aaa", "aa", "b", "ba"},
                      ReplaceCase{"no_match", "abc", "x", "y", "abc"},
                      ReplaceCase{"to_empty", "a-b-c", "-", "", "abc"},
                      ReplaceCase{"longer_replacement", "%s!", "%s", "name", "name!"},
                      ReplaceCase{"no_rescan_of_output", "ab", "a", "aa", "aab"},
                      ReplaceCase{"empty_pattern_copies", "abc", "", "X", "abc"},
                      ReplaceCase{"cut_at_511", std::string(600, 'a'), "a", "a", std::string(511, 'a')},
                      ReplaceCase{"replacement_cut_midway", std::string(510, 'x') + "y", "y", "ZZZ",
                                  std::string(510, 'x') + "Z"},
                      ReplaceCase{"growth_cut", std::string(300, 'a'), "a", "bb", std::string(511, 'b')}),
    [](const ::testing::TestParamInfo<ReplaceCase> &info) { return std::string(info.param.name); });

TEST(StrReplace, NullArguments) {
  // Null text gives null. A null pattern copies the text, and a null replacement acts as "", so
  // "b" is removed from "abc".
  EXPECT_EQ(strReplace(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(Take(strReplace("abc", nullptr, "b")), "abc");
  EXPECT_EQ(Take(strReplace("abc", "b", nullptr)), "ac");
}

// ---- in-place edits ----------------------------------------------------------------

struct EditCase {
  const char *name;
  std::string text;
  void (*edit)(char *);
  std::string expected;
};

class EditTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTable, Edits) {
  const EditCase &c = GetParam();
  std::string buf = c.text;
  // The edit works in place through the string's own buffer. EXPECT_STREQ reads up to the first
  // NUL, so a result shorter than buf.size() is still compared correctly.
  c.edit(buf.data());
  EXPECT_STREQ(buf.c_str(), c.expected.c_str());
}

// removeSubstr repeats until no match is left. Removing the middle "ab" of "aabb" joins the outer
// "a" and "b" into a new "ab", which is also removed, leaving "". removeNonAlphanumeric keeps only
// ASCII letters and digits, dropping '_', spaces and bytes above 0x7F. ustr changes ASCII letters
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditTable,
    ::testing::Values(
        EditCase{"removeSubstr_forms_new_match", "aabb", [](char *t) { removeSubstr(t, "ab"); }, ""},
        EditCase{"removeSubstr_all", "hello", [](char *t) { removeSubstr(t, "l"); }, "heo"},
        EditCase{"removeSubstr_empty_pattern", "abc", [](char *t) { removeSubstr(t, ""); }, "abc"},
        EditCase{"removeSubstr_null_pattern", "abc", [](char *t) { removeSubstr(t, nullptr); }, "abc"},
        EditCase{"removeSubstr_none", "abc", [](char *t) { removeSubstr(t, "x"); }, "abc"},
        EditCase{"removeChar", "a~b~~c", [](char *t) { removeChar(t, '~'); }, "abc"},
        EditCase{"removeChar_none", "abc", [](char *t) { removeChar(t, 'x'); }, "abc"},
        EditCase{"replaceChar", "my bbs name", [](char *t) { replaceChar(t, ' ', '_'); }, "my_bbs_name"},
        EditCase{"replaceChar_slash", "OBLIVION/2", [](char *t) { replaceChar(t, '/', '_'); }, "OBLIVION_2"},
        EditCase{"ustr", "my bbs 2", [](char *t) { ustr(t); }, "MY BBS 2"},
        EditCase{"lstr", "Kalo.Example.NET", [](char *t) { lstr(t); }, "kalo.example.net"},
        EditCase{"ustr_high_bytes_kept", "a\xe9", [](char *t) { ustr(t); }, "A\xe9"},
        EditCase{"removeNonAlphanumeric",
                 "a-b_c 1!\xe9\xff"
                 "Z9",
                 [](char *t) { removeNonAlphanumeric(t); }, "abc1Z9"},
        EditCase{"removeNonAlphanumeric_empty", "", [](char *t) { removeNonAlphanumeric(t); }, ""}),
    [](const ::testing::TestParamInfo<EditCase> &info) { return std::string(info.param.name); });

TEST(InPlaceEdits, NullTextsAreIgnored) {
  // Each edit returns without touching memory when its text is null; these calls only have to
  // return without crashing.
  removeSubstr(nullptr, "a");
  removeChar(nullptr, 'a');
  replaceChar(nullptr, 'a', 'b');
  ustr(nullptr);
  lstr(nullptr);
  removeNonAlphanumeric(nullptr);
  cleanUpFilename(nullptr);
}

// ---- search -----------------------------------------------------------------------------

TEST(IndexOfChar, FindsTheFirst) {
  EXPECT_EQ(indexOfChar("abcabc", 'c'), 2);
  EXPECT_EQ(indexOfChar("abc", 'a'), 0);
  EXPECT_EQ(indexOfChar("abc", 'x'), -1);
  EXPECT_EQ(indexOfChar("", 'x'), -1);
  // Searching for '\0' reports -1 rather than the position of the terminator.
  EXPECT_EQ(indexOfChar("abc", '\0'), -1);
  EXPECT_EQ(indexOfChar(nullptr, 'a'), -1);
}

struct StristrCase {
  const char *name;
  const char *haystack;
  const char *needle;
  int expectedIndex;  // -1: no match
};

class StristrTable : public ::testing::TestWithParam<StristrCase> {};

TEST_P(StristrTable, Finds) {
  const StristrCase &c = GetParam();
  const char *r = stristr(c.haystack, c.needle);
  if (c.expectedIndex < 0) {
    EXPECT_EQ(r, nullptr);
  } else {
    ASSERT_NE(r, nullptr);
    // The offset comes from pointer subtraction, so a match must point into the haystack itself,
    // not into a copy.
    EXPECT_EQ(r - c.haystack, c.expectedIndex);
  }
}

// An empty needle matches at offset 0, even in an empty haystack. A needle longer than the rest of
// the haystack never matches. A byte above 0x7F still matches itself, and the ASCII letter after
// it is compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StristrTable,
    ::testing::Values(StristrCase{"exact", "hello alice", "alice", 6},
                      StristrCase{"mixed_case", "Hello ALICE", "aLiCe", 6},
                      StristrCase{"first_match", "abAB", "ab", 0}, StristrCase{"empty_needle", "abc", "", 0},
                      StristrCase{"empty_both", "", "", 0}, StristrCase{"needle_longer", "ab", "abc", -1},
                      StristrCase{"partial_at_end", "xxal", "alice", -1},
                      StristrCase{"not_found", "abc", "d", -1},
                      StristrCase{"high_bytes_unsigned", "a\xe9z", "\xe9Z", 1}),
    [](const ::testing::TestParamInfo<StristrCase> &info) { return std::string(info.param.name); });

TEST(Stristr, NullArguments) {
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr("a", nullptr), nullptr);
}

TEST(CompareStringsIgnoreCase, SortsWithQsort) {
  const char *names[] = {"bob", "Alice", "carol", "ALAN", "Bea"};
  // qsort passes pointers to the array elements, so the comparator receives const char ** values.
  // The expected order follows letters case-blind: "ALAN" sorts before "Alice" because 'a' is less
  // than 'i'.
  std::qsort(names, 5, sizeof names[0], compareStringsIgnoreCase);
  EXPECT_STREQ(names[0], "ALAN");
  EXPECT_STREQ(names[1], "Alice");
  EXPECT_STREQ(names[2], "Bea");
  EXPECT_STREQ(names[3], "bob");
  EXPECT_STREQ(names[4], "carol");
  const char *a = "SAME";
  const char *b = "same";
  // Called directly, the comparator is likewise given the addresses of the pointers.
  EXPECT_EQ(compareStringsIgnoreCase(&a, &b), 0);
}

// ---- cleanUpFilename --------------------------------------------------------------------

struct FilenameCase {
  const char *name;
  std::string input;
  std::string expected;
};

class CleanUpFilenameTable : public ::testing::TestWithParam<FilenameCase> {};

TEST_P(CleanUpFilenameTable, Cleans) {
  const FilenameCase &c = GetParam();
  // Exactly 36 bytes on the heap, so that a write past them is caught by ASan.
  char *buf = static_cast<char *>(std::malloc(QB_FILENAME_BUFFER));
  ASSERT_LT(c.input.size(), QB_FILENAME_BUFFER);
  ASSERT_EQ(safe_strcpy_s(buf, QB_FILENAME_BUFFER, c.input.c_str()), 0);
  cleanUpFilename(buf);
  EXPECT_STREQ(buf, c.expected.c_str());
  std::free(buf);
}

// Device names con, prn, aux and nul get '_' appended only when they are the whole name, in any
// case. COM or LPT followed by a digit gets '_' even with more text after it, but bare "COM" and
// "COMx" do not. The characters <>:"/\|?* become '_', and tabs are kept. A 34-character name grows
// to 35 and still fits with its NUL, but a 35-character name already fills all 36 bytes, so
// nothing is appended.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanUpFilenameTable,
    ::testing::Values(
        FilenameCase{"con", "con", "con_"}, FilenameCase{"CON", "CON", "CON_"},
        FilenameCase{"prn", "Prn", "Prn_"}, FilenameCase{"aux", "aux", "aux_"},
        FilenameCase{"nul", "NuL", "NuL_"}, FilenameCase{"con_prefix_only", "console", "console"},
        FilenameCase{"com7x", "COM7x", "COM7x_"}, FilenameCase{"com1", "com1", "com1_"},
        FilenameCase{"lpt9", "lpt9", "lpt9_"}, FilenameCase{"comx", "COMx", "COMx"},
        FilenameCase{"com_alone", "COM", "COM"}, FilenameCase{"lt", "a<b", "a_b"},
        FilenameCase{"all_specials", "<>:\"/\\|?*", "_________"},
        FilenameCase{"control_kept", "a\tb", "a\tb"}, FilenameCase{"plain", "Alice_Smith", "Alice_Smith"},
        // 35 characters fill the buffer: the '_' does not fit.
        FilenameCase{"full_buffer_com", "COM1" + std::string(31, 'a'), "COM1" + std::string(31, 'a')},
        FilenameCase{"nearly_full_com", "COM1" + std::string(30, 'a'), "COM1" + std::string(30, 'a') + "_"}),
    [](const ::testing::TestParamInfo<FilenameCase> &info) { return std::string(info.param.name); });

TEST(CleanUpFilename, UnterminatedBufferIsNotOverrun) {
  char *buf = static_cast<char *>(std::malloc(QB_FILENAME_BUFFER));
  // No byte is NUL, so the function must stop at the buffer size instead of at a terminator. The
  // '/' at index 3 is still replaced.
  std::memset(buf, 'a', QB_FILENAME_BUFFER);
  buf[3] = '/';
  cleanUpFilename(buf);  // ASan would catch a read or write past 36 bytes
  EXPECT_EQ(buf[3], '_');
  std::free(buf);
}

// ---- lastNLines -----------------------------------------------------------------------

struct TailCase {
  const char *name;
  const char *text;
  int n;
  int expectedOffset;
};

class LastNLinesTable : public ::testing::TestWithParam<TailCase> {};

TEST_P(LastNLinesTable, PointsIntoTheText) {
  const TailCase &c = GetParam();
  EXPECT_EQ(lastNLines(c.text, c.n) - c.text, c.expectedOffset);
}

// The tail starts after the (n + 1)th line feed counted from the end, or at the text start if
// there are fewer. In "a\nb\nc\n" with n = 1, the second line feed from the end is at index 3,
// giving offset 4 ("c\n"). For the unterminated "a\nb\nc", that line feed is at index 1, so the
// tail starts at 2 and includes "b". A value of n = 0, or a negative n, gives the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastNLinesTable,
    ::testing::Values(TailCase{"last_line", "a\nb\nc\n", 1, 4}, TailCase{"two_lines", "a\nb\nc\n", 2, 2},
                      TailCase{"all_three", "a\nb\nc\n", 3, 0},
                      TailCase{"more_than_there_are", "a\nb\nc\n", 5, 0}, TailCase{"zero", "a\nb\nc\n", 0, 6},
                      TailCase{"last_line_unterminated", "a\nb\nc", 1, 2}, TailCase{"empty", "", 3, 0},
                      TailCase{"no_line_feed", "abc", 1, 0}, TailCase{"negative_n", "a\nb\n", -1, 4}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return std::string(info.param.name); });

// The cast gives nullptr the type const char *, the same parameter type the table cases pass.
TEST(LastNLines, NullGivesNull) { EXPECT_EQ(lastNLines(static_cast<const char *>(nullptr), 1), nullptr); }

// ---- time stamps ----------------------------------------------------------------------

class TimeStamps : public ::testing::Test {
 protected:
  qbtest::ScopedTimeZone utc_;
  // 5 March 2026, 07:09:02 UTC.
  static std::time_t Fixed() {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 2 is March. tm_year counts from 1900.
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 9;
    t.tm_sec = 2;
    // timegm reads the fields as UTC whatever TZ is, so the instant stays fixed while the local
    // zone changes.
    return timegm(&t);
  }
};

TEST_F(TimeStamps, FixedTime) {
  EXPECT_EQ(Take(getTimestampAt(Fixed())), "07:09");
  // The CTCP form is month/day/two-digit year, then hours and minutes, with zero padding.
  EXPECT_EQ(Take(getCtcpDatetimeAt(Fixed())), "03/05/26 07:09");
}

TEST_F(TimeStamps, TwoDigitFieldsAndLateHours) {
  // 9 * 30 + 5 = 275 days takes 5 March to 5 December. Adding 16 h 50 min moves 07:09:02 to
  // 23:59:02.
  const std::time_t t = Fixed() + (9 * 30 + 5) * 86400L + 16 * 3600 + 50 * 60;  // 2026-12-05 23:59:02
  EXPECT_EQ(Take(getTimestampAt(t)), "23:59");
  EXPECT_EQ(Take(getCtcpDatetimeAt(t)), "12/05/26 23:59");
}

TEST_F(TimeStamps, FollowLocalTime) {
  setenv("TZ", "EST5", 1);  // five hours behind UTC
  // tzset makes the C library reread TZ, so later local-time conversions use the new zone.
  tzset();
  EXPECT_EQ(Take(getTimestampAt(Fixed())), "02:09");
  // The same instant now prints five hours earlier, which shows that both functions format local
  // time, not UTC.
  EXPECT_EQ(Take(getCtcpDatetimeAt(Fixed())), "03/05/26 02:09");
}

TEST_F(TimeStamps, CurrentTimeHasTheFormat) {
  // These read the live clock, so only the length and the fixed separator positions of "HH:MM" and
  // "MM/DD/YY HH:MM" are checked.
  const std::string ts = Take(getTimestamp());
  ASSERT_EQ(ts.size(), 5u);
  EXPECT_EQ(ts[2], ':');
  const std::string dt = Take(getCtcpDatetime());
  ASSERT_EQ(dt.size(), 14u);
  EXPECT_EQ(dt[2], '/');
  EXPECT_EQ(dt[5], '/');
  EXPECT_EQ(dt[8], ' ');
  EXPECT_EQ(dt[11], ':');
}

// ---- bounded copies and formatting ---------------------------------------------------------

// A buffer with guard bytes on both sides: writes outside [0, size) show up.
struct Guarded {
  // Eight 'G' guard bytes sit on each side, hence size + 16. The usable region starts at offset 8
  // and is filled with fill.
  explicit Guarded(std::size_t size, char fill = '#') : size(size), bytes(size + 16, 'G') {
    std::memset(data(), fill, size);
  }
  char *data() { return bytes.data() + 8; }
  // Checks both guard runs; any byte changed outside [0, size) makes this false.
  bool guardsIntact() const {
    for (std::size_t i = 0; i < 8; ++i) {
      if (bytes[i] != 'G' || bytes[8 + size + i] != 'G') return false;
    }
    return true;
  }
  std::size_t size;
  std::vector<char> bytes;
};

TEST(SafeStrcpy, Table) {
  {
    Guarded g(5);
    // An overlong source is cut to size - 1 characters and terminated, and the call still returns
    // 0.
    EXPECT_EQ(safe_strcpy_s(g.data(), 5, "abcdefghij"), 0);
    EXPECT_STREQ(g.data(), "abcd");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5);
    EXPECT_EQ(safe_strcpy_s(g.data(), 0, "abc"), -1);
    EXPECT_EQ(g.data()[0], '#');  // nothing written
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5);
    EXPECT_EQ(safe_strcpy_s(g.data(), 5, "abcd"), 0);
    EXPECT_STREQ(g.data(), "abcd");
    EXPECT_EQ(safe_strcpy_s(g.data(), 5, ""), 0);
    EXPECT_STREQ(g.data(), "");
    // A size of 1 leaves room only for the terminator, so the result is "" and the call succeeds.
    EXPECT_EQ(safe_strcpy_s(g.data(), 1, "x"), 0);
    EXPECT_STREQ(g.data(), "");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5);
    EXPECT_EQ(safe_strcpy_s(g.data(), 5, nullptr), -1);
    // A null source returns -1, but it still writes "" into the destination.
    EXPECT_STREQ(g.data(), "");  // an empty string is written
    EXPECT_EQ(safe_strcpy_s(nullptr, 5, "abc"), -1);
    EXPECT_TRUE(g.guardsIntact());
  }
}

TEST(SafeStrcpy, OverlappingSourceAndDestination) {
  char buf[16] = "abcdef";
  EXPECT_EQ(safe_strcpy_s(buf, sizeof buf, buf + 2), 0);
  EXPECT_STREQ(buf, "cdef");
  char buf2[16] = "abcdef";
  EXPECT_EQ(safe_strcpy_s(buf2 + 2, sizeof buf2 - 2, buf2), 0);
  // The copies behave as though the whole source were read before writing. Copying buf2 onto buf2
  // + 2 keeps "ab" and appends the original "abcdef" rather than a repeated pattern.
  EXPECT_STREQ(buf2, "ababcdef");
}

TEST(SafeStrncpy, Table) {
  Guarded g(10);
  // At most count characters are copied, and never more than size - 1. A count of 100 into 4 bytes
  // gives "abc".
  EXPECT_EQ(safe_strncpy_s(g.data(), 10, "abcdef", 3), 0);
  EXPECT_STREQ(g.data(), "abc");
  EXPECT_EQ(safe_strncpy_s(g.data(), 4, "abcdef", 100), 0);
  EXPECT_STREQ(g.data(), "abc");
  EXPECT_EQ(safe_strncpy_s(g.data(), 10, "abcdef", 0), 0);
  EXPECT_STREQ(g.data(), "");
  EXPECT_EQ(safe_strncpy_s(g.data(), 10, "ab", 5), 0);
  EXPECT_STREQ(g.data(), "ab");
  EXPECT_EQ(safe_strncpy_s(g.data(), 0, "ab", 5), -1);
  EXPECT_EQ(safe_strncpy_s(g.data(), 10, nullptr, 5), -1);
  // The buffer held "ab" before the null-source call, so that failing call also cleared it to "".
  EXPECT_STREQ(g.data(), "");
  EXPECT_TRUE(g.guardsIntact());
  // A source without a terminator within count bytes is not read past count.
  const char noTerminator[3] = {'x', 'y', 'z'};
  // With count 3, exactly three bytes are read, so a source without a terminator is copied and
  // terminated safely.
  EXPECT_EQ(safe_strncpy_s(g.data(), 10, noTerminator, 3), 0);
  EXPECT_STREQ(g.data(), "xyz");
}

TEST(SafeStrcat, Table) {
  {
    Guarded g(5);
    safe_strcpy_s(g.data(), 5, "ab");
    // Appending stops at size - 1 total characters: "ab" plus "cdef" in 5 bytes gives "abcd".
    // Truncation still returns 0.
    EXPECT_EQ(safe_strcat_s(g.data(), 5, "cdef"), 0);
    EXPECT_STREQ(g.data(), "abcd");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5);
    safe_strcpy_s(g.data(), 5, "abcd");  // full: length size - 1
    EXPECT_EQ(safe_strcat_s(g.data(), 5, "x"), 0);
    EXPECT_STREQ(g.data(), "abcd");
    EXPECT_EQ(safe_strcat_s(g.data(), 5, ""), 0);
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5, 'z');  // no terminator within the first 5 bytes
    // With no NUL within size bytes, the call returns -1 and leaves every byte unchanged.
    EXPECT_EQ(safe_strcat_s(g.data(), 5, "x"), -1);
    EXPECT_EQ(std::string(g.data(), 5), "zzzzz");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(5);
    safe_strcpy_s(g.data(), 5, "a");
    EXPECT_EQ(safe_strcat_s(g.data(), 5, nullptr), -1);
    EXPECT_EQ(safe_strcat_s(nullptr, 5, "x"), -1);
    EXPECT_EQ(safe_strcat_s(g.data(), 0, "x"), -1);
    // Null arguments and size 0 each return -1 and leave the existing "a" in place.
    EXPECT_STREQ(g.data(), "a");
    EXPECT_TRUE(g.guardsIntact());
  }
}

TEST(Snprintf, Table) {
  // Converting -1 to size_t gives the largest value, used as a count that never limits the output.
  const std::size_t all = static_cast<std::size_t>(-1);
  {
    Guarded g(10);
    // When output is truncated, the call returns -1 but still writes size - 1 characters and a
    // terminator.
    EXPECT_EQ(_snprintf_s(g.data(), 10, all, "%s", "abcdefghijkl"), -1);  // 12 characters
    EXPECT_STREQ(g.data(), "abcdefghi");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(10);
    EXPECT_EQ(_snprintf_s(g.data(), 10, all, "%d-%s", 1234, "abcd"), 9);
    EXPECT_STREQ(g.data(), "1234-abcd");
    EXPECT_TRUE(g.guardsIntact());
  }
  {
    Guarded g(10);
    // The limit is the smaller of count and size. Count 4 allows three characters plus the NUL,
    // and "abcdef" is truncated, so the call returns -1.
    EXPECT_EQ(_snprintf_s(g.data(), 10, 4, "%s", "abcdef"), -1);  // count below size is the limit
    EXPECT_STREQ(g.data(), "abc");
    EXPECT_EQ(_snprintf_s(g.data(), 10, 50, "%s", "abcdef"), 6);  // count above size: size
    EXPECT_STREQ(g.data(), "abcdef");
    EXPECT_EQ(_snprintf_s(g.data(), 10, 0, "%s", "x"), -1);
    EXPECT_EQ(_snprintf_s(g.data(), 0, all, "%s", "x"), -1);
    EXPECT_EQ(_snprintf_s(nullptr, 10, all, "%s", "x"), -1);
    // An empty result returns 0, its length, not an error.
    EXPECT_EQ(_snprintf_s(g.data(), 10, all, "%s", ""), 0);
    EXPECT_STREQ(g.data(), "");
    EXPECT_TRUE(g.guardsIntact());
  }
}

}  // namespace
