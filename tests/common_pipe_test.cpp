// Pipe colour codes: conversion, stripping, measuring,
// counting and printing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

namespace {

// The code table, written out independently of the code.
const char *const kExpected[32] = {
    "\x1b[2;22;30m", "\x1b[2;22;34m", "\x1b[2;22;32m", "\x1b[2;22;36m", "\x1b[2;22;31m", "\x1b[2;22;35m",
    "\x1b[2;22;33m", "\x1b[2;22;37m", "\x1b[30;1m",    "\x1b[34;1m",    "\x1b[32;1m",    "\x1b[36;1m",
    "\x1b[31;1m",    "\x1b[35;1m",    "\x1b[33;1m",    "\x1b[37;1m",    "\x1b[40m",      "\x1b[44m",
    "\x1b[42m",      "\x1b[46m",      "\x1b[41m",      "\x1b[45m",      "\x1b[43m",      "\x1b[47m",
    "\x1b[30;1m",    "\x1b[2;22;34m", "\x1b[2;22;32m", "\x1b[2;22;36m", "\x1b[2;22;31m", "\x1b[2;22;35m",
    "\x1b[2;22;33m", "\x1b[2;22;37m",
};

// Convert returns the result of pipeToAnsi as a std::string and releases the heap buffer with
// std::free. On a null result the EXPECT_NE records the failure, and the "<null>" marker lets the
// caller's comparison fail instead of building a string from a null pointer.
std::string Convert(const std::string &text) {
  char *out = pipeToAnsi(text.c_str());
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "<null>";
  std::string s(out);
  std::free(out);
  return s;
}

// buf has room for '|', two digits and the terminator, which is exactly enough for n from 0 to 99.
// For example, Code(7) gives "|07".
std::string Code(int n) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "|%02d", n);
  return buf;
}

// ---- conversion ---------------------------------------------------------------

TEST(PipeToAnsi, EveryCodeMapsToItsSequence) {
  // Each of the 32 codes is checked on its own and again between two letters. The second check
  // catches a conversion that drops or swallows the characters next to a code.
  for (int n = 0; n < 32; ++n) {
    EXPECT_EQ(Convert(Code(n)), kExpected[n]) << "code " << n;
    EXPECT_EQ(Convert("a" + Code(n) + "b"), std::string("a") + kExpected[n] + "b") << "code " << n;
  }
}

// Codes 24 to 31 add no new sequences. Code 24 gives the same output as 08, and each code n from
// 25 to 31 gives the same output as code n - 24, so 25 matches 01 and 31 matches 07.
TEST(PipeToAnsi, HighCodesRepeatTheForegrounds) {
  EXPECT_EQ(Convert("|24"), Convert("|08"));
  for (int n = 25; n <= 31; ++n) EXPECT_EQ(Convert(Code(n)), Convert(Code(n - 24))) << n;
}

// The lambda at the end of the instantiation uses name as the gtest parameter name. It must
// therefore be a valid identifier made of letters, digits and underscores.
struct ConvertCase {
  const char *name;
  std::string input;
  std::string expected;
};

class PipeToAnsiTable : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(PipeToAnsiTable, Converts) {
  const ConvertCase &c = GetParam();
  EXPECT_EQ(Convert(c.input), c.expected);
}

// Conversion knows only codes 00 to 31, and a pipe must be followed by two digits. So "|45", "|32"
// and "|99" stay literal. In "||12" the first pipe stays and the second starts a code. "|123"
// consumes only two digits, and bytes above 127 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeToAnsiTable,
    ::testing::Values(
        ConvertCase{"spec_example", "|07Hi |15there",
                    std::string(kExpected[7]) + "Hi " + kExpected[15] + "there"},
        ConvertCase{"no_such_code_45", "|45x", "|45x"}, ConvertCase{"code_32_unknown", "|32|99", "|32|99"},
        ConvertCase{"ends_in_pipe_digit", "abc|1", "abc|1"}, ConvertCase{"ends_in_lone_pipe", "abc|", "abc|"},
        ConvertCase{"double_pipe", "||12", std::string("|") + kExpected[12]},
        ConvertCase{"pipe_then_letter", "|1x", "|1x"}, ConvertCase{"empty", "", ""},
        ConvertCase{"plain", "hello", "hello"},
        ConvertCase{"adjacent_codes", "|01|16x", std::string(kExpected[1]) + kExpected[16] + "x"},
        ConvertCase{"repeated_code", "|04a|04b", std::string(kExpected[4]) + "a" + kExpected[4] + "b"},
        ConvertCase{"three_digits", "|123", std::string(kExpected[12]) + "3"},
        ConvertCase{"high_bytes_kept", "\xb3|07\xdb", std::string("\xb3") + kExpected[7] + "\xdb"}),
    [](const ::testing::TestParamInfo<ConvertCase> &info) { return std::string(info.param.name); });

// Expanding all 200 codes would give 200 * 10 = 2000 bytes, but the output stops at 511
// characters.
TEST(PipeToAnsi, TwoHundredCodesAreCutToExactly511Characters) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "|07";
  // This confirms the input is 200 three-byte codes, so the length of the output comes from the
  // cap and not from the input.
  ASSERT_EQ(text.size(), 600u);
  const std::string out = Convert(text);
  ASSERT_EQ(out.size(), 511u);
  // 51 whole sequences of 10 bytes and the first byte of the 52nd.
  std::string expected;
  for (int i = 0; i < 51; ++i) expected += kExpected[7];
  expected += '\x1b';
  EXPECT_EQ(out, expected);
}

