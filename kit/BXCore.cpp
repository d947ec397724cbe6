// The control block and the output core: every character the caller sees
// goes through here, to the remote link and into the local screen copy.
#include "BXCore.h"

#include <cstring>

#include "BXCom.h"
#include "BXInEx2.h"
#include "BXScrn.h"
#include "BXSync.h"

// Control block shared by every output call; they read fields such as baud, user_ansi, user_avatar
// and bx_cur_attrib from here.
bx_control_t bx_control;

// Scratch space for the output routines; bx_repeat never needs more than 255 characters plus the
// NUL, because its count is a uint8_t.
char szBXWorkString[1025];
BXTimer RunKernelTimer;

// Indexed by the low three bits of a PC attribute for the foreground, or by bits 4 to 6 for the
// background, where bx_set_attrib adds 10 to the entry.
const uint8_t abtPCToANSIColorTable[8] = {30, 34, 32, 36, 31, 35, 33, 37};
const uint8_t abtANSIToPCColorTable[8] = {0, 4, 2, 6, 1, 5, 3, 7};

namespace {

// Set by BXAddANSIParameter once a sequence has its opening escape, so later parameters are joined
// with ';'. bx_set_attrib clears it before each sequence and reads it afterwards to decide whether
// anything was added.
bool bAnyColorChangeYet;
// There is a single saved state: a second BXStoreTextInfo overwrites the first, and
// BXRestoreTextInfo always restores the latest one.
BXScrnTextInfo BXTextInfo;

const char szClearScreen[] = "\x0c";
const char szANSIClearScreen[] = "\x1b[2J\x1b[1;1H";

const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const uint8_t kDefaultColours[BX_COLOUR_COUNT] = {0x0C, 0x0F, 0x03, 0x0E, 0x0C, 0x0D, 0x0F, 0x19,
                                                  0x0F, 0x74, 0x70, 0x70, 0x7F, 0x07, 0x0F};

// A baud of 0 marks a local session, so remote output needs both a nonzero baud and an open port
// handle.
bool remoteActive() { return bx_control.baud != 0 && hSerialPort != nullptr; }

void showLocally(const char *data, size_t length) { BXDisplayWrite(data, length); }

// Empty buffers never reach the link.
void sendRemote(const char *data, size_t length) {
  if (remoteActive() && length > 0) BXCoreSendRemoteBuffer(data, length);
}

}  // namespace

// Every text is assigned unconditionally, while a colour entry is filled only where it is still
// zero, so colours set before this call are kept.
void BXCoreSetDefaultTexts() {
  bx_control_t &c = bx_control;
  c.text_chat_ended = "\r\nChat mode ended.\r\n\r\n";
  c.text_thanks_waiting = "\r\n...Thanks for waiting\r\n\r\n";
  c.text_chat_started = "\r\nThe system operator has placed you in chat mode to talk with you:\r\n\r\n";
  c.text_please_wait = "\r\nPlease wait a moment...\r\n";
  c.text_chat_reason = "               Why would you like to chat? (Blank line to cancel)\r\n";
  c.text_continue_prompt = "Continue? [Y/n/=]";
  c.text_continue_keys[0] = 'y';
  c.text_continue_keys[1] = 'n';
  c.text_continue_keys[2] = '=';
  for (int i = 0; i < 7; ++i) c.text_day_names[i] = kDayNames[i];
  c.bx_hanging_up = "Ending call...";
  c.bx_exiting = "Program is exiting...";
  c.text_status_keys = "  Alt: [C]hat [H]angup [L]ockout [J]Dos [K]eyboard-Off [D]rop to BBS            ";
  c.text_banner = "Brannix door kit 1.0 - serving BBS callers since the modem days                ";
  c.text_inactivity_exit = "\r\nMaximum user inactivity time has elapsed, please call again.\r\n\r\n";
  c.text_inactivity_warning =
      "\r\nWARNING: Inactivity timeout in 10 seconds, press a key now to remain online.\r\n\r\n";
  for (int i = 0; i < 12; ++i) c.text_month_names[i] = kMonthNames[i];
  c.text_keyboard_off = "[Keyboard]";
  c.text_sysop_unavailable = "\r\nSorry, the system operator is not available at this time.\r\n";
  c.text_no_response = " No response.\r\n\r\n";
  c.text_time_expired = "\r\nSorry, you have used up all of your time for this session.\r\n\r\n";
  c.text_offline = "[OFFLINE] ";
  c.text_paging = "\r\nPaging system operator for chat";
  c.text_press_enter = "Press [Enter] to continue";
  c.text_sending_rip = "Sending RIP file: ";
  c.text_status_node = "                                                                     [Node:     ";
  c.text_status_user = "%s of %s at %lu BPS";
  c.text_status_security = "Security:        Time:                                               [F9]=Help ";
  c.text_sysop_next = "[SN] ";
  c.text_minutes = "%4d mins  ";
  c.text_time_warning = "\r\nWARNING: You only have %d minute(s) remaining for this session.\r\n\r\n";
  c.text_want_chat = "[Want-Chat]";
  // Zero counts as unset, so an entry configured as attribute 0 is replaced by the default.
  for (int i = 0; i < BX_COLOUR_COUNT; ++i)
    if (c.colour_table[i] == 0) c.colour_table[i] = kDefaultColours[i];
}

