// Bounded strings, Pascal strings and case conversion.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "BXPlat.h"
#include "brannix.h"

// Copies at most size - 1 bytes and always terminates; memmove lets the strings overlap, and size
// 0 writes nothing. With size 4, "hello" becomes "hel".
void BXStringCopy(char *dst, const char *src, size_t size) {
  if (size == 0) return;
  size_t length = strnlen(src, size - 1);
  memmove(dst, src, length);
  dst[length] = '\0';
  dst[size - 1] = '\0';
}

// Strips one trailing LF, then one CR, so "ab\r\n" gives "ab", length 2, with *had_newline true; a
// lone trailing CR is stripped too.
size_t BXStringNormalizeLine(char *str, bool *had_newline) {
  size_t length = strlen(str);
  if (had_newline) *had_newline = false;
  if (length > 0 && str[length - 1] == '\n') {
    str[--length] = '\0';
    if (had_newline) *had_newline = true;
  }
  if (length > 0 && str[length - 1] == '\r') str[--length] = '\0';
  return length;
}

// The length byte is capped by both limit and 255; out needs that many bytes plus one, and no
// terminator is written.
unsigned char *BXStringCToPascal(unsigned char *out, size_t limit, const char *src) {
  size_t length = strlen(src);
  if (length > limit) length = limit;
  if (length > 255) length = 255;
  out[0] = static_cast<unsigned char>(length);
  memcpy(out + 1, src, length);
  return out;
}

// A length byte above limit gives an empty string rather than a cut one.
char *BXStringPascalToC(char *dst, const unsigned char *pascal, size_t limit) {
  size_t length = pascal[0];
  if (length > limit) {
    dst[0] = '\0';
    return dst;
  }
  memcpy(dst, pascal + 1, length);
  dst[length] = '\0';
  return dst;
}

// Compares the ending without regard to case; an empty tail always matches.
bool BXStringHasTail(const char *str, const char *tail) {
  size_t length = strlen(str), tailLength = strlen(tail);
  if (tailLength > length) return false;
  return strcasecmp(str + length - tailLength, tail) == 0;
}

namespace {
char *mapCase(char *str, int (*map)(int)) {
  // The locale's case tables cover every single byte; bytes they do not
  // know map to themselves.
  for (unsigned char *p = reinterpret_cast<unsigned char *>(str); *p; ++p)
    *p = static_cast<unsigned char>(map(*p));
  return str;
}
}  // namespace

char *bx_strlwr(char *str) { return mapCase(str, tolower); }
char *bx_strupr(char *str) { return mapCase(str, toupper); }

