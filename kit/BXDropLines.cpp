// The line reader's helpers: numbers and texts taken from drop-file lines
// the way the C library's conversions take them, but bounded.
#include <cstring>

#include "BXDropFile.h"
#include "BXSync.h"

namespace bxdrop {

char szIFTemp[256];
char szExitinfoFile[kDropFileFoundPathSize];

// The C library's decimal conversion (white space, sign, digits, the rest
// ignored), saturating instead of overflowing.
int64_t number(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = *p - '0';
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  if (overflow) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// A text field from a line: cut to `cut` characters, without its line end,
// in name case when asked, stored within the field.
void storeText(char *field, size_t size, const char *line, size_t cut, bool nameCase) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, cut + 1 < sizeof text ? cut + 1 : sizeof text);
  BXStringNormalizeLine(text, nullptr);
  if (nameCase) BXStringToName(text);
  BXStringCopy(field, text, size);
}

// A last name after a first name, in name case, with the whole name kept
// within `total` characters.
void appendName(char *field, size_t size, const char *line, size_t total) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, sizeof text);
  BXStringToName(text);
  if (text[0] == '\0') return;
  size_t length = strlen(field);
  // A first name that fills the field leaves no room for a space either.
  if (length + 1 > total || length + 1 >= size) return;
  field[length++] = ' ';
  field[length] = '\0';
  size_t room = total - length;
  if (length + room >= size) room = size - 1 - length;
  size_t count = strnlen(text, room);
  memcpy(field + length, text, count);
  field[length + count] = '\0';
}

// "COMn" gives n - 1 (so COM1 is 0 and COM0 is -1).
int16_t portFromCom(const char *line) {
  int ch = strlen(line) > 3 ? static_cast<unsigned char>(line[3]) : 0;
  return static_cast<int16_t>(ch - '1');
}

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The line without its line end equals `word` (a final line may have none).
bool lineIs(const char *line, const char *word) {
  char text[sizeof szIFTemp];
  BXStringCopy(text, line, sizeof text);
  BXStringNormalizeLine(text, nullptr);
  return strcmp(text, word) == 0;
}

void setEightBit(const char *framing) {
  if (BXSyncPublicCallAllowed()) bUserEightBit = BXFramingIsEightBit(framing);
}

// A line read with a small limit straight into a field, in name case.
bool readNameField(LineReader &in, char *field, size_t size, int limit) {
  char text[sizeof szIFTemp];
  if (!in.read(text, limit)) return false;
  BXStringToName(text);
  BXStringCopy(field, text, size);
  return true;
}

bool skipLines(LineReader &in, int count) {
  for (int i = 0; i < count; ++i)
    if (!in.line()) return false;
  return true;
}

// Lines in a file (a last line without a line end counts).
int countLines(const char *path) {
  UniqueFile file(fopen(path, "r"));
  if (!file) return 0;
  int lines = 0;
  int previous = '\n';
  for (int ch; (ch = getc(file.get())) != EOF; previous = ch)
    if (ch == '\n') ++lines;
  return previous != '\n' ? lines + 1 : lines;
}

}  // namespace bxdrop
