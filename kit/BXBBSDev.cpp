// BBSDEV.DRP, the strict modern drop file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "BXInEx.h"
#include "BXInEx2.h"
#include "BXInQue.h"
#include "BXKrnl.h"
#include "BXSync.h"
#include "brannix.h"

//// A strict file: every line has a rule, and a file that breaks any of them
// is refused whole.  The lines are checked into a set of values first and
// stored only when all of them passed.

namespace {

// The read buffer starts at 512 bytes and doubles (1024, 2048, 4096, 8192). A file that fills all
// 8192 bytes is refused, so an accepted file is at most 8191 bytes.
constexpr size_t kBBSDevInitialBuffer = 512;
constexpr size_t kBBSDevMaximumSize = 8192;
// Only the first 19 lines are kept and checked. Later lines are counted but never looked at, and
// version 1.0 must have exactly 19.
constexpr int kBBSDevLines = 19;

// The buffer comes from malloc and realloc, so the owning pointer has to release it with free
// rather than delete.
struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using UniqueText = std::unique_ptr<char, FreeDeleter>;

// Reads the whole file; null when it cannot be read, reaches 8192 bytes or
// holds a NUL byte.
UniqueText readWholeFile(const char *path, size_t *length_out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t capacity = kBBSDevInitialBuffer;
  UniqueText buffer(static_cast<char *>(malloc(capacity + 1)));
  size_t length = 0;
  bool ok = buffer != nullptr;
  while (ok) {
    // The buffer is full. It doubles unless it has already reached the 8192-byte ceiling, and that
    // case refuses the file.
    if (length == capacity) {
      if (capacity >= kBBSDevMaximumSize) {
        ok = false;
        break;
      }
      capacity *= 2;
      // Each allocation keeps one extra byte beyond the capacity, so the terminating NUL always
      // fits. If realloc fails, the old block stays owned by the pointer and is freed on return.
      char *grown = static_cast<char *>(realloc(buffer.get(), capacity + 1));
      if (!grown) {
        ok = false;
        break;
      }
      // After a successful realloc the old pointer may no longer be valid. Releasing it before
      // reset keeps reset from freeing it a second time.
      buffer.release();
      buffer.reset(grown);
    }
    ssize_t n = read(fd, buffer.get() + length, capacity - length);
    // An interrupted read is retried. Any other error refuses the file, and a read of 0 bytes
    // marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  // A NUL inside the text is refused because every line is later used as a C string, and an
  // embedded NUL would silently shorten it.
  if (!ok || length >= kBBSDevMaximumSize || memchr(buffer.get(), '\0', length)) return nullptr;
  buffer.get()[length] = '\0';
  *length_out = length;
  return buffer;
}

// One UTF-8 character at *i: no overlong forms, no surrogates, nothing
// past U+10FFFF.
bool decodeUtf8(std::string_view s, size_t *i, uint32_t *out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Bytes below 0x80 are ASCII and take up one position.
  unsigned char lead = byte(*i);
  if (lead < 0x80) {
    *out = lead;
    ++*i;
    return true;
  }
  size_t count;
  unsigned char low = 0x80, high = 0xBF;
  uint32_t cp;
  // The lead byte fixes how many continuation bytes follow. C0, C1 and F5 to FF are never valid
  // leads. Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    cp = lead & 0x0F;
    // Tighter bounds on the first continuation byte do three jobs. E0 needs A0 or more and F0
    // needs 90 or more, which rules out overlong forms. ED stops at 9F, which rules out
    // surrogates. F4 stops at 8F, which caps the value at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  // The count continuation bytes must all lie inside the line. The last one sits at index *i +
  // count.
  if (*i + count >= s.size()) return false;
  for (size_t k = 1; k <= count; ++k) {
    unsigned char b = byte(*i + k);
    unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  *i += count + 1;
  *out = cp;
  return true;
}

// Unicode space separators and the line and paragraph separators count as space. They are checked
// only at the two ends of a line.
bool isSpaceCharacter(uint32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Valid UTF-8, no control characters, no space at either end.
bool lineTextValid(std::string_view line) {
  size_t i = 0;
  uint32_t first = 0, last = 0;
  bool any = false;
  while (i < line.size()) {
    uint32_t cp;
    if (!decodeUtf8(line, &i, &cp)) return false;
    // C0 controls (tab included), DEL and C1 controls are refused anywhere in a line.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (!any) first = cp;
    any = true;
    last = cp;
  }
  // An empty line passes this check. The per-line rules in checkBBSDevLines decide whether it may
  // be empty.
  return !any || (!isSpaceCharacter(first) && !isSpaceCharacter(last));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Decimal digits without leading zeros ("0" itself is fine).
bool plainDecimal(std::string_view s) { return allDigits(s) && (s.size() == 1 || s[0] != '0'); }

// A plain decimal no larger than `max`.
bool plainDecimalUpTo(std::string_view s, uint64_t max, uint64_t *value) {
  if (!plainDecimal(s)) return false;
  uint64_t v = 0;
  for (char ch : s) {
    unsigned digit = static_cast<unsigned>(ch - '0');
    // This refuses a value that would overflow 64 bits before max is compared. Even with max
    // UINT64_MAX, a 25-digit number fails instead of being clamped.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool yesOrNo(std::string_view s, bool *value) {
  // Only a single uppercase Y or N is accepted. "y" and "Yes" are refused.
  if (s != "Y" && s != "N") return false;
  *value = s == "Y";
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded to lowercase. Every other byte, including UTF-8, must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool leapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Counting the year from March puts the leap day at the end. Trace for 1970-01-01: year 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// YYYY-MM-DDTHH:MM:SSZ as seconds since 1970 (0 for years before it).
bool parseDeadline(std::string_view s, time_t *deadline) {
  if (s.size() != 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    // Positions 4 and 7 must be '-', 10 'T', 13 and 16 ':', and 19 'Z'. Every other position must
    // be a digit.
    char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : 0;
    if (expected ? s[i] != expected : (s[i] < '0' || s[i] > '9')) return false;
  }
  auto field = [&](size_t at, size_t digits) {
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  const int64_t year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const int64_t hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // The leap day is included in February's length. So 2024-02-29 passes and 2023-02-29 is refused.
  // Hours run 0 to 23; a 24:00 or a leap second 60 is refused.
  int64_t monthDays = kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59) return false;
  if (year < 1970) {
    *deadline = 0;
    return true;
  }
  *deadline = static_cast<time_t>(daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                                      86400 +
                                  hour * 3600 + minute * 60 + second);
  return true;
}

enum class Method { Local, Stdio, Socket, Serial };

// Checked values are collected here and copied into the kit's state only after every line has
// passed. Local display defaults to on.
struct BBSDevValues {
  Method method;
  int64_t handle = 0;
  uint16_t columns = 0;
  uint16_t lines = 0;
  bool ansi = false;
  bool rip = false;
  bool deadlineSet = false;
  time_t deadline = 0;
  bool utf8 = false;
  bool sysop = false;
  bool cosysop = false;
  uint16_t security = 0;
  bool securityGiven = false;
  uint16_t node = 0;
  bool localDisplay = true;
};

// Line 10: empty, or plain decimals joined by single full stops.
bool dottedNumbersValid(std::string_view s) {
  // "1", "1.22" and an empty line pass. "1..2", "1.", ".1" and "01" fail because some part is
  // empty or has a leading zero.
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!plainDecimal(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// This clamps large numbers to 65535 instead of refusing them.
uint16_t limit16(uint64_t v) { return v > 65535 ? 65535 : static_cast<uint16_t>(v); }

bool checkBBSDevLines(const std::string_view (&line)[kBBSDevLines], size_t lineCount, BBSDevValues *v) {
  // Every stored line must first be valid text. line[k] holds line k+1 of the file.
  for (const auto &l : line)
    if (!lineTextValid(l)) return false;
  // 1: version 1.x, where 1.0 has exactly 19 lines.
  if (line[0].substr(0, 2) != "1." || !plainDecimal(line[0].substr(2))) return false;
  // Any other 1.x version may carry extra lines after the 19th, and those are ignored.
  if (line[0] == "1.0" && lineCount != kBBSDevLines) return false;
  // 2 and 3: the connection and its descriptor.
  if (line[1] == "local")
    v->method = Method::Local;
  else if (line[1] == "stdio")
    v->method = Method::Stdio;
  else if (line[1] == "socket")
    v->method = Method::Socket;
  else if (line[1] == "serial")
    v->method = Method::Serial;
  else
    return false;
  // Local and stdio must leave the handle line empty. Socket and serial need a descriptor from 0
  // to 2147483647.
  if (v->method == Method::Local || v->method == Method::Stdio) {
    if (!line[2].empty()) return false;
  } else {
    uint64_t handle;
    if (!plainDecimalUpTo(line[2], 2147483647u, &handle)) return false;
    v->handle = static_cast<int64_t>(handle);
  }
  // 4, 5: the caller's name and ID.
  if (line[3].empty() || line[4].empty()) return false;
  // 6, 7: the screen.
  uint64_t n;
  // Columns and lines must each be from 1 to 65535.
  if (!plainDecimalUpTo(line[5], 65535, &n) || n == 0) return false;
  v->columns = static_cast<uint16_t>(n);
  if (!plainDecimalUpTo(line[6], 65535, &n) || n == 0) return false;
  v->lines = static_cast<uint16_t>(n);
  // 8, 9: ANSI and RIP.
  if (!yesOrNo(line[7], &v->ansi) || !yesOrNo(line[8], &v->rip)) return false;
  // 10: reserved.
  if (!dottedNumbersValid(line[9])) return false;
  // 11: the deadline.
  if (!line[10].empty()) {
    if (!parseDeadline(line[10], &v->deadline)) return false;
    v->deadlineSet = true;
  }
  // 12: the encoding.
  if (equalsIgnoringCase(line[11], "UTF-8"))
    v->utf8 = true;
  else if (!equalsIgnoringCase(line[11], "IBM437"))
    return false;
  // 13: the language.
  if (!BXBBSDevLanguageTagValid(line[12].data())) return false;  // lines end in NUL
  // 14 to 16.
  if (line[13].empty() || line[14].empty() || line[15].empty()) return false;
  // 17: access.
  if (line[16] == "sysop") {
    v->sysop = true;
  } else if (line[16] == "cosysop") {
    v->cosysop = true;
  } else {
    // Any plain decimal number that fits in 64 bits is accepted and clamped to 65535. For example,
    // 70000 is stored as 65535.
    if (!plainDecimalUpTo(line[16], UINT64_MAX, &n)) return false;
    v->security = limit16(n);
    v->securityGiven = true;
  }
  // 18: the node.
  if (!plainDecimalUpTo(line[17], UINT64_MAX, &n)) return false;
  // The node number is clamped the same way as the security level.
  v->node = limit16(n);
  // 19: local display.
  return yesOrNo(line[18], &v->localDisplay);
}

}  // namespace

void BXBBSDevCopyText(char *destination, size_t size, const char *text) {
  // With no room at all, nothing is written, not even the NUL.
  if (size == 0) return;
  size_t length = strlen(text);
  if (length > size - 1) {
    length = size - 1;
    // text[length] is the first byte left out: when it continues a
    // character, that character starts earlier and is left out whole.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(destination, text, length);
  destination[length] = '\0';
}

void BXInitClearBBSDevState() {
  // The ID pointer points into the stored text, so it is cleared together with it.
  free(pszBBSDevStorage);
  pszBBSDevStorage = nullptr;
  pszBBSDevUserID = nullptr;
  szBBSDevUserId[0] = '\0';
  bBBSDevSession = false;
  bBBSDevDeadlineSet = false;
  nBBSDevDeadline = 0;
  bBBSDevOpenHandleSet = false;
  nBBSDevComMethod = 0;
}

bool BXInitReadBBSDevDropFile(const char *path) {
  // The previous state is cleared first, so any failure below leaves no BBSDEV session.
  BXInitClearBBSDevState();
  // Only absolute paths are accepted.
  if (!path || path[0] != '/') return false;
  size_t length = 0;
  UniqueText text = readWholeFile(path, &length);
  if (!text) return false;
  char *data = text.get();
  // The last line must end with a line feed. A file starting with a UTF-8 byte-order mark is
  // refused.
  if (length == 0 || data[length - 1] != '\n') return false;
  if (length >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) return false;

  // Split into lines: each line feed (and a carriage return just before
  // it) becomes a NUL, so the kept text holds the lines as C strings.
  std::string_view line[kBBSDevLines];
  size_t lineCount = 0;
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    // A carriage return is allowed only directly before a line feed. A lone CR anywhere refuses
    // the file.
    if (data[i] == '\r' && !(i + 1 < length && data[i + 1] == '\n')) return false;
    if (data[i] != '\n') continue;
    size_t end = i;
    if (end > start && data[end - 1] == '\r') data[--end] = '\0';
    data[i] = '\0';
    // These views point into the buffer itself. The buffer is kept as pszBBSDevStorage on success,
    // so they and pszBBSDevUserID stay valid.
    if (lineCount < static_cast<size_t>(kBBSDevLines)) line[lineCount] = std::string_view(data + start, end - start);
    ++lineCount;
    start = i + 1;
  }
  if (lineCount < static_cast<size_t>(kBBSDevLines)) return false;

  BBSDevValues v;
  if (!checkBBSDevLines(line, lineCount, &v)) return false;

  // Every rule held: store.
  bx_control_t &c = bx_control;
  // Socket and serial carry an open handle. Every method other than socket reports the stdio
  // method, and serial also sets BX_DISABLE_NO_SET_BPS.
  c.bx_force_local = v.method == Method::Local;
  c.use_socket = v.method == Method::Socket;
  c.open_handle = v.method == Method::Socket || v.method == Method::Serial ? v.handle : 0;
  nBBSDevComMethod = v.method == Method::Socket ? BX_COM_SOCKET : BX_COM_STDIO;
  bBBSDevOpenHandleSet = v.method == Method::Socket || v.method == Method::Serial;
  if (v.method == Method::Serial) c.bx_disable |= BX_DISABLE_NO_SET_BPS;
  // The caller's name fills both the user name and the handle.
  BXBBSDevCopyText(c.user_name, sizeof c.user_name, line[3].data());
  BXBBSDevCopyText(c.user_handle, sizeof c.user_handle, line[3].data());
  pszBBSDevUserID = line[4].data();
  BXBBSDevCopyText(szBBSDevUserId, sizeof szBBSDevUserId, pszBBSDevUserID);
  // The width field is one byte, so wider screens are stored as 255.
  c.user_screenwidth = static_cast<uint8_t>(v.columns > 255 ? 255 : v.columns);
  c.user_screen_length = v.lines;
  c.user_ansi = v.ansi;
  c.user_rip = v.rip;
  bBBSDevDeadlineSet = v.deadlineSet;
  nBBSDevDeadline = v.deadline;
  if (v.utf8) c.cp437_utf8 = true;
  BXBBSDevCopyText(c.system_name, sizeof c.system_name, line[14].data());
  BXBBSDevCopyText(c.sysop_name, sizeof c.sysop_name, line[15].data());
  bIsSysop = v.sysop ? 1 : 0;
  bIsCoSysop = v.cosysop ? 1 : 0;
  if (v.securityGiven) c.user_security = v.security;
  c.node = v.node;
  if (!v.localDisplay) c.bx_silent_mode = true;
  // When a deadline is set, this is a placeholder. BXInitApplyBBSDevDeadline later turns the
  // deadline into a minute count.
  c.user_timelimit = v.deadlineSet ? 32767 : 0;
  if (BXSyncPublicCallAllowed()) bUserEightBit = true;
  c.baud = 1;
  c.info_type = kInfoBBSDev;
  bBBSDevSession = true;
  // Ownership of the text moves to the global. BXInitClearBBSDevState frees it.
  pszBBSDevStorage = text.release();
  return true;
}

void BXInitApplyBBSDevDeadline() {
  if (!bBBSDevSession) return;
  bx_control_t &c = bx_control;
  // Without a deadline the time limit is switched off entirely.
  if (!bBBSDevDeadlineSet) {
    c.bx_disable |= BX_DISABLE_TIMELIMIT;
    return;
  }
  c.bx_disable &= static_cast<uint16_t>(~BX_DISABLE_TIMELIMIT);
  const time_t now = BXKrnlNow();
  const int64_t seconds = static_cast<int64_t>(nBBSDevDeadline) - static_cast<int64_t>(now);
  // Partial minutes round up. Example: 150 s left gives 3 minutes, and the first deduction is set
  // for 30 s from now, leaving two whole minutes to the deadline. A deadline already past gives 0
  // and a deduction due now.
  int64_t minutes = seconds > 0 ? (seconds + 59) / 60 : 0;
  // The count is capped so it fits the 16-bit time limit.
  if (minutes > 32767) minutes = 32767;
  c.user_timelimit = static_cast<int16_t>(minutes);
  nInitialRemaining = c.user_timelimit;
  // The count reaches 0 at the deadline itself.
  BXKrnlSetNextDeduction(seconds > 0 ? static_cast<time_t>(nBBSDevDeadline - (minutes - 1) * 60) : now);
}

// ---- language tags ------------------------------------------------------------

namespace {

// These tags are accepted when they match whole and ignoring case. The subtag grammar below is not
// applied to them.
const char *const kGrandfatheredTags[] = {
    "art-lojban", "cel-gaulish", "en-GB-oed", "i-ami",     "i-bnn",     "i-default", "i-enochian",
    "i-hak",      "i-klingon",   "i-lux",     "i-mingo",   "i-navajo",  "i-pwn",     "i-tao",
    "i-tay",      "i-tsu",       "no-bok",    "no-nyn",    "sgn-BE-FR", "sgn-BE-NL", "sgn-CH-DE",
    "zh-guoyu",   "zh-hakka",    "zh-min",    "zh-min-nan", "zh-xiang"};
static_assert(sizeof kGrandfatheredTags / sizeof kGrandfatheredTags[0] == 26, "the 26 grandfathered tags");

bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isAlpha(ch) || isDigit(ch); }

bool allOf(std::string_view s, bool (*test)(char)) {
  for (char ch : s)
    if (!test(ch)) return false;
  return true;
}

bool alphaOf(std::string_view s, size_t low, size_t high) {
  return s.size() >= low && s.size() <= high && allOf(s, isAlpha);
}

// A variant has 5 to 8 letters or digits, or exactly 4 starting with a digit.
bool isVariant(std::string_view s) {
  if (!allOf(s, isAlnum)) return false;
  return (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && isDigit(s[0]));
}

}  // namespace

bool BXBBSDevLanguageTagValid(const char *text) {
  if (!text || text[0] == '\0') return false;
  for (const char *tag : kGrandfatheredTags)
    if (equalsIgnoringCase(text, tag)) return true;

  // Subtags: 1 to 8 letters or digits, joined by single hyphens.
  std::string_view tag(text);
  std::vector<std::string_view> subtags;
  size_t start = 0;
  for (;;) {
    size_t hyphen = tag.find('-', start);
    std::string_view part = tag.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start);
    // Empty subtags are refused, so a leading, trailing or doubled hyphen fails. Subtags over 8
    // characters or holding any character other than a letter or digit fail too.
    if (part.empty() || part.size() > 8 || !allOf(part, isAlnum)) return false;
    subtags.push_back(part);
    if (hyphen == std::string_view::npos) break;
    start = hyphen + 1;
  }
  const size_t count = subtags.size();

  size_t i = 0;
  // Every subtag has already been checked as 1 to 8 letters or digits, so a private-use part only
  // needs at least one subtag after "x".
  auto privateUse = [&]() {
    // "x" and at least one subtag of 1 to 8 characters, to the end.
    return i + 1 < count;
  };
  if (equalsIgnoringCase(subtags[0], "x")) return privateUse();

  // Language, with up to three extended subtags after a short one.
  if (alphaOf(subtags[0], 2, 3)) {
    // Extended language subtags (three letters each, up to three) may follow only a two- or
    // three-letter language.
    ++i;
    for (int extlang = 0; extlang < 3 && i < count && alphaOf(subtags[i], 3, 3); ++extlang) ++i;
  } else if (alphaOf(subtags[0], 4, 8)) {
    ++i;
  } else {
    return false;
  }
  // After the language come an optional four-letter script and then an optional region of two
  // letters or three digits.
  if (i < count && alphaOf(subtags[i], 4, 4)) ++i;  // script
  if (i < count && (alphaOf(subtags[i], 2, 2) || (subtags[i].size() == 3 && allOf(subtags[i], isDigit)))) ++i;
  // Variants, none repeated.
  for (size_t first = i; i < count && isVariant(subtags[i]); ++i)
    for (size_t k = first; k < i; ++k)
      if (equalsIgnoringCase(subtags[k], subtags[i])) return false;
  // Extensions: a singleton other than "x" and subtags of 2 to 8
  // characters; no singleton twice.
  char singletons[36];
  // Singletons are stored in lowercase, and each letter or digit may occur at most once. Since "x"
  // ends the loop, at most 35 can be stored.
  size_t singletonCount = 0;
  while (i < count && subtags[i].size() == 1 && !equalsIgnoringCase(subtags[i], "x")) {
    char s = subtags[i][0];
    if (s >= 'A' && s <= 'Z') s = static_cast<char>(s + 32);
    for (size_t k = 0; k < singletonCount; ++k)
      if (singletons[k] == s) return false;
    singletons[singletonCount++] = s;
    ++i;
    size_t parts = 0;
    // Extension subtags are the ones of 2 to 8 characters. A singleton with none after it, as in
    // "en-a-b", is refused.
    while (i < count && subtags[i].size() >= 2) {
      ++i;
      ++parts;
    }
    if (parts == 0) return false;
  }
  // Anything left over that fits no part of the grammar refuses the tag. "en-US" passes, while
  // "en-US-x" fails because nothing follows "x".
  if (i < count && equalsIgnoringCase(subtags[i], "x")) return privateUse();
  return i == count;
}
