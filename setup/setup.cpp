// quibbit-setup: the sysop's wizard that writes the configuration record
// "kalo.cfg".
//
// A plain console program on the sysop's own terminal: standard input and
// output through stdio, colours as pipe codes printed with
// printPipeCodeString, single keys through _getch (common module).  The menu
// loop reloads "kalo.cfg" on every pass and shows a summary of it; the
// wizard asks its ten questions in a fixed order and saves the whole record.
//
// Choices made where a plain wizard would leave the sysop stuck:
// - A failed save is reported ("BBS info not saved") instead of the success
//   message; saveData replaces the file atomically, so the old record stays
//   as it was.
// - When standard input ends (a closed pipe, not a key), the tool restores
//   the terminal and exits with 1 instead of asking forever.
// - A line typed at a text or list prompt that is longer than the prompt
//   reads is cut there; the rest of that line is discarded rather than taken
//   as the answer to the next question.
// - Text fields of a loaded record are terminated inside their widths before
//   they are shown, so a damaged file cannot make the summary read past them.
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the terminal's modes before
//   the tool ends (a key read runs with echo off).
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"
#include "version.h"

namespace {

// Version texts of the header and the summary.
constexpr const char *kBuildNumber = "107";
// The system and processor of the build target.
constexpr const char *kOsName = kQuibbitOs;
constexpr const char *kProcessorName = kQuibbitCpu;
constexpr const char *kProtocolVersion = "1.3";

constexpr const char *kConfigFile = "kalo.cfg";
constexpr const char *kSomethingElse = "Something Else...";

// The preset Kalo hosts (North America, Australia, Europe) and the free
// entry.  This table is the only place the addresses are written; the first
// entry is the default for a new configuration.
constexpr const char *KALO_HOSTS[] = {
    "kalo-na.example.net",
    "kalo-au.example.net",
    "kalo-eu.example.net",
    kSomethingElse,
};
constexpr int kKaloHostCount = static_cast<int>(sizeof KALO_HOSTS / sizeof KALO_HOSTS[0]);

constexpr const char *BBS_TYPES[] = {
    "ANetBBS",  "EleBBS",   "Major BBS",  "MBSE",     "Mystic", "Oblivion/2", "PCBoard",
    "ProBoard", "Renegade", "Synchronet", "Talisman", "WWIV",   kSomethingElse,
};
constexpr int kBbsTypeCount = static_cast<int>(sizeof BBS_TYPES / sizeof BBS_TYPES[0]);
static_assert(kKaloHostCount == 4);
static_assert(kBbsTypeCount == 13);

constexpr const char *kDivider =
    "|01 ==========================================================================|07\r\n";

// textPrompt reads at most this many characters of a line.
constexpr int kTextLineLength = 74;

// ---------------------------------------------------------------------------
// Terminal safety net and end of input.
// ---------------------------------------------------------------------------

struct termios gStartModes;
bool gHaveStartModes = false;

void restoreStartModes() {
    if (gHaveStartModes) tcsetattr(STDIN_FILENO, TCSANOW, &gStartModes);
}

extern "C" void onFatalSignal(int sig) {
    restoreStartModes();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void installSignalHandlers() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &gStartModes) == 0) gHaveStartModes = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, onFatalSignal);
}

// Standard input has ended: there is nobody left to answer.
[[noreturn]] void inputEnded() {
    restoreStartModes();
    printPipeCodeString("|07|16\r\n");
    std::exit(1);
}

// One key, upper-cased; ends the tool when standard input has ended.
char readKey() {
    const char key = _getch();
    if (std::feof(stdin) || std::ferror(stdin)) inputEnded();
    return static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
}

// Reads one line into buf (at most size - 1 characters); the rest of a longer
// line is discarded.  Ends the tool when standard input has ended.
void readLine(char *buf, int size) {
    if (std::fgets(buf, size, stdin) == nullptr) inputEnded();
    if (std::strchr(buf, '\n') == nullptr) {
        int c;
        while ((c = std::getchar()) != '\n' && c != EOF) {
        }
    }
}

