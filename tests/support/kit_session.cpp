#include "kit_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "BXInEx.h"
#include "BXScrn.h"
#include "BXSync.h"

namespace qbtest {

void ResetKit() {
  if (bBXInitialized || eBXLifecycleState == BX_LIFECYCLE_RUNNING) {
    bx_control.bx_noexit = true;
    bx_exit(0, false);
  }
  BXInitResetForTest();
  memset(&bx_control, 0, sizeof bx_control);
}

UniqueFd PrepareLocalKit(uint16_t disable) {
  ResetKit();
  FdPair pair;
  if (!MakeTcpPair(&pair)) return UniqueFd();
  bx_control.bx_force_local = true;
  bx_control.bx_disable = disable;
  bx_control.use_socket = true;
  bx_control.open_handle = pair.b.release();
  return std::move(pair.a);
}

KitSession::KitSession(Terminal terminal) {
  KitOptions options;
  options.terminal = terminal;
  start(options);
}

KitSession::KitSession(const KitOptions &options) { start(options); }

void KitSession::start(const KitOptions &options) {
  ResetKit();
  FdPair pair;
  std::string why;
  if (!MakeTcpPair(&pair, &why)) abort();
  caller_ = std::move(pair.a);
  // The locale decides the UTF-8 conversion in local mode; tests decide it
  // themselves.
  unsetenv("LC_ALL");
  unsetenv("LANG");
  unsetenv("LC_CTYPE");
  bx_control_t &c = bx_control;
  c.bx_force_local = true;
  c.bx_disable = BX_DISABLE_NAME_PROMPT;
  c.use_socket = true;
  c.open_handle = pair.b.release();
  c.user_screenwidth = options.screen_width;
  c.user_screen_length = options.screen_length;
  bx_init();
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) abort();
  // Local mode turns ANSI on; the test picks the terminal after start-up,
  // as a drop file would have before it.
  c.user_ansi = options.terminal == Terminal::Ansi;
  c.user_avatar = options.terminal == Terminal::Avatar;
  c.user_rip = options.rip;
  c.cp437_utf8 = options.cp437_utf8;
  // The kit writes its output in many small pieces and leaves the system
  // free to hold them back; tests read until the connection is quiet, so a
  // piece held for a delayed acknowledgement would look like the end of
  // the output.  Here every piece goes out at once.
  int on = 1;
  setsockopt(static_cast<int>(c.open_handle), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  received(5);
}

KitSession::~KitSession() { ResetKit(); }

std::string KitSession::received(int quiet_ms) {
  return AsString(ReadUntilQuiet(caller_.get(), std::chrono::milliseconds(quiet_ms), std::chrono::seconds(5)));
}

char LocalChar(int row, int column) {
  return static_cast<char>(pScrnBuffer[((row - 1) * BX_SCRN_COLUMNS + (column - 1)) * 2]);
}

uint8_t LocalAttribute(int row, int column) {
  return pScrnBuffer[((row - 1) * BX_SCRN_COLUMNS + (column - 1)) * 2 + 1];
}

std::string LocalRow(int row) {
  std::string text;
  for (int column = 1; column <= BX_SCRN_COLUMNS; ++column) text += LocalChar(row, column);
  return text;
}

}  // namespace qbtest