// ---- raw sends ------------------------------------------------------------

int BXCoreSendRemoteByte(uint8_t ch) { return BXComSendByte(hSerialPort, ch); }

int BXCoreSendRemoteBuffer(const void *buffer, size_t length) {
  return BXComSendBuffer(hSerialPort, static_cast<const uint8_t *>(buffer), static_cast<int>(length));
}

void BXCoreFlushRemote() {
  if (hSerialPort) BXComFlush(hSerialPort);
}

void BXCoreKernelCheck() {
  if (BXTimerElapsed(&RunKernelTimer)) bx_kernel();
}

// ---- text output ----------------------------------------------------------

void bx_disp_str(const char *text) {
  // Every public entry point starts this way: when the guard's ok() is false, the call returns
  // without any output.
  BXPublicCall call;
  if (!call.ok()) return;
  // Checking the pacing timer on each output call lets the kernel still get its passes during long
  // runs of output.
  BXCoreKernelCheck();
  size_t length = strlen(text);
  sendRemote(text, length);
  showLocally(text, length);
}

void bx_disp(const char *buffer, size_t length, bool local) {
  BXPublicCall call;
  if (!call.ok()) return;
  BXCoreKernelCheck();
  sendRemote(buffer, length);
  if (local) showLocally(buffer, length);
}

void bx_putch(int ch) {
  BXPublicCall call;
  if (!call.ok()) return;
  char byte = static_cast<char>(ch);
  showLocally(&byte, 1);
  // The local screen is written before the remote link here, and the kernel check runs last, which
  // is the reverse of bx_disp_str.
  if (remoteActive()) BXCoreSendRemoteByte(static_cast<uint8_t>(byte));
  BXCoreKernelCheck();
}

void bx_repeat(char ch, uint8_t count) {
  BXPublicCall call;
  // A count of 0 returns before memset, so nothing is written to the work string.
  if (!call.ok() || count == 0) return;
  memset(szBXWorkString, ch, count);
  szBXWorkString[count] = '\0';
  showLocally(szBXWorkString, count);
  // With AVATAR, the remote side gets a three-byte form carrying the character and its count, not
  // the expanded string; for 80 dashes that is 3 bytes instead of 80. The local screen always gets
  // the expanded string.
  if (bx_control.user_avatar) {
    const char avatarRepeat[3] = {25, ch, static_cast<char>(count)};
    // local is false because the text was already shown locally above.
    bx_disp(avatarRepeat, 3, false);
  } else {
    bx_disp(szBXWorkString, count, false);
  }
}

// ---- attributes -----------------------------------------------------------