// ---------------------------------------------------------------------------
// Output.
// ---------------------------------------------------------------------------

void printPipef(const char *format, ...) __attribute__((format(printf, 1, 2)));

void printPipef(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printPipeCodeString(text);
}

// ---------------------------------------------------------------------------
// Prompts.
// ---------------------------------------------------------------------------

std::string textPrompt(const char *message, int maxLength, int visibleLength, const char *defaultText,
                       bool pipesAllowed) {
    char line[kTextLineLength + 1];
    for (;;) {
        printPipeCodeString(message);
        if (visibleLength > 0) {
            printPipef("\r\n(max length: %d, displayable length: %d)", maxLength, visibleLength);
        }
        if (pipesAllowed) printPipeCodeString("\r\n|07(pipe color codes |15ALLOWED|07)");
        if (defaultText[0] != '\0') printPipef("\r\n |08(Press ENTER for: |15\"%s\"|08)|07", defaultText);
        printPipeCodeString("\r\n\r\n> |17 ");
        // A blue input field of maxLength characters, the cursor at its start.
        std::string field(static_cast<size_t>(maxLength), ' ');
        field.append(static_cast<size_t>(maxLength), '\b');
        std::fputs(field.c_str(), stdout);
        std::fflush(stdout);

        readLine(line, sizeof line);
        line[std::strcspn(line, "\r")] = '\0';
        line[std::strcspn(line, "\n")] = '\0';
        if (line[0] == '\0') safe_strcpy_s(line, sizeof line, defaultText);
        printPipeCodeString("|07|16");

        // Only space to '}': no '~' (the packet separator), DEL or eight-bit bytes.
        for (char *p = line; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < ' ' || c > '}') *p = '_';
        }
        if (line[0] != '\0') return line;
    }
}

char charPrompt(const char *message, const char *allowedKeys, char defaultKey) {
    char key = 0;
    for (;;) {
        printPipeCodeString(message);
        if (defaultKey != 0) printPipef("\r\n |08(Press ENTER for: |15\"%c\"|08)|07", defaultKey);
        printPipeCodeString("\r\n\r\n> |17  \b");

        key = readKey();
        bool accepted = false;
        if (key == '\r' || key == '\n') {
            if (defaultKey != 0) {
                key = defaultKey;
                accepted = true;
            }
        } else if (key != '\0' && std::strchr(allowedKeys, key) != nullptr) {
            accepted = true;
        }
        printPipeCodeString("|07|16");
        if (accepted) break;
    }
    printPipeCodeString("|07|16");
    return key;
}

std::string listPrompt(const char *message, const char *const *items, int count, const char *otherMessage,
                       int maxLength, const char *defaultText) {
    printPipeCodeString(message);
    printPipeCodeString("\r\n\r\n");
    for (int i = 0; i < count; ++i) printPipef("%2d: %s\r\n", i + 1, items[i]);
    if (defaultText[0] != '\0') printPipef("\r\n |08(Press ENTER for: |15\"%s\"|08)|07\r\n", defaultText);

    std::string line(static_cast<size_t>(maxLength), '\0');
    int choice = 0;
    while (choice == 0) {
        printPipef("\r\nMake a selection (%d-%d): |17   \b\b", 1, count);
        readLine(line.data(), maxLength);
        long value = std::strtol(line.c_str(), nullptr, 10);
        if (value > 0) {
            if (value <= count) choice = static_cast<int>(value);
        } else if (defaultText[0] != '\0') {
            printPipeCodeString("|07|16");
            return defaultText;
        }
        printPipeCodeString("|07|16");
    }
    printPipeCodeString("|07|16");

    const char *item = items[choice - 1];
    if (std::strcmp(item, kSomethingElse) != 0) {
        printPipef("|15%s|07|16 selected.\r\n\r\n", item);
        return item;
    }
    std::string entered = textPrompt(otherMessage, maxLength, 0, "", false);
    printPipef("|15%s|07|16 entered.\r\n\r\n", entered.c_str());
    return entered;
}

// ---------------------------------------------------------------------------
// The wizard.
// ---------------------------------------------------------------------------

