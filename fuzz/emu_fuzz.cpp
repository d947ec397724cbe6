// Arbitrary text through the kit's ANSI/AVATAR interpreter: it must never
// crash, never write outside the screen copies, and keep the cursor on the
// screen.
//
// Input: one selector byte, then the text (up to its first NUL, as the
// public call takes it).  Selector bit 0 picks AVATAR instead of ANSI,
// bit 1 sends the text to the caller as well, bit 2 turns on the CP437 to
// UTF-8 conversion of the caller's output.
#include <cstdint>
#include <cstring>
#include <string>

#include "BXCore.h"
#include "BXScrn.h"
#include "kit_fuzz_session.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qbfuzz::EnterWorkDir("bxemu");
  qbfuzz::StartKit(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  bx_control_t &c = bx_control;
  c.user_ansi = (selector & 1) == 0;
  c.user_avatar = (selector & 1) != 0;
  c.cp437_utf8 = (selector & 4) != 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  BXEmulateReset();
  bx_disp_emu(text.c_str(), (selector & 2) != 0);
  int row = 0, column = 0;
  bx_get_cursor(&row, &column);
  if (row < 1 || row > BX_SCRN_ROWS || column < 1 || column > BX_SCRN_COLUMNS) __builtin_trap();
  return 0;
}