void BXAddANSIParameter(char *sequence, int value) {
  // Appends to whatever the buffer already holds. The caller must leave room: bx_set_attrib adds
  // at most five parameters to its 40-byte buffer.
  size_t length = strlen(sequence);
  if (!bAnyColorChangeYet) {
    sprintf(sequence + length, "\x1b[%d", value);
    bAnyColorChangeYet = true;
  } else {
    sprintf(sequence + length, ";%d", value);
  }
}

void bx_set_attrib(int attribute) {
  BXPublicCall call;
  // -1 means no attribute, so nothing changes.
  if (!call.ok() || attribute == -1) return;
  bx_control_t &c = bx_control;
  uint8_t wanted = static_cast<uint8_t>(attribute);

  if (c.user_avatar) {
    // Unless bx_full_attrib forces a resend, an attribute that already matches is not sent again.
    if (wanted == c.bx_cur_attrib && !c.bx_full_attrib) return;
    c.bx_cur_attrib = wanted;
    BXDisplaySetAttribute(wanted);
    const char sequence[3] = {22, 1, static_cast<char>(wanted)};
    bx_disp(sequence, 3, false);
    return;
  }
  // With neither AVATAR nor ANSI, the call records an error and leaves bx_cur_attrib and the local
  // attribute unchanged.
  if (!c.user_ansi) {
    c.bx_error = BX_ERR_NOGRAPHICS;
    return;
  }

  char sequence[40] = "";
  bAnyColorChangeYet = false;
  // -1 means the remote state is unknown, as bx_clr_scr arranges, and it forces the full form
  // below.
  int current = c.bx_cur_attrib;
  // ANSI has no code that switches off only blinking or only brightness,
  // so losing either needs a reset and the whole attribute again.
  bool full = current == -1 || c.bx_full_attrib || ((current & 0x80) && !(wanted & 0x80)) ||
              ((current & 0x08) && !(wanted & 0x08));
  // Full form: reset, then blink, bright, foreground and background. For wanted 0x1E this is
  // bright and foreground entry 6, then background entry 1 plus 10, giving ESC[0;1;33;44m.
  if (full) {
    BXAddANSIParameter(sequence, 0);
    if (wanted & 0x80) BXAddANSIParameter(sequence, 5);
    if (wanted & 0x08) BXAddANSIParameter(sequence, 1);
    BXAddANSIParameter(sequence, abtPCToANSIColorTable[wanted & 7]);
    BXAddANSIParameter(sequence, abtPCToANSIColorTable[(wanted >> 4) & 7] + 10);
  } else {
    // Incremental form: only the parts that differ. Going from 0x07 to 0x0F adds only the bright
    // parameter, giving ESC[1m.
    if ((wanted & 0x80) && !(current & 0x80)) BXAddANSIParameter(sequence, 5);
    if ((wanted & 0x08) && !(current & 0x08)) BXAddANSIParameter(sequence, 1);
    if ((wanted & 7) != (current & 7)) BXAddANSIParameter(sequence, abtPCToANSIColorTable[wanted & 7]);
    if ((wanted & 0x70) != (current & 0x70))
      BXAddANSIParameter(sequence, abtPCToANSIColorTable[(wanted >> 4) & 7] + 10);
  }
  // When nothing differs, nothing is sent, but the attribute is still recorded and set locally
  // below.
  if (bAnyColorChangeYet) {
    strcat(sequence, "m");
    bx_disp(sequence, strlen(sequence), false);
  }
  c.bx_cur_attrib = wanted;
  BXDisplaySetAttribute(wanted);
}

// Packs the background into the high nibble: background 1 and foreground 14 give 0x1E.
// bx_set_attrib then runs its own guard inside the lock.
void bx_set_color(int foreground, int background) {
  BXMutexLock();
  if (BXSyncPublicCallAllowed()) bx_set_attrib(background * 16 + foreground);
  BXMutexUnlock();
}

// ---- screen clearing ------------------------------------------------------

