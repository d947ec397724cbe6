// A tiny door built only for tests: it starts the kit from its command
// line, shows every key it decodes, and leaves on request.  Tests drive it
// under a pseudo-terminal or over a socket and read what it shows.
//
// Keys: q  exit with code 0     x  exit with code 7 and hang up
//       r  return from main without bx_exit (the at-exit path)
//       t  show the minutes left
//       l  read a line with bx_input_str and show it
//       i  show who the caller is: drop-file kind, names, speed, time
// Environment: TESTDOOR_INACTIVITY sets the inactivity time-out (seconds),
//              TESTDOOR_RAWKEYS=1 reads with bx_get_key instead,
//              TESTDOOR_LOG=1 opens the door log at start.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brannix.h"

int main(int argc, char *argv[]) {
  bx_control.bx_disable |= BX_DISABLE_NAME_PROMPT;
  bx_parse_cmd_line(argc, argv);
  bx_init();
  if (const char *inactivity = getenv("TESTDOOR_INACTIVITY")) bx_control.bx_inactivity = atoi(inactivity);
  bool rawKeys = getenv("TESTDOOR_RAWKEYS") != nullptr;
  if (getenv("TESTDOOR_LOG")) bx_log_open();

  bx_printf("READY node=%u time=%d ansi=%d\r\n", bx_control.node, bx_control.user_timelimit,
            bx_control.user_ansi ? 1 : 0);
  for (;;) {
    int key;
    if (rawKeys) {
      key = static_cast<unsigned char>(bx_get_key(true));
      bx_printf("RAW %02X\r\n", key);
    } else {
      BXInputEvent event;
      if (!bx_get_input(&event, BX_NO_TIMEOUT, BX_GETIN_NORMAL)) continue;
      key = event.key_press;
      if (event.event_type == BX_EVENT_EXTENDED_KEY) {
        bx_printf("KEY %02X\r\n", key);
        continue;
      }
      bx_printf("CHR %02X\r\n", key);
    }
    switch (key) {
      case 'q':
        bx_exit(0, false);
        break;
      case 'x':
        bx_exit(7, true);
        break;
      case 'r':
        return 5;
      case 't':
        bx_printf("TIME %d\r\n", bx_control.user_timelimit);
        break;
      case 'i': {
        // Names go out as they are, not through the colour-name formatter.
        char info[256];
        snprintf(info, sizeof info, "INFO type=%u name=[%s] handle=[%s] baud=%u node=%u time=%d\r\n",
                 bx_control.info_type, bx_control.user_name, bx_control.user_handle, bx_control.baud,
                 bx_control.node, bx_control.user_timelimit);
        bx_disp_str(info);
        break;
      }
      case 'l': {
        char line[11];
        bx_input_str(line, 10, 32, 126);
        bx_printf("LINE [%s]\r\n", line);
        break;
      }
      default:
        break;
    }
  }
}
