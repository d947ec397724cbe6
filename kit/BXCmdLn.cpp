// The kit's command-line options.
//
// A BBS starts the door with a command line that may name the drop file, the
// node, the connection and some of the caller's details.  bx_parse_cmd_line
// reads them into the control block before bx_init runs, which is why it
// takes the kit lock and asks the life-cycle gate but never starts the kit:
// start-up must see what the command line said.  Options the kit does not
// know are left to the program and its hooks.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BXInEx.h"
#include "BXPlat.h"
#include "BXSync.h"

namespace {

struct OptionName {
  const char *name;
  BXCmdLineParam param;
};

const OptionName kOptionNames[] = {
    {"C", BX_PARAM_CONFIG},         {"CONFIG", BX_PARAM_CONFIG},     {"CONFIGFILE", BX_PARAM_CONFIG},
    {"CFGFILE", BX_PARAM_CONFIG},   {"CFG", BX_PARAM_CONFIG},        {"L", BX_PARAM_LOCAL},
    {"LOCAL", BX_PARAM_LOCAL},      {"B", BX_PARAM_BPS},             {"BPS", BX_PARAM_BPS},
    {"BAUD", BX_PARAM_BPS},         {"P", BX_PARAM_PORT},            {"PORT", BX_PARAM_PORT},
    {"N", BX_PARAM_NODE},           {"NODE", BX_PARAM_NODE},         {"?", BX_PARAM_HELP},
    {"H", BX_PARAM_HELP},           {"HELP", BX_PARAM_HELP},         {"PERSONALITY", BX_PARAM_PERSONALITY},
    {"MAXTIME", BX_PARAM_MAXTIME},  {"ADDRESS", BX_PARAM_ADDRESS},   {"IRQ", BX_PARAM_IRQ},
    {"NOFOSSIL", BX_PARAM_NOFOSSIL}, {"NOFIFO", BX_PARAM_NOFIFO},    {"D", BX_PARAM_DROPFILE},
    {"DROPFILE", BX_PARAM_DROPFILE}, {"USERNAME", BX_PARAM_USERNAME}, {"TIMELEFT", BX_PARAM_TIMELEFT},
    {"SECURITY", BX_PARAM_SECURITY}, {"LOCATION", BX_PARAM_LOCATION}, {"G", BX_PARAM_GRAPHICS},
    {"GRAPHICS", BX_PARAM_GRAPHICS}, {"BBSNAME", BX_PARAM_BBSNAME},  {"HANDLE", BX_PARAM_HANDLE},
    {"SOCKET", BX_PARAM_SOCKET},    {"SILENT", BX_PARAM_SILENT},     {"CP437UTF8", BX_PARAM_CP437UTF8},
    {"CELLSCROLL", BX_PARAM_CELLSCROLL},
};

// The help screen, one line each; every line is followed by a line feed.
const char *const kHelpLines[] = {
    "AVALIABLE COMMAND LINE OPTIONS \r",
    "(Some can be overriden by config/drop file)\r",
    " -C or -CONFIG    - Specfies configuration filename.\r",
    " -L or -LOCAL     - Causes door to operate in local mode, without requiring a\r",
    "                    door information (drop) file.\r",
    " -D or -DROPFILE  - Door information file directory and/or filename.\r",
    " -N x or -NODE x  - Sets the node number to use.\r",
    " -B x or -BPS x   - Sets the serial port <---> modem bps (baud) rate to use.\r",
    " -P x or -PORT x  - Sets serial port to use. For COM1: use -P 0 or -P COM1, for\r",
    "                    COM2: use -P 1 or -P COM2, etc.\r",
    " -ADDRESS x       - Sets serial port address in HEXIDECIMAL (if no FOSSIL).\r",
    " -IRQ x           - Sets the serial port IRQ line (if FOSSIL is not used).\r",
    " -NOFOSSIL        - Disables use of FOSSIL driver, even if available.\r",
    " -NOFIFO          - Disables use of 16550 FIFO buffers (only if no FOSSIL).\r",
    " -MAXTIME x       - Sets the maximum number of minutes that any user will be\r",
    "                    permitted to access the door, regardless of time left.\r",
    " -SILENT          - Operate in silent mode, with no local display.\r",
    " -CELLSCROLL      - Scrolls by redrawing, for terminals without scroll regions.\r",
    " -G or -GRAPHICS  - Unless followed by 0 or N, turns on ANSI display mode.\r",
    " -BBSNAME x       - Name of BBS.\r",
    " -USERNAME x      - Name of user who is currently online.\r",
    " -TIMELEFT x      - User's time remaining online.\r",
    " -SECURITY x      - User's security level.\r",
    " -LOCATION x      - Location from which user is calling.\r",
    " -?, -H or -HELP  - Displays command-line help and exits.\r",
};

// Most words a split command line can hold, the program-name entry included.
constexpr int kMaxSplitEntries = 4096;

bool isOptionWord(const char *word) { return word && (word[0] == '-' || word[0] == '/'); }

// Option names are plain ASCII, so the comparison does not follow the
// locale: a Turkish locale must not make "-silent" unknown.
bool sameName(const char *word, const char *name) {
  for (; *word && *name; ++word, ++name) {
    char a = *word >= 'a' && *word <= 'z' ? static_cast<char>(*word - 'a' + 'A') : *word;
    if (a != *name) return false;
  }
  return *word == '\0' && *name == '\0';
}

// A number read as the C library's conversion reads it (leading space and
// sign, digits, the rest ignored, 0 for none).  strtoll rather than atol:
// it saturates instead of overflowing on absurdly long digit strings.
long long readNumber(const char *text, int base) { return strtoll(text, nullptr, base); }

[[noreturn]] void missingParameter(const char *option) {
  printf("Missing parameter for option: %s\r\n", option);
  fflush(stdout);
  BXProcessExit(1);
}

// The argument after the option at *index, which it takes whatever it looks
// like: a value may well begin with "-" (a negative number, a file name).
const char *takeValue(int *index, int argc, char *argv[]) {
  if (*index + 1 >= argc) missingParameter(argv[*index]);
  return argv[++*index];
}

[[noreturn]] void showHelp() {
  bx_control_t &c = bx_control;
  if (c.bx_cmd_line_help) {
    c.bx_cmd_line_help();
    fflush(stdout);
    BXProcessExit(0);
  }
  printf("%s\n", kHelpLines[0]);
  if (c.bx_help_text) {
    fputs(c.bx_help_text, stdout);
  } else {
    for (size_t i = 1; i < sizeof kHelpLines / sizeof kHelpLines[0]; ++i) printf("%s\n", kHelpLines[i]);
  }
  fflush(stdout);
  BXProcessExit(1);
}

// A descriptor given with -HANDLE or -SOCKET: an optional "+" and decimal
// digits only.  A descriptor number cannot be negative, so anything beyond
// what open_handle holds counts as an overflow as well.
bool readDescriptor(const char *text, int64_t *out) {
  if (*text == '+') ++text;
  if (*text == '\0') return false;
  uint64_t value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = static_cast<int64_t>(value);
  return true;
}

void parseArguments(int argc, char *argv[]) {
  bx_control_t &c = bx_control;
  for (int i = 1; i < argc; ++i) {
    char *word = argv[i];
    BXCmdLineParam param = BXGetCommandLineParameter(word);
    switch (param) {
      case BX_PARAM_NOT_OPTION:
        break;
      case BX_PARAM_CONFIG:
        BXStringCopy(szConfigFilename, takeValue(&i, argc, argv), sizeof szConfigFilename);
        c.bx_config_filename = szConfigFilename;
        break;
      case BX_PARAM_LOCAL:
        c.bx_force_local = true;
        break;
      case BX_PARAM_BPS:
        c.baud = static_cast<uint32_t>(readNumber(takeValue(&i, argc, argv), 10));
        wPreSetInfo |= 0x01;
        break;
      case BX_PARAM_PORT: {
        const char *value = takeValue(&i, argc, argv);
        long long port;
        if (toupper(static_cast<unsigned char>(value[0])) == 'C' &&
            toupper(static_cast<unsigned char>(value[1])) == 'O' &&
            toupper(static_cast<unsigned char>(value[2])) == 'M') {
          port = readNumber(value + 3, 10);
          if (port != LLONG_MIN) --port;  // COM1 is port 0
        } else {
          port = readNumber(value, 10);
        }
        c.port = static_cast<int16_t>(port);
        nForcedPort = static_cast<int32_t>(port);
        wPreSetInfo |= 0x02;
        break;
      }
      case BX_PARAM_NODE:
        c.node = static_cast<uint16_t>(readNumber(takeValue(&i, argc, argv), 10));
        break;
      case BX_PARAM_HELP:
        showHelp();
      case BX_PARAM_PERSONALITY:
        break;
      case BX_PARAM_MAXTIME:
        c.bx_maxtime = static_cast<uint16_t>(readNumber(takeValue(&i, argc, argv), 10));
        break;
      case BX_PARAM_ADDRESS:
        c.port_address = static_cast<uint16_t>(readNumber(takeValue(&i, argc, argv), 16));
        break;
      case BX_PARAM_IRQ:
        c.port_irq = static_cast<uint8_t>(readNumber(takeValue(&i, argc, argv), 10));
        break;
      case BX_PARAM_NOFOSSIL:
        c.no_fossil = true;
        break;
      case BX_PARAM_NOFIFO:
        c.no_fifo = true;
        break;
      case BX_PARAM_DROPFILE:
        BXStringCopy(c.info_path, takeValue(&i, argc, argv), sizeof c.info_path);
        break;
      case BX_PARAM_USERNAME:
        BXGetNextArgName(&i, argc, argv, c.user_name, sizeof c.user_name);
        break;
      case BX_PARAM_TIMELEFT:
        c.user_timelimit = static_cast<int16_t>(readNumber(takeValue(&i, argc, argv), 10));
        break;
      case BX_PARAM_SECURITY:
        c.user_security = static_cast<uint16_t>(readNumber(takeValue(&i, argc, argv), 10));
        break;
      case BX_PARAM_LOCATION:
        BXGetNextArgName(&i, argc, argv, c.user_location, sizeof c.user_location);
        break;
      case BX_PARAM_GRAPHICS:
        // "-G" alone means ANSI; "-G 0" or "-G N" switch it off.  A word
        // that is not a number (another option, say) reads as 0 and is used
        // up; a non-zero number is left for the loop, which skips it.
        if (i + 1 >= argc) {
          c.user_ansi = true;
        } else if (readNumber(argv[i + 1], 10) == 0) {
          c.user_ansi = false;
          ++i;
        } else {
          c.user_ansi = true;
        }
        break;
      case BX_PARAM_BBSNAME:
        BXGetNextArgName(&i, argc, argv, c.system_name, sizeof c.system_name);
        break;
      case BX_PARAM_HANDLE:
      case BX_PARAM_SOCKET: {
        int64_t handle = 0;
        if (!readDescriptor(takeValue(&i, argc, argv), &handle)) {
          c.bx_error = BX_ERR_PARAMETER;
          break;
        }
        c.open_handle = handle;
        if (param == BX_PARAM_SOCKET) c.use_socket = true;
        break;
      }
      case BX_PARAM_SILENT:
        c.bx_silent_mode = true;
        break;
      case BX_PARAM_CP437UTF8:
        c.cp437_utf8 = true;
        break;
      case BX_PARAM_CELLSCROLL:
        c.bx_cell_scroll = true;
        break;
      case BX_PARAM_UNKNOWN:
        if (c.bx_cmd_line_handler && c.bx_cmd_line_handler(word) != 0) break;
        if (c.bx_cmd_line_option) {
          char words[80];
          BXGetNextArgName(&i, argc, argv, words, sizeof words);
          c.bx_cmd_line_option(word, words);
        }
        break;
    }
  }
}

void freeSplit(char **array) {
  free(array[0]);
  free(array[1]);
  free(array);
}

}  // namespace

