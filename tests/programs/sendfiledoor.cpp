// A door built only for tests: starts the kit from its command line, shows
// one display file (or a section of it, or a hotkey menu) and reports the
// result as "RESULT <value> ERROR <bx_error>", then ends.
//
// Environment: SENDFILE_PATH      the file (or family of files) to show
//              SENDFILE_SECTION   show only this section
//              SENDFILE_HOTKEYS   show it as a menu with these hotkeys; the
//                                 value is then the key (or 0)
//              SENDFILE_WAIT=1    the menu waits for a hotkey afterwards
//              SENDFILE_LINES     the caller's screen length
//              SENDFILE_PAUSE=0   no page pausing
//              SENDFILE_TERMINAL  ascii, ansi (the default) or avatar
#include <cstdlib>
#include <cstring>

#include "brannix.h"

int main(int argc, char *argv[]) {
  bx_control.bx_disable |= BX_DISABLE_NAME_PROMPT;
  bx_parse_cmd_line(argc, argv);
  bx_init();

  const char *terminal = getenv("SENDFILE_TERMINAL");
  if (!terminal) terminal = "ansi";
  bx_control.user_ansi = strcmp(terminal, "ansi") == 0;
  bx_control.user_avatar = strcmp(terminal, "avatar") == 0;
  if (const char *lines = getenv("SENDFILE_LINES")) bx_control.user_screen_length = static_cast<uint16_t>(atoi(lines));
  if (const char *pause = getenv("SENDFILE_PAUSE")) bx_control.user_page_pause = strcmp(pause, "0") != 0;

  const char *path = getenv("SENDFILE_PATH");
  const char *section = getenv("SENDFILE_SECTION");
  const char *hotkeys = getenv("SENDFILE_HOTKEYS");
  const char *wait = getenv("SENDFILE_WAIT");

  bx_control.bx_error = 0;
  int value;
  if (hotkeys) {
    char key = bx_hotkey_menu(path, hotkeys, wait && strcmp(wait, "1") == 0);
    value = key ? key : '0';
    bx_printf("\r\nRESULT %c ERROR %u\r\n", value, bx_control.bx_error);
  } else {
    value = section ? bx_send_file_section(path, section) : bx_send_file(path);
    bx_printf("\r\nRESULT %d ERROR %u\r\n", value, bx_control.bx_error);
  }
  bx_exit(0, false);
}
