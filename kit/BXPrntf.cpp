// Formatted output with colour names: "`bright white`Hello``" changes the
// colour between runs of text, so menus and prompts read as they look.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "BXCore.h"
#include "BXSync.h"

namespace {

// Grows, never shrinks, and lives as long as the process: prompts are
// printed over and over and should not allocate each time.
char *pszWorkBuffer = nullptr;
size_t nWorkBufferSize = 0;

// The group-closing character bx_color_config honours while bx_printf is
// parsing a text (0 otherwise), and where the last parse stopped.
char chColorCheck = 0;
const char *pchColorEndPos = nullptr;

constexpr size_t kMinimumWorkBuffer = 512;
constexpr size_t kMaxWordLength = 39;

enum { kSlotBright = 10, kSlotFlashing = 11 };
const uint8_t kSlotColour[10] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 7};

bool isSeparator(char ch) { return ch == ' ' || ch == '\t'; }

uint8_t parseColours(const char *text) {
  uint8_t attribute = 0x07;
  bool firstColour = true;
  const char *p = text;
  if (*p == '\0' || (chColorCheck != 0 && *p == chColorCheck)) {
    pchColorEndPos = p;
    return attribute;
  }
  while (*p != '\0' && !(chColorCheck != 0 && *p == chColorCheck)) {
    if (isSeparator(*p)) {
      ++p;
      continue;
    }
    char word[kMaxWordLength + 1];
    size_t length = 0;
    while (*p != '\0' && !isSeparator(*p) && !(chColorCheck != 0 && *p == chColorCheck)) {
      if (length < kMaxWordLength) word[length++] = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
      ++p;
    }
    word[length] = '\0';
    for (int slot = 0; slot < 12; ++slot) {
      if (strcmp(word, bx_control.bx_color_names[slot]) != 0) continue;
      if (slot == kSlotBright) {
        attribute |= 0x08;
      } else if (slot == kSlotFlashing) {
        attribute |= 0x80;
      } else if (firstColour) {
        attribute = static_cast<uint8_t>((attribute & ~0x07) | kSlotColour[slot]);
        firstColour = false;
      } else {
        attribute = static_cast<uint8_t>((attribute & ~0x70) | (kSlotColour[slot] << 4));
      }
      break;
    }
  }
  pchColorEndPos = p;
  return attribute;
}

void writeRun(const char *start, const char *end) { bx_disp(start, static_cast<size_t>(end - start), true); }

}  // namespace

uint8_t bx_color_config(const char *text) {
  BXPublicCall call;
  if (!call.ok()) return 0;
  return parseColours(text);
}

void bx_printf(const char *format, ...) {
  BXPublicCall call;
  if (!call.ok()) return;

  va_list args;
  va_start(args, format);
  int measured = BXVsnprintf(nullptr, 0, format, args);
  va_end(args);
  size_t needed = 0;
  if (measured < 0 || !BXSizeAdd(static_cast<size_t>(measured), 1, &needed)) {
    bx_control.bx_error = BX_ERR_LIMIT;
    return;
  }
  if (nWorkBufferSize < needed) {
    size_t size = needed < kMinimumWorkBuffer ? kMinimumWorkBuffer : needed;
    char *grown = static_cast<char *>(realloc(pszWorkBuffer, size));
    if (!grown) {
      bx_control.bx_error = BX_ERR_MEMORY;
      return;
    }
    pszWorkBuffer = grown;
    nWorkBufferSize = size;
  }
  va_start(args, format);
  int formatted = BXVsnprintf(pszWorkBuffer, nWorkBufferSize, format, args);
  va_end(args);
  if (formatted != measured) {
    bx_control.bx_error = BX_ERR_FAILED;
    return;
  }

  const char nameMark = bx_control.bx_name_colour_mark;
  const char byteMark = bx_control.bx_byte_colour_mark;
  if (nameMark == 0 && byteMark == 0) {
    bx_disp_str(pszWorkBuffer);
    return;
  }

  chColorCheck = nameMark;
  const char *text = pszWorkBuffer;
  const char *end = text + measured;
  const char *run = text;
  bool anyMark = false;
  const char *p = text;
  while (p < end) {
    // The name mark is looked for first, should both marks be the same.
    const bool isNameMark = nameMark != 0 && *p == nameMark;
    if (!isNameMark && !(byteMark != 0 && *p == byteMark)) {
      ++p;
      continue;
    }
    // Either mark ends the run before it; a mark at the very end has no
    // colour after it and leaves nothing more to show.
    anyMark = true;
    if (p > run) writeRun(run, p);
    if (p + 1 >= end) {
      run = end;
      break;
    }
    if (isNameMark) {
      bx_set_attrib(parseColours(p + 1));
      const char *stop = pchColorEndPos;
      // An unclosed group runs to the end of the text, and a closing mark
      // at the very end leaves nothing more to show.
      if (stop >= end || stop + 1 >= end) {
        run = end;
        break;
      }
      p = stop + 1;
      run = p;
    } else {
      bx_set_attrib(static_cast<signed char>(p[1]));
      p += 2;
      run = p;
      if (p >= end) break;
    }
  }
  if (!anyMark)
    bx_disp_str(pszWorkBuffer);
  else
    writeRun(run, end);
  chColorCheck = 0;
}
