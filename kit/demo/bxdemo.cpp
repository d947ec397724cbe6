// A small tour of the kit on your own terminal: colours, cursor moves and
// line clearing, drawn exactly as a caller would see them.  It runs in
// local mode over this terminal.
#include <cstring>

#include "brannix.h"

int main() {
  bx_control.bx_force_local = true;
  strcpy(bx_control.bx_prog_name, "Brannix demo");
  bx_init();

  bx_clr_scr();
  bx_printf("`bright white blue`  Brannix door kit  ``\r\n\r\n");
  bx_printf("Caller: `bright cyan`%s``   node %u   %d minutes left\r\n", bx_control.user_name,
            bx_control.node, bx_control.user_timelimit);
  bx_printf("Terminal: %s%s\r\n\r\n", bx_control.user_ansi ? "ANSI" : "plain",
            bx_control.cp437_utf8 ? ", CP437 shown as UTF-8" : "");

  static const char *const words[] = {"black", "blue", "green", "cyan", "red", "magenta", "brown", "grey"};
  for (int bright = 0; bright < 2; ++bright) {
    for (int colour = 0; colour < 8; ++colour) {
      bx_set_attrib((bright ? 0x08 : 0) | colour | (colour == 0 ? 0x70 : 0));
      bx_printf(" %-8s", words[colour]);
    }
    bx_set_attrib(0x07);
    bx_disp_str("\r\n");
  }
  bx_disp_str("\r\n");
  bx_set_attrib(0x0E);
  bx_repeat('\xC4', 40);
  bx_set_attrib(0x07);

  bx_set_cursor(12, 10);
  bx_printf("`flashing bright red`This line is about to be cleared...``");
  bx_sleep(1500);
  bx_set_cursor(12, 10);
  bx_clr_line();
  bx_printf("`bright green`Cleared and rewritten at row 12, column 10.``");
  bx_set_cursor(14, 1);
  bx_printf("Box drawing from code page 437: `yellow`\xDA\xC4\xC4\xC4\xBF \xB3 \xB3 \xC0\xC4\xC4\xC4\xD9``\r\n\r\n");
  bx_sleep(1500);
  bx_control.bx_clear_on_exit = false;
  bx_exit(0, false);
}