// The three bytes "|15" become the 7-byte sequence of code 15. The 600 letters are then cut so the
// total is 511, which leaves 511 - 7 = 504 of them.
TEST(PipeToAnsi, LongTextWithACodeIsCutAt511) {
  const std::string text = "|15" + std::string(600, 'a');
  const std::string out = Convert(text);
  EXPECT_EQ(out, std::string(kExpected[15]) + std::string(511 - 7, 'a'));
}

// The 511-character cap does not apply here. A 2000-byte text with no codes comes back whole.
TEST(PipeToAnsi, LongTextWithoutACodeIsCopiedWhole) {
  const std::string text(2000, 'z');
  EXPECT_EQ(Convert(text), text);
}

TEST(PipeToAnsi, PassesRunInCodeOrderAtTheLimit) {
  // |01 is converted first: 505 + 3 + 10 bytes, cut to 511 (three bytes of
  // the |01 sequence stay). Then |15 becomes 7 bytes and pushes them out.
  const std::string text = std::string(505, 'a') + "|15|01";
  const std::string out = Convert(text);
  EXPECT_EQ(out.size(), 511u);
  // The result is the 505 letters followed by the first 6 bytes of the 7-byte code-15 sequence,
  // because 505 + 6 = 511.
  EXPECT_EQ(out, std::string(505, 'a') + std::string(kExpected[15]).substr(0, 6));
}

// The result is a separate heap buffer with a different address, and the caller frees it with
// std::free. The input array stays unchanged even when it contains a code.
TEST(PipeToAnsi, ReturnsASeparateCopyAndLeavesTheInput) {
  char text[] = "plain text";
  char *out = pipeToAnsi(text);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out, text);
  EXPECT_STREQ(out, "plain text");
  std::free(out);

  char coloured[] = "|12red";
  out = pipeToAnsi(coloured);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(coloured, "|12red");
  std::free(out);
}

// A null input gives a null result, not an empty string. Convert would report that result as
// "<null>".
TEST(PipeToAnsi, NullGivesNull) { EXPECT_EQ(pipeToAnsi(nullptr), nullptr); }

// ---- stripping and measuring ------------------------------------------------

struct StripCase {
  const char *name;
  std::string input;
  std::string stripped;
};

class StripTable : public ::testing::TestWithParam<StripCase> {};

// The measured length must equal the length of the stripped text, and measuring must leave the
// buffer alone. stripPipeCodes then edits the string in place through the writable pointer that
// std::string::data() returns since C++17.
TEST_P(StripTable, StripsAndMeasures) {
  const StripCase &c = GetParam();
  std::string buf = c.input;
  EXPECT_EQ(strLenWithoutPipecodes(buf.c_str()), static_cast<int>(c.stripped.size()));
  EXPECT_EQ(buf, c.input) << "measuring must not change the text";
  stripPipeCodes(buf.data());
  EXPECT_STREQ(buf.c_str(), c.stripped.c_str());
}

// Stripping and measuring drop any pipe followed by two ASCII digits, 00 to 99, not only the 32
// codes that conversion knows. The scan does not revisit text it has already passed. In "|1|234"
// the "|1" is kept, "|23" is removed and "4" stays, giving "|14".
INSTANTIATE_TEST_SUITE_P(
    Cases, StripTable,
    ::testing::Values(StripCase{"spec_example", "|07Hi |15there", "Hi there"},
                      StripCase{"code_45_counts_here", "|45x", "x"},
                      StripCase{"codes_up_to_99", "a|99b|32c", "abc"},
                      StripCase{"ends_in_pipe_digit", "abc|1", "abc|1"},
                      StripCase{"ends_in_lone_pipe", "abc|", "abc|"},
                      StripCase{"ends_in_code", "abc|12", "abc"}, StripCase{"double_pipe", "||12", "|"},
                      StripCase{"pipe_letter", "|1x", "|1x"}, StripCase{"only_codes", "|00|15|31", ""},
                      StripCase{"empty", "", ""}, StripCase{"lone_pipe", "|", "|"},
                      StripCase{"code_then_pipe", "|12|", "|"},
                      StripCase{"high_bytes_are_not_digits", "|\xb2\xb3x", "|\xb2\xb3x"},
                      StripCase{"digit_then_high_byte", "|1\xb3", "|1\xb3"},
                      StripCase{"no_rescan_of_joined_text", "|1|234", "|14"}),
    [](const ::testing::TestParamInfo<StripCase> &info) { return std::string(info.param.name); });

// Both functions accept null: stripping does nothing and the measured length is 0.
TEST(StripPipeCodes, NullIsIgnored) {
  stripPipeCodes(nullptr);
  EXPECT_EQ(strLenWithoutPipecodes(nullptr), 0);
}

// ---- counting -----------------------------------------------------------------

TEST(CountOfChars, Counts) {
  EXPECT_EQ(countOfChars("a\nb\nc\n", '\n'), 3);
  EXPECT_EQ(countOfChars("abc", '\n'), 0);
  EXPECT_EQ(countOfChars("", 'x'), 0);
  EXPECT_EQ(countOfChars("xxx", 'x'), 3);
  // Searching for '\0' gives 0, so the terminator is never counted.
  EXPECT_EQ(countOfChars("abc", '\0'), 0);
  EXPECT_EQ(countOfChars(nullptr, 'x'), 0);
}

// ---- printing -----------------------------------------------------------------

TEST(PrintPipeCodeString, WritesTheConvertedTextToStandardOutput) {
  ::testing::internal::CaptureStdout();
  // "%s" reaches the output literally, which shows the text is printed as data and not used as a
  // format string.
  printPipeCodeString("|07Hi |15%s there");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string(kExpected[7]) + "Hi " + kExpected[15] + "%s there");
}

TEST(PrintPipeCodeString, NullPrintsNothing) {
  ::testing::internal::CaptureStdout();
  // A null string produces no output at all.
  printPipeCodeString(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