void bx_clr_scr() {
  BXPublicCall call;
  if (!call.ok()) return;
  bx_control_t &c = bx_control;
  // The drop-file kinds whose own clearing choice the kit honours.
  bool dropFileChose = c.info_is_exitinfo || c.info_type == kInfoCustom;
  // The clear is skipped only when all three hold: bx_clear_always is off, bit 0x02 of
  // user_attribute is clear, and the drop file kind is one of the two above.
  if (!c.bx_clear_always && !(c.user_attribute & 0x02) && dropFileChose) return;

  // RIP callers get the RIP commands before the text clear.
  if (c.user_rip) {
    bx_disp("!|*", 3, false);
    if (!c.bx_rip_keep_window) bx_disp("!|w0000270M12", 13, false);
  }
  // sizeof minus 1 leaves out the terminating NUL.
  if (c.user_ansi)
    bx_disp(szANSIClearScreen, sizeof szANSIClearScreen - 1, false);
  else
    bx_disp(szClearScreen, 1, false);
  // The sends above use local=false, so the local copy is cleared separately.
  BXDisplayClear();

  // Forcing bx_cur_attrib to -1 makes bx_set_attrib send the full form, so the remote attribute
  // matches again after the clear. If the remembered value is -1, bx_set_attrib returns at once
  // and bx_cur_attrib stays -1.
  int remembered = c.bx_cur_attrib;
  c.bx_cur_attrib = -1;
  bx_set_attrib(remembered);
}

// ---- carrier, DTR, drain --------------------------------------------------

bool bx_carrier() {
  BXPublicCall call;
  if (!call.ok()) return false;
  // A local session returns false with BX_ERR_NOREMOTE. The return value alone does not separate
  // this case from a dropped carrier; bx_error does.
  if (bx_control.baud == 0) {
    bx_control.bx_error = BX_ERR_NOREMOTE;
    return false;
  }
  bool carrier = false;
  // A missing handle or a failed query also returns false, with BX_ERR_FAILED.
  if (!hSerialPort || BXComCarrier(hSerialPort, &carrier) != BX_COM_OK) {
    bx_control.bx_error = BX_ERR_FAILED;
    return false;
  }
  return carrier;
}

void bx_set_dtr(bool on) {
  BXPublicCall call;
  if (!call.ok()) return;
  if (bx_control.baud == 0) {
    bx_control.bx_error = BX_ERR_NOREMOTE;
    return;
  }
  if (!hSerialPort || BXComSetDTR(hSerialPort, on) != BX_COM_OK) bx_control.bx_error = BX_ERR_FAILED;
}

// -1 means wait with no time limit until the outbound queue is empty.
void BXWaitDrain(int32_t milliseconds) {
  if (bx_control.baud == 0 || !hSerialPort) return;
  // The flush comes first, so bytes still held in the link's buffer are counted by BXComOutbound.
  BXComFlush(hSerialPort);
  BXTimer timer{};
  if (milliseconds != -1) BXTimerStart(&timer, static_cast<uint32_t>(milliseconds));
  for (;;) {
    int queued = 0;
    BXComOutbound(hSerialPort, &queued);
    if (queued == 0) return;
    if (milliseconds != -1 && BXTimerElapsed(&timer)) return;
    // Each turn yields and stops if the kit shut down meanwhile. It runs the kernel only in the
    // running state, so a long drain still gets kernel passes.
    bx_sleep(0);
    if (!bBXInitialized) return;
    if (eBXLifecycleState == BX_LIFECYCLE_RUNNING) bx_kernel();
  }
}

// ---- saved text information -----------------------------------------------

void BXStoreTextInfo() { BXScrnGetTextInfo(&BXTextInfo); }

// Restores the boundary first, then the attribute, then the cursor, all from the last
// BXStoreTextInfo.
void BXRestoreTextInfo() {
  BXScrnSetBoundary(BXTextInfo.left, BXTextInfo.top, BXTextInfo.right, BXTextInfo.bottom);
  BXScrnSetAttribute(BXTextInfo.attribute);
  BXScrnSetCursorPos(BXTextInfo.cursor_column, BXTextInfo.cursor_row);
}