BXCmdLineParam BXGetCommandLineParameter(const char *word) {
  if (!isOptionWord(word)) return BX_PARAM_NOT_OPTION;
  for (const OptionName &option : kOptionNames)
    if (sameName(word + 1, option.name)) return option.param;
  return BX_PARAM_UNKNOWN;
}

void BXGetNextArgName(int *index, int argc, char *argv[], char *buffer, size_t size) {
  if (*index + 1 >= argc) missingParameter(argv[*index]);
  if (size == 0) return;
  const int first = *index + 1;
  size_t length = 0;
  buffer[0] = '\0';
  // Every word up to the next option belongs to the name, even the ones
  // that no longer fit: they must not be read as arguments of their own.
  for (int next = first; next < argc && argv[next] && !isOptionWord(argv[next]); ++next) {
    if (next > first && length < size - 1) buffer[length++] = ' ';
    size_t take = strnlen(argv[next], size - 1 - length);
    memcpy(buffer + length, argv[next], take);
    length += take;
    buffer[length] = '\0';
    *index = next;
  }
}

void bx_parse_cmd_line(int argc, char *argv[]) {
  BXMutexLock();
  if (!BXSyncPublicCallAllowed()) {
    BXMutexUnlock();
    return;
  }
  if (!argv) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    BXMutexUnlock();
    return;
  }
  bParsedCmdLine = true;
  bx_control.user_ansi = true;
  bx_control.user_timelimit = 60;
  // A count larger than the array holds would read past its end; the
  // array's terminating null entry is trusted over the count.
  int count = 0;
  while (count < argc && argv[count]) ++count;
  if (count >= 2) parseArguments(count, argv);
  BXMutexUnlock();
}

