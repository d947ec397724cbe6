// A door built only for the reservation tests: several copies run at once,
// one per node, sharing one reservation file, and the test makes them take
// turns at the name "dbfile" by typing keys.
//
// Keys: r  request a turn        p  look once whether it is our turn
//       w  wait for the turn     e  end the turn (or withdraw the request)
//       q  exit
// Environment: RSVDOOR_FILE      the reservation file
//              RSVDOOR_RETRY_MS  how long lock retries go on (shortened so
//                                that the give-up paths do not take 20 s)
// On its way out the program writes "EXIT bx_error=<n>" to standard error,
// so a test can see why start-up ended it.
#include <cstdio>
#include <cstdlib>

#include "BXRsv.h"
#include "brannix.h"

namespace {
void reportError() { fprintf(stderr, "EXIT bx_error=%u\n", bx_control.bx_error); }
}  // namespace

int main(int argc, char *argv[]) {
  atexit(reportError);
  bx_control.bx_disable |= BX_DISABLE_NAME_PROMPT;
  if (const char *file = getenv("RSVDOOR_FILE")) bx_reserve_configure(file);
  if (const char *retry = getenv("RSVDOOR_RETRY_MS")) BXReserveSetRetryLimitForTest(static_cast<uint32_t>(atoi(retry)));
  bx_parse_cmd_line(argc, argv);
  bx_init();

  bx_printf("READY node=%u slot=%u\r\n", bx_control.node, dwBXReserveRecord);
  for (;;) {
    switch (bx_get_key(true)) {
      case 'r': {
        bool ok = bx_reserve_request("dbfile");
        bx_printf("REQUEST %d ticket=%u error=%u\r\n", ok ? 1 : 0, dwBXReserveTicketLow, bx_control.bx_error);
        break;
      }
      case 'p':
        bx_printf("POLL %d\r\n", bx_reserve_wait(0));
        break;
      case 'w':
        bx_printf("TURN %d\r\n", bx_reserve_wait(-1));
        break;
      case 'e':
        bx_printf("END %d\r\n", bx_reserve_end() ? 1 : 0);
        break;
      case 'q':
        bx_exit(0, false);
        break;
      default:
        break;
    }
  }
}
