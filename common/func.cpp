// Quibbit door-only helpers, module `func`.
#include "func.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Size of the stack buffer strReplace builds into; one byte is kept for the terminator, which
// leaves 511 characters.
constexpr std::size_t kWorkArea = 512;  // strReplace result: at most 511 characters

// The cast keeps negative chars out of isdigit, and the u < 128 test keeps digits that a locale
// defines above 127 from counting.
bool isAsciiDigit(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && std::isdigit(u) != 0;
}

// Callers may pass a buffer that is not terminated at n, since only n bytes are read; returns null
// when malloc fails.
char *copyBytes(const char *text, std::size_t n) {
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// ctcp picks "MM/DD/YY hh:mm" over "hh:mm"; tm_year counts from 1900, so tm_year 124 prints as 24.
char *formatTime(std::time_t when, bool ctcp) {
  struct tm tmv {};
  // A failed conversion leaves a zeroed tm, so a string is still produced.
  if (localtime_r(&when, &tmv) == nullptr) std::memset(&tmv, 0, sizeof tmv);
  char text[64];
  if (ctcp) {
    _snprintf_s(text, sizeof text, static_cast<std::size_t>(-1), "%02d/%02d/%02d %02d:%02d", tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_year - 100, tmv.tm_hour, tmv.tm_min);
  } else {
    _snprintf_s(text, sizeof text, static_cast<std::size_t>(-1), "%02d:%02d", tmv.tm_hour, tmv.tm_min);
  }
  return copyBytes(text, std::strlen(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Chat packet.
// ---------------------------------------------------------------------------

char *createPacket(const char *fromUser, const char *fromSite, const char *fromRoom, const char *toUser,
                   const char *extension, const char *toRoom, const char *body) {
  auto orEmpty = [](const char *s) { return s != nullptr ? s : ""; };
  // One byte more than QB_PACKET_MAX, so snprintf can hold 512 characters and the terminator.
  char packet[QB_PACKET_MAX + 1];
  const int r =
      std::snprintf(packet, sizeof packet, "%s~%s~%s~%s~%s~%s~%s~\n", orEmpty(fromUser), orEmpty(fromSite),
                    orEmpty(fromRoom), orEmpty(toUser), orEmpty(extension), orEmpty(toRoom), orEmpty(body));
  if (r < 0) return nullptr;
  // snprintf returns the uncut length: fields totalling 600 characters give r over 600, so only
  // the first 512 bytes are kept and the final line feed is lost.
  const std::size_t len =
      static_cast<std::size_t>(r) < QB_PACKET_MAX ? static_cast<std::size_t>(r) : QB_PACKET_MAX;
  return copyBytes(packet, len);
}

int split(const char *text, char separator, char ***result) {
  if (result == nullptr) return 0;
  *result = nullptr;
  if (text == nullptr) return 0;

  // Separators are counted first so the array can be sized once; a '\0' separator never matches,
  // so the whole text becomes one field.
  std::size_t separators = 0;
  if (separator != '\0') {
    for (const char *p = text; *p != '\0'; ++p) {
      if (*p == separator) ++separators;
    }
  }
  // Keeps separators plus one within the int return value.
  if (separators >= static_cast<std::size_t>(INT_MAX)) return 0;
  const std::size_t count = separators + 1;

  char **fields = static_cast<char **>(std::calloc(count, sizeof(char *)));
  if (fields == nullptr) return 0;
  const char *start = text;
  // Example: "a~~b" at '~' gives "a", "" and "b"; a trailing "a~" gives "a" and "".
  for (std::size_t i = 0; i < count; ++i) {
    const char *end = start;
    while (*end != '\0' && *end != separator) ++end;
    const std::size_t len = static_cast<std::size_t>(end - start);
    fields[i] = static_cast<char *>(std::calloc(len + 1, 1));
    if (fields[i] == nullptr) {
      // Releases only the i fields already allocated, then the array.
      freeSplitResult(fields, static_cast<int>(i));
      return 0;
    }
    std::memcpy(fields[i], start, len);
    start = (*end == '\0') ? end : end + 1;
  }
  *result = fields;
  return static_cast<int>(count);
}

void freeSplitResult(char **array, int count) {
  if (array == nullptr) return;
  for (int i = 0; i < count; ++i) std::free(array[i]);
  std::free(array);
}

// ---------------------------------------------------------------------------
// String helpers.
// ---------------------------------------------------------------------------

char *strReplace(const char *text, const char *pattern, const char *replacement) {
  if (text == nullptr) return nullptr;
  if (replacement == nullptr) replacement = "";
  const std::size_t plen = pattern != nullptr ? std::strlen(pattern) : 0;
  char area[kWorkArea];
  std::size_t out = 0;
  // Output stops once the area is full, even partway through a replacement.
  for (const char *p = text; *p != '\0' && out < kWorkArea - 1;) {
    // A plen of 0 turns matching off, so the text is copied unchanged up to the bound.
    if (plen > 0 && std::strncmp(p, pattern, plen) == 0) {
      for (const char *s = replacement; *s != '\0' && out < kWorkArea - 1; ++s) area[out++] = *s;
      p += plen;
    } else {
      area[out++] = *p++;
    }
  }
  area[out] = '\0';
  return copyBytes(area, out);
}

void removeSubstr(char *text, const char *pattern) {
  if (text == nullptr || pattern == nullptr || pattern[0] == '\0') return;
  const std::size_t plen = std::strlen(pattern);
  // Each search restarts at the beginning, so occurrences formed by a deletion go too: "aabb" with
  // "ab" becomes "ab", then "".
  for (char *p = std::strstr(text, pattern); p != nullptr; p = std::strstr(text, pattern)) {
    std::memmove(p, p + plen, std::strlen(p + plen) + 1);
  }
}

int indexOfChar(const char *text, char ch) {
  if (text == nullptr) return -1;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ch) {
      const std::ptrdiff_t index = p - text;
      return index <= INT_MAX ? static_cast<int>(index) : -1;
    }
  }
  return -1;
}

char *stristr(const char *haystack, const char *needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  if (needle[0] == '\0') return const_cast<char *>(haystack);
  for (const char *h = haystack; *h != '\0'; ++h) {
    const char *a = h;
    const char *b = needle;
    while (*a != '\0' && *b != '\0' &&
           std::tolower(static_cast<unsigned char>(*a)) == std::tolower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*b == '\0') return const_cast<char *>(h);
    // Once haystack runs out during a comparison, no later start can fit the needle either.
    if (*a == '\0') return nullptr;  // the rest of haystack is shorter than needle
  }
  return nullptr;
}

void removeNonAlphanumeric(char *text) {
  if (text == nullptr) return;
  // w never passes r, so compacting in place is safe to do in one pass.
  char *w = text;
  for (const char *r = text; *r != '\0'; ++r) {
    const unsigned char u = static_cast<unsigned char>(*r);
    if (u < 128 && std::isalnum(u) != 0) *w++ = *r;
  }
  *w = '\0';
}

void cleanUpFilename(char *name) {
  if (name == nullptr) return;
  // strnlen bounds the scan to the buffer when no terminator lies within it.
  const std::size_t len = strnlen(name, QB_FILENAME_BUFFER);
  for (std::size_t i = 0; i < len; ++i) {
    if (std::strchr("<>:\"/\\|?*", name[i]) != nullptr) name[i] = '_';
  }
  if (len == QB_FILENAME_BUFFER) return;  // not terminated inside the buffer: leave it
  bool reserved = strcasecmp(name, "CON") == 0 || strcasecmp(name, "PRN") == 0 ||
                  strcasecmp(name, "AUX") == 0 || strcasecmp(name, "NUL") == 0;
  // Any COM or LPT name followed by a digit counts, so "com1" and "lpt9x" both get '_' appended.
  if (!reserved && (strncasecmp(name, "COM", 3) == 0 || strncasecmp(name, "LPT", 3) == 0)) {
    reserved = isAsciiDigit(name[3]);
  }
  if (reserved) safe_strcat_s(name, QB_FILENAME_BUFFER, "_");
}

int compareStringsIgnoreCase(const void *a, const void *b) {
  const char *sa = *static_cast<const char *const *>(a);
  const char *sb = *static_cast<const char *const *>(b);
  // A null pointer sorts before any string; two nulls compare equal.
  if (sa == nullptr || sb == nullptr) return (sa != nullptr) - (sb != nullptr);
  return strcasecmp(sa, sb);
}

const char *lastNLines(const char *text, int n) {
  if (text == nullptr) return nullptr;
  long count = 0;
  for (const char *p = text + std::strlen(text); p != text;) {
    --p;
    // Example: "a\nb\nc\n" with n = 1 meets the line feed after c, then the one after b, and
    // returns "c\n"; a trailing line feed thus counts as one.
    if (*p == '\n' && ++count > n) return p + 1;
  }
  return text;
}

// Lets callers holding a mutable buffer keep a mutable pointer into it.
char *lastNLines(char *text, int n) {
  return const_cast<char *>(lastNLines(static_cast<const char *>(text), n));
}

// ---------------------------------------------------------------------------
// Time stamps.
// ---------------------------------------------------------------------------

char *getTimestampAt(std::time_t when) { return formatTime(when, false); }
char *getCtcpDatetimeAt(std::time_t when) { return formatTime(when, true); }
// The clock is read once and passed on, so these share the formatting of the *At forms.
char *getTimestamp() { return getTimestampAt(std::time(nullptr)); }
char *getCtcpDatetime() { return getCtcpDatetimeAt(std::time(nullptr)); }