char **bx_split_cmd_line(const char *text, int *count) {
  BXMutexLock();
  if (!BXSyncPublicCallAllowed()) {
    if (count) *count = 0;
    BXMutexUnlock();
    return nullptr;
  }
  if (!text || !count) {
    if (count) *count = 0;
    bx_control.bx_error = BX_ERR_PARAMETER;
    BXMutexUnlock();
    return nullptr;
  }
  *count = 0;
  char **array = static_cast<char **>(calloc(kMaxSplitEntries + 1, sizeof(char *)));
  char *name = static_cast<char *>(calloc(1, 1));
  char *copy = strdup(text);
  if (!array || !name || !copy) {
    free(array);
    free(name);
    free(copy);
    bx_control.bx_error = BX_ERR_MEMORY;
    BXMutexUnlock();
    return nullptr;
  }
  array[0] = name;
  int entries = 1;
  if (*copy == '\0') {
    free(copy);  // no word refers to it
  } else {
    array[entries++] = copy;
    char *p = copy;
    while (*p && entries < kMaxSplitEntries) {
      if (!isspace(static_cast<unsigned char>(*p))) {
        ++p;
        continue;
      }
      while (*p && isspace(static_cast<unsigned char>(*p))) *p++ = '\0';
      if (*p) array[entries++] = p;
    }
  }
  array[entries] = nullptr;
  // Give back the unused part of the table; keeping the larger block is
  // harmless when the system cannot shrink it.
  char **shrunk = static_cast<char **>(realloc(array, (static_cast<size_t>(entries) + 1) * sizeof(char *)));
  if (shrunk) array = shrunk;
  *count = entries;
  BXMutexUnlock();
  return array;
}

void bx_free_split_cmd_line(char **array) {
  BXMutexLock();
  if (!BXSyncPublicCallAllowed()) {
    BXMutexUnlock();
    return;
  }
  if (!array) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    BXMutexUnlock();
    return;
  }
  freeSplit(array);
  BXMutexUnlock();
}
