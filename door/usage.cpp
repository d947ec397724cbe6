// `quibbit --help` and `quibbit --version`: what a sysop setting the door up
// needs, answered before the kit starts (which would look for a drop file).
// The kit's own -? screen stays as BBS doors have always shown it; --help
// lists every option the door takes, with its default.
#include <cstdio>
#include <cstring>

#include "door.h"
#include "version.h"

namespace {

// Adjacent literals join into one string at compile time, so fputs writes it unformatted and
// whole; each line already ends in '\n'.
constexpr const char *kHelp =
    "Usage: quibbit [options]\n"
    "The Quibbit chat door. A BBS starts it for one caller on one node.\n"
    "Options start with '-' or '/' and are read in any case.\n"
    "\n"
    "  -D, -DROPFILE PATH      drop file, or the directory holding it (default: searched\n"
    "                          in the current directory)\n"
    "  -L, -LOCAL              local mode: no drop file, the caller is at this terminal\n"
    "  -N, -NODE N             node number (default: from TASK, SBBSNNUM or the drop file)\n"
    "  -SOCKET N               the caller's connection is socket descriptor N\n"
    "  -HANDLE N               the caller's connection is descriptor N (default: standard\n"
    "                          input and output)\n"
    "  -CP437UTF8              send CP437 text to the caller as UTF-8 (default: off)\n"
    "  -IP<address>            the caller's address, as one word (default: none)\n"
    "  -USERNAME NAME          the caller's name (default: from the drop file; in local\n"
    "                          mode the login name)\n"
    "  -TIMELEFT N             minutes the caller has left (default 60)\n"
    "  -SECURITY N             the caller's security level (default 0)\n"
    "  -LOCATION NAME          where the caller calls from (default: none)\n"
    "  -BBSNAME NAME           name of the BBS (default: from the drop file)\n"
    "  -G, -GRAPHICS [0|N]     ANSI on, or off when followed by 0 or N (default: on)\n"
    "  -MAXTIME N              most minutes any caller may stay (default: no limit)\n"
    "  -SILENT                 no local display (default: off)\n"
    "  -B, -BPS N              serial port speed (default: from the drop file)\n"
    "  -P, -PORT N|COMn        serial port (default: from the drop file)\n"
    "  -ADDRESS HEX            serial port address (accepted; not used here)\n"
    "  -IRQ N                  serial port IRQ (accepted; not used here)\n"
    "  -NOFOSSIL               no FOSSIL driver (accepted; not used here)\n"
    "  -NOFIFO                 no 16550 FIFO (accepted; not used here)\n"
    "  -C, -CONFIG FILE        configuration file for the kit (default: none)\n"
    "  -PERSONALITY            accepted and ignored\n"
    "  -?, -H, -HELP           the kit's short option screen\n"
    "  --help                  this text\n"
    "  --version               version, build and chat protocol\n"
    "\n"
    "The door reads kalo.cfg (written by quibbit-setup) in its working directory, and\n"
    "themes and screens there or in the installed share/quibbit directory.\n";

}  // namespace

// True when the argument was answered here and printed to stdout, false otherwise. The match is
// exact and case-sensitive, unlike the kit's own options: "--HELP", "-help" and "--help=x" all
// give false and are left to the kit.
bool showProgramInfo(const char *argument) {
  // A null argument, such as argv[1] of a run with no arguments, is simply not ours.
  if (argument == nullptr) return false;
  if (std::strcmp(argument, "--help") == 0) {
    std::fputs(kHelp, stdout);
    return true;
  }
  if (std::strcmp(argument, "--version") == 0) {
    // A single line ending in '\n', built only from the constants in version.h: "quibbit <version>
    // (build <build>, chat protocol <protocol>, <os> <cpu>)".
    std::printf("quibbit %s (build %s, chat protocol %s, %s %s)\n", kQuibbitVersion, kQuibbitBuild, kQuibbitProtocol,
                kQuibbitOs, kQuibbitCpu);
    return true;
  }
  // Any other argument, the kit's "-?" included, falls through so the kit can take it.
  return false;
}