// The existing value when a configuration was loaded and the field holds
// one, else `fallback`.
const char *existingOr(bool noConfig, const char *field, const char *fallback) {
    return (!noConfig && field[0] != '\0') ? field : fallback;
}

void enterInfo(bool noConfig, cfg record) {
    // Every field is written from an answer; bytes after each text's
    // terminator stay zero.  `record` only supplies the defaults.
    cfg out{};

    // 1. Kalo host.
    clearScreen();
    std::string answer = listPrompt("|07Select the |15Kalo host address|08:|07", KALO_HOSTS, kKaloHostCount,
                                    "|07Enter the |15Kalo host address|08:|07", 70,
                                    existingOr(noConfig, record.host, KALO_HOSTS[0]));
    safe_strcpy_s(out.host, sizeof out.host, answer.c_str());
    lstr(out.host);
    printPipeCodeString("\r\n");

    // 2. SSL.
    const char sslDefault = (!noConfig && record.useSsl == 0) ? 'N' : 'Y';
    const char ssl = charPrompt("|07Use |15SSL|08 (|15Y|07/|15N|08)|07:", "YN", sslDefault);
    out.useSsl = ssl == 'Y' ? 1 : 0;
    printPipeCodeString("\r\n");

    // 3. Port: proposed from the SSL choice, never the existing port.
    answer = textPrompt("|07Enter the |15Kalo host port number|08:|07", 6, 0, out.useSsl ? "5001" : "5000", false);
    safe_strcpy_s(out.port, sizeof out.port, answer.c_str());

    // 4. BBS name.
    clearScreen();
    answer = textPrompt("|07Enter your |15BBS name|08:|07", 70, 60, existingOr(noConfig, record.bbsName, ""), true);
    safe_strcpy_s(out.bbsName, sizeof out.bbsName, answer.c_str());

    // 5. BBS software.
    clearScreen();
    answer = listPrompt("|07Choose your |15BBS software|08:|07", BBS_TYPES, kBbsTypeCount,
                        "|07Enter your |15BBS software|08:|07", 30, existingOr(noConfig, record.bbsSoftware, ""));
    safe_strcpy_s(out.bbsSoftware, sizeof out.bbsSoftware, answer.c_str());
    ustr(out.bbsSoftware);
    replaceChar(out.bbsSoftware, '/', '_');

    // 6. Website.
    clearScreen();
    answer = textPrompt(
        "|07If your BBS has a |15website|07, enter it here |08(include either |07http:// |08or |07https://|08):|07",
        70, 60, existingOr(noConfig, record.webSite, "NONE"), true);
    safe_strcpy_s(out.webSite, sizeof out.webSite, answer.c_str());

    // 7. Telnet address.
    clearScreen();
    answer = textPrompt("|07Enter your BBS |15telnet address|07 (and port number)|08:|07", 70, 60,
                        existingOr(noConfig, record.telnetAddress, ""), true);
    safe_strcpy_s(out.telnetAddress, sizeof out.telnetAddress, answer.c_str());

    // 8. SSH address.
    clearScreen();
    answer = textPrompt("|07Enter your BBS |15SSH address|07 (and port number)|08:|07", 70, 60,
                        existingOr(noConfig, record.sshAddress, "NONE"), true);
    safe_strcpy_s(out.sshAddress, sizeof out.sshAddress, answer.c_str());

    // 9. Sysop name.
    clearScreen();
    answer = textPrompt("|07Enter your |15sysop name|08:|07", 70, 60, existingOr(noConfig, record.sysopName, ""), true);
    safe_strcpy_s(out.sysopName, sizeof out.sysopName, answer.c_str());

    // 10. Description.
    clearScreen();
    answer = textPrompt("|07Enter a |15description for your BBS|08:|07", 70, 60,
                        existingOr(noConfig, record.description, ""), true);
    safe_strcpy_s(out.description, sizeof out.description, answer.c_str());

    // saveData writes a temporary file and renames it over kalo.cfg, so a
    // failed save leaves the old file as it was.
    const int saved = saveData(&out, kConfigFile);
    if (saved == QB_SAVE_OK) {
        printPipeCodeString("\r\n\r\n|07 BBS info saved |15successfully|07!\r\n\r\nPress any key...");
    } else {
        printPipef("\r\n\r\n|07 BBS info |12NOT saved|07: |15%s|07 could not be %s |08(it was left unchanged)|07!"
                   "\r\n\r\nPress any key...",
                   kConfigFile, saved == QB_SAVE_OPEN_FAILED ? "created" : "written");
    }
    readKey();
}

// ---------------------------------------------------------------------------
// The menu.
// ---------------------------------------------------------------------------

void printSummary(const cfg &record) {
    printPipeCodeString("|10 KALO SERVER INFO|07:\r\n");
    printPipef("|08         Host|07: |09%s|07\r\n", record.host);
    printPipef("|08         Port|07: |09%s|07\r\n", record.port);
    printPipef("|08          SSL|07: |09%s|07\r\n", record.useSsl ? "|10Yes" : "No");
    printPipeCodeString("\r\n");
    printPipeCodeString("|10 BBS INFO|07 - |02This is how your BBS appears in the Kalo BBS list|07:\r\n");
    printPipef("|08     BBS Name|07: |07%s|07\r\n", record.bbsName);
    printPipef("|08     Platform|07: |07%s / %s.%s / %s.%s|07\r\n", record.bbsSoftware, kOsName, kProcessorName,
               kProtocolVersion, kBuildNumber);
    printPipef("|08          Web|07: |07%s|07\r\n", record.webSite);
    printPipef("|08       Telnet|07: |07%s|07\r\n", record.telnetAddress);
    printPipef("|08          SSH|07: |07%s|07\r\n", record.sshAddress);
    printPipef("|08        Sysop|07: |07%s|07\r\n", record.sysopName);
    printPipef("|08  Description|07: |07%s|07\r\n", record.description);
    printPipeCodeString("\r\n");
    printPipeCodeString(kDivider);
}

// Answers --help and --version; any other argument is a mistake, since
// the wizard asks for everything it needs.
int commandLine(int argc, char **argv) {
    if (argc < 2) return -1;
    const std::string arg = argv[1];
    if (arg == "--help") {
        std::fputs("Usage: quibbit-setup [--help | --version]\n"
                   "Writes kalo.cfg, the Quibbit door's configuration, in the current directory:\n"
                   "run it in the door's directory and answer its questions.\n"
                   "\n"
                   "  --help     this text\n"
                   "  --version  version, build and chat protocol\n",
                   stdout);
        return 0;
    }
    if (arg == "--version") {
        std::printf("quibbit-setup %s (build %s, chat protocol %s, %s %s)\n", kQuibbitVersion, kQuibbitBuild,
                    kQuibbitProtocol, kQuibbitOs, kQuibbitCpu);
        return 0;
    }
    std::fprintf(stderr, "quibbit-setup: unknown argument: %s\nTry 'quibbit-setup --help'.\n", argv[1]);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (const int rc = commandLine(argc, argv); rc >= 0) return rc;
    installSignalHandlers();

    for (;;) {
        clearScreen();
        printPipef("|13 Quibbit %s for %s Setup|07 - |08Compiled: %s %s|07\r\n", kBuildNumber, kOsName, __DATE__,
                   __TIME__);
        printPipeCodeString(kDivider);
        printPipeCodeString("\r\n");

        // Read again on every pass: after a wizard run this shows what was saved.
        cfg record{};
        const bool noConfig = loadData(&record, kConfigFile) != 0;
        if (noConfig) {
            record = cfg{};
        } else {
            printSummary(record);  // loadData ended every text inside its width
        }

        printPipeCodeString(noConfig ? "|15 1|08) |07Setup\r\n" : "|15 1|08) |07Redo setup\r\n");
        printPipeCodeString("|15 Q|08) |07Quit \r\n\r\n");
        printPipeCodeString("Make a selection: ");

        const char key = readKey();
        if (key == '1') enterInfo(noConfig, record);
        if (key == 'Q') break;
    }

    printPipeCodeString("\r\n");
    return 0;
}
