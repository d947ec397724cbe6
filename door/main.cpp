// The door's entry and main menu: start the kit, load the configuration,
// work out the caller's chat name and BBS, load or create the caller's
// record, and run the menu until the caller quits.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "datadir.h"
#include "door.h"
#include "version.h"

// Filled from kalo.cfg by loadData in doorMain; a load failure ends the door before anything else
// reads it.
struct cfg cfg;
// The caller's record; the receive thread can change it too, so buildDisplayName and
// storeUserRecord read it under gStateLock.
struct user user;

// Set from the first three characters onward of any argument beginning "-IP" (any case); stays
// empty when there is none.
char gUserIP[30];
// The BBS name with '~' and pipe codes removed and spaces as '_', cut to 30 characters.
char gFromSite[140];
// Built as userdata/<cleaned chat name>.dat; the .twit file beside it shares the same base name.
char gUserDataFile[260];
char gTwitFile[260];
char gDisplayChatterName[80];
// Set by readStats only when the stats file's first line has four fields, so a bad read keeps the
// last good values.
std::atomic<int> gBBSes{0}, gRooms{0}, gUsers{0}, gActivity{0};
// Indexed only through activityLabel, which clamps the level into 0..3.
const char *const ACTIVITY[4] = {"\x1b[30;1mNUL", "\x1b[33;1mLOW", "\x1b[32;1mMED", "\x1b[31;1mHI"};

namespace {

const char *const kUserDataDir = "userdata";
const char *const kStatsFile = "kalostats.dat";
const char *const kCredit = "(c) 2026 The Quibbit developers";

// Chat names the network keeps for itself.
bool reservedName(const char *name) {
  // Matched ignoring case, so "server" or "Client" count as reserved too.
  return strcasecmp(name, "SERVER") == 0 || strcasecmp(name, "CLIENT") == 0 || strcasecmp(name, "NOTME") == 0;
}

// Spaces become '_' and '~' (the packet separator) disappear.
void tidyChatName(char *name) {
  replaceChar(name, ' ', '_');
  removeChar(name, '~');
}

// A reserved name is replaced with the user number, e.g. user 42 named "notme" becomes "User_42";
// other names are left as they are.
void applyReservedNameRule(char *name, size_t size) {
  if (reservedName(name)) _snprintf_s(name, size, SIZE_MAX, "User_%u", user.userNumber);
}

// ---- network statistics for the menu ----------------------------------------

struct MenuStats {
  // Each count keeps up to five characters and the activity one digit, matching the copy limits in
  // readStats.
  char bbses[6] = "", rooms[6] = "", users[6] = "", activity[2] = "";
  char asOf[30] = "";
  bool online = false;
};

// Takes the time and online state from the file's modification time and the counts from its first
// line; a missing file gives empty fields and online false.
MenuStats readStats() {
  MenuStats stats;
  struct stat info;
  if (stat(kStatsFile, &info) == 0) {
    time_t modified = info.st_mtime;
    char *when = ctime(&modified);
    if (when) {
      safe_strcpy_s(stats.asOf, sizeof stats.asOf, when);
      // ctime ends its text with a newline, cut here so the menu line stays on one row.
      stats.asOf[strcspn(stats.asOf, "\n")] = '\0';
    }
    // Online means written in the last minute: modified 45 seconds ago shows ONLINE, 61 seconds
    // ago OFFLINE.
    stats.online = time(nullptr) - modified <= 60;
  }
  FILE *file = fopen(kStatsFile, "r");
  if (!file) return stats;
  // A first line longer than 29 characters is read only in part, so later fields may be cut.
  char line[30] = "";
  if (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\r\n")] = '\0';
    char **fields = nullptr;
    int count = split(line, ' ', &fields);
    if (count >= 4) {
      safe_strncpy_s(stats.bbses, sizeof stats.bbses, fields[0], 5);
      safe_strncpy_s(stats.rooms, sizeof stats.rooms, fields[1], 5);
      safe_strncpy_s(stats.users, sizeof stats.users, fields[2], 5);
      safe_strncpy_s(stats.activity, sizeof stats.activity, fields[3], 1);
      gBBSes = atoi(stats.bbses);
      gRooms = atoi(stats.rooms);
      gUsers = atoi(stats.users);
      gActivity = atoi(stats.activity);
    }
    freeSplitResult(fields, count);
  }
  fclose(file);
  return stats;
}

void drawMainMenu() {
  // The whole menu goes to the caller in one piece.
  KitHold hold;
  bx_clr_scr();
  displayFile("screens/intro.ans", false);
  // Read again at every draw, so each return to the menu shows fresh figures.
  MenuStats stats = readStats();
  bx_set_cursor(3, 25);
  bx_printf("`bright white`%s for %s ``v%s", "Quibbit Grand Parlour", kQuibbitOs, kBuild);
  bx_set_cursor(5, 25);
  bx_printf("`bright black`Kalo Host: `magenta`%s", cfg.host);
  bx_set_cursor(6, 25);
  bx_printf("`bright black`Protocol Version: `magenta`%s", kProtocolVersion);
  if (cfg.useSsl) {
    bx_set_cursor(6, 65);
    bx_printf("`green`SSL ENABLED``");
  }
  bx_set_cursor(9, 25);
  bx_printf("`bright white`(`bright magenta`C`bright white`) `white`Enter `bright white`c`white`hat!");
  bx_set_cursor(10, 25);
  bx_printf("`bright white`(`bright magenta`S`bright white`) `white`Chatter `bright white`s`white`ettings");
  bx_set_cursor(11, 25);
  bx_printf("`bright white`(`bright magenta`I`bright white`) `white`Read `bright white`I`white`nstructions");
  bx_set_cursor(13, 25);
  bx_printf("`bright white`(`bright green`Q`bright white`) `bright white`Q`white`uit to `bright white`");
  dispEmuPipe(cfg.bbsName, true);
  bx_set_cursor(18, 25);
  bx_printf("`white`Kalo Stats as of `bright green`%s`white`:", stats.asOf);
  bx_set_cursor(20, 30);
  bx_printf("`bright black`State``: `bright white`%s", stats.online ? "`bright green`ONLINE``" : "`gray`OFFLINE``");
  bx_set_cursor(21, 30);
  bx_printf("`bright black`BBSes``: `bright white`%s", stats.bbses);
  bx_set_cursor(22, 30);
  bx_printf("`bright black`Rooms``: `bright white`%s", stats.rooms);
  bx_set_cursor(21, 45);
  bx_printf("`bright black`   Users``: `bright white`%s", stats.users);
  bx_set_cursor(22, 45);
  bx_printf("`bright black`Activity``: `bright white`");
  // The label comes from gActivity, which the same readStats call has just set when a field was
  // read.
  if (stats.activity[0]) bx_disp_emu(activityLabel(gActivity), true);
  bx_set_cursor(14, 29);
  bx_printf("`white`Make a selection `bright black`(`bright blue`C`white`,`bright blue`S`white`,`bright blue`I`white`,"
            "`bright blue`Q`bright black`)");
}

// The label and its colon are padded to 22 columns; only the first line skips the leading line
// break.
void troubleshootingLine(bool first, const char *label, const char *value) {
  char padded[32];
  _snprintf_s(padded, sizeof padded, SIZE_MAX, "%s:", label);
  bx_printf("%s %-22s`bright white`%s``", first ? "" : "\r\n``", padded, value);
}

// Numeric form: the value is formatted as text and never starts the list.
void troubleshootingLine(const char *label, long value) {
  char text[24];
  _snprintf_s(text, sizeof text, SIZE_MAX, "%ld", value);
  troubleshootingLine(false, label, text);
}

void showTroubleshooting() {
  const bx_control_t &c = bx_control;
  KitHold hold;
  bx_clr_scr();
  printDivider();
  troubleshootingLine(true, "ChatterName", user.chatterName);
  bx_printf("\r\n`` DisplayChatterName:   ");
  dispEmuPipe(gDisplayChatterName, true);
  bx_printf("``");
  troubleshootingLine(false, "FromSite", gFromSite);
  troubleshootingLine("user_num", c.user_num);
  troubleshootingLine(false, "user_name", c.user_name);
  troubleshootingLine(false, "UserIP", gUserIP);
  troubleshootingLine(false, "user_handle", c.user_handle);
  troubleshootingLine("user_security", c.user_security);
  troubleshootingLine("user_timelimit", c.user_timelimit);
  troubleshootingLine("user_ansi", c.user_ansi);
  troubleshootingLine("user_screen_length", c.user_screen_length);
  troubleshootingLine("user_screenwidth", c.user_screenwidth);
  troubleshootingLine(false, "sysop_name", c.sysop_name);
  troubleshootingLine(false, "sysop_name (cfg.sys)", cfg.sysopName);
  troubleshootingLine(false, "system_name", c.system_name);
  troubleshootingLine("bx_force_local", c.bx_force_local);
  troubleshootingLine(false, "last code change", kBuildDate);
  troubleshootingLine(false, "compiled date/time", __DATE__ " " __TIME__);
  bx_printf("\r\n");
  printDivider();
  bx_printf("This screen is for testing and troubleshooting purposes.\r\n");
  bx_printf("Include this screen when posting a GitHub issue.\r\n");
}

// A user record of the wrong size is kept beside its place under a name of
// its own, for the sysop to look at, and the caller starts afresh.
void setDamagedRecordAside() {
  struct stat info {};
  // The size shown in the log; -1 when the file cannot be examined.
  const long long size = stat(gUserDataFile, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
  char aside[sizeof gUserDataFile + 16];
  bool kept = false;
  // Tries name.damaged, then name.damaged.2 up to .99, skipping names already present, and stops
  // at the first rename that fails.
  for (int n = 1; n < 100 && !kept; ++n) {
    if (n == 1)
      _snprintf_s(aside, sizeof aside, SIZE_MAX, "%s.damaged", gUserDataFile);
    else
      _snprintf_s(aside, sizeof aside, SIZE_MAX, "%s.damaged.%d", gUserDataFile, n);
    // An earlier damaged copy is never overwritten.
    if (access(aside, F_OK) == 0) continue;
    kept = rename(gUserDataFile, aside) == 0;
    if (!kept) break;
  }
  char text[sizeof aside + 160];
  if (kept)
    _snprintf_s(text, sizeof text, SIZE_MAX, "User record %s has the wrong size (%lld bytes); kept as %s, starting anew",
                gUserDataFile, size, aside);
  else
    _snprintf_s(text, sizeof text, SIZE_MAX, "User record %s has the wrong size (%lld bytes) and could not be kept: %s",
                gUserDataFile, size, strerror(errno));
  logActivity(text);
  bx_printf("`bright red`Your saved settings were damaged and could not be used; let's set them up again.``\r\n\r\n");
}

// Defaults, chat name, display name and messages are set and saved before the settings screen, so
// leaving the settings early still leaves a usable record.
void firstVisit() {
  // Defaults of a new record.
  user.userNumber = bx_control.user_num;
  user.chatSounds = 0;
  user.textColor = 7;
  user.prefixFg = 8;
  user.prefixBg = 16;
  user.nameFg = 7;
  user.nameBg = 16;
  safe_strcpy_s(user.defaultRoom, sizeof user.defaultRoom, "lobby");
  stripPipeCodes(user.defaultRoom);
  // Applied first to the BBS-derived name, so the name offered for confirmation is never a
  // reserved one.
  applyReservedNameRule(user.chatterName, sizeof user.chatterName);

  bx_printf("`bright white`Welcome to %s!``\r\n", kProgramName);
  printDivider();
  bx_printf("Looks like you're new here, %s.\r\n\r\n\r\n", user.chatterName);
  bx_printf("``First things first...\r\n\r\nIs \"`bright white`%s``\" the name you want to use in chat? (Y/N) > ",
            user.chatterName);
  if (bx_get_answer("YN") == 'N') {
    bx_printf("``\r\n\r\nOK, what shall your chat name be?\r\n`bright black`Don't use pipe codes or anything here. "
              "We'll cover that shortly.`` \r\n\r\n> ");
    char name[36] = "";
    for (;;) {
      // Takes up to 35 bytes from 32 to 127; spaces and '~' are then tidied rather than refused.
      getInputString(name, 36, 32, 127);
      if (strchr(name, ' ') || strchr(name, '~')) tidyChatName(name);
      // Pipe codes and an empty answer both ask again; only a confirmed name leaves the loop.
      if (strchr(name, '|')) {
        bx_printf("``\r\n\r\nAs I said, don't get cute with pipe codes.\r\nJust use alphas and/or numerics here.`` "
                  "\r\n\r\n> ");
        continue;
      }
      if (name[0] == '\0') continue;
      bx_printf("\r\n\r\nBe known as %s? (Y/N) > ", name);
      if (bx_get_answer("YN") == 'Y') break;
      bx_printf("``\r\n\r\nOK, try again:`` \r\n\r\n> ");
    }
    safe_strcpy_s(user.chatterName, sizeof user.chatterName, name);
    applyReservedNameRule(user.chatterName, sizeof user.chatterName);
    bx_printf("`bright white`\r\n\r\nOK, you will be known as `bright green`%s`bright white` while in chat!``\r\n\r\n",
              user.chatterName);
  } else {
    bx_printf("`bright white`\r\n\r\nOK, we'll leave it as-is!``\r\n\r\n");
  }
  bx_printf("``If you ever change your mind, your sysop will need to `bright white`reset`` your Quibbit settings.``"
            "\r\n\r\n");

  defaultDisplayName();
  // The messages use the chat name as it stands now; a later rename does not rewrite them.
  _snprintf_s(user.joinMessage, sizeof user.joinMessage, SIZE_MAX, "|07- |11%s |03has arrived.", user.chatterName);
  _snprintf_s(user.exitMessage, sizeof user.exitMessage, SIZE_MAX, "|07- |12%s |04has left chat.", user.chatterName);
  if (user.themeFile[0] == '\0') safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
  // A failed save is reported and logged, but setup goes on.
  if (!storeUserRecord()) bx_printf("`bright red`%s``\r\n\r\n", kNotSaved);
  bx_printf("We've gone ahead set some default options for you. You can go ahead and\r\ncustomize them now.\r\n\r\n");
  printDivider();
  doPause();
  // Rebuilt after defaultDisplayName so the settings screen shows the stored prefix, colours and
  // name.
  buildDisplayName();
  enterChatterSettings("main menu");
}

// Runs inside every end of the door (Quit, carrier loss, time used up, a
// stop signal): a chat still live is left the way /quit leaves it, and the
// caller's terminal gets its own colours back instead of the last ones the
// menu used.
void leaveInOrder() {
  // Registered as the kit's before-exit hook in doorMain, so it also runs when the menu is left by
  // Quit.
  leaveChatAtExit();
  bx_disp_emu("\x1b[0m", true);
}

void mainMenu() {
  for (;;) {
    drawMainMenu();
    // 'T' opens the troubleshooting screen though the menu does not list it.
    switch (bx_get_answer("CSITQ")) {
      case 'C':
        enterChat();
        // Saved after each chat, since chat can change the record (a server rename changes the
        // chat name).
        if (!storeUserRecord()) {
          bx_printf("\r\n`bright red`%s``", kNotSaved);
          doPause();
        }
        break;
      case 'S':
        enterChatterSettings("main menu");
        break;
      case 'I':
        bx_clr_scr();
        displayFile("screens/help.txt", true);
        doPause();
        break;
      case 'T':
        showTroubleshooting();
        doPause();
        break;
      case 'Q':
        return;
      default:
        return;  // the kit stopped running
    }
  }
}

}  // namespace

// Out-of-range levels clamp: 7 gives "HI", -2 gives "NUL".
const char *activityLabel(int level) {
  if (level < 0) level = 0;
  if (level > 3) level = 3;
  return ACTIVITY[level];
}

void buildDisplayName() {
  std::lock_guard<std::mutex> lock(gStateLock);
  // E.g. prefix colours 8 and 16, prefix '>', name colours 7 and 16, name "Ann", no suffix gives
  // "|08|16>|07|16Ann".
  _snprintf_s(gDisplayChatterName, sizeof gDisplayChatterName, SIZE_MAX, "|%02d|%02d%c|%02d|%02d%s%s", user.prefixFg,
              user.prefixBg, user.prefixChar, user.nameFg, user.nameBg, user.chatterName, user.suffix);
}

void logActivity(const char *text) { writeToLog(text, kLogSource, bx_control.user_handle); }

bool storeUserRecord() {
  // A copy the receive thread cannot change while it is written (a server
  // rename changes the chat name).
  struct user record;
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    // Only the copy is made under the lock; the file write happens after it is released, so the
    // receive thread is not held up by disk work.
    record = user;
  }
  if (saveUser(&record, gUserDataFile) == QB_SAVE_OK) return true;
  char text[sizeof gUserDataFile + 80];
  // errno here is whatever saveUser left behind.
  _snprintf_s(text, sizeof text, SIZE_MAX, "Unable to save %s: %s", gUserDataFile, strerror(errno));
  logActivity(text);
  return false;
}

void doPause() {
  bx_printf("\r\n `bright white`[`cyan`Press any key to continue`bright white`]`white` ");
  bx_get_key(true);
}

void printDivider() {
  bx_printf("`bright blue`");
  int width = bx_control.user_screenwidth;
  // Width 80 draws 79 underscores; the count is capped at 255 because it is passed as one byte.
  if (width > 1) bx_repeat('_', static_cast<uint8_t>(width - 1 > 255 ? 255 : width - 1));
  bx_printf("\r\n``");
}

void dispEmuPipe(const char *text, bool remote) {
  // pipeToAnsi returns a heap string freed here; a null result shows nothing.
  char *ansi = pipeToAnsi(text);
  if (!ansi) return;
  bx_disp_emu(ansi, remote);
  free(ansi);
}

void displayFile(const char *path, bool paginate) {
  char where[4096];
  // findDataFile resolves the path into where; a file that cannot be opened shows nothing and adds
  // no line break.
  FILE *file = fopen(findDataFile(path, where, sizeof where), "r");
  if (!file) return;
  char line[250];
  int counter = 0;
  while (fgets(line, sizeof line, file)) {
    // Each line starts again at column 1 before its pipe codes are drawn.
    bx_disp_str("\r");
    dispEmuPipe(line, true);
    // With 24 rows, the first pause comes after 23 lines and each later one after 22, because the
    // counter restarts at 0 and is then incremented.
    if (paginate && counter >= bx_control.user_screen_length - 2) {
      doPause();
      counter = 0;
    }
    ++counter;
  }
  fclose(file);
  bx_disp_str("\r\n");
}

void displayTimeWarning(const char *message) {
  // Messages longer than 79 characters are cut.
  char text[80];
  safe_strcpy_s(text, sizeof text, message);
  // In chat the line breaks are dropped so the warning joins the scroll as one line; outside chat
  // it goes to a fixed spot under the menu prompt.
  if (gIsInChat) {
    removeChar(text, '\r');
    removeChar(text, '\n');
    displayMessage(text, false);
  } else {
    bx_set_cursor(15, 29);
    bx_disp_str(text);
  }
}

int doorMain(int argc, char *argv[]) {
  // Checked before the kit starts, so an information request does no kit setup at all.
  if (argc > 1 && showProgramInfo(argv[1])) return 0;
  bx_control_t &c = bx_control;
  c.bx_status_personality = pdef_bx_onerow;
  bx_parse_cmd_line(argc, argv);
  for (int i = 0; i < argc; ++i)
    if (strncasecmp(argv[i], "-IP", 3) == 0) safe_strcpy_s(gUserIP, sizeof gUserIP, argv[i] + 3);
  c.user_page_pause = false;
  c.bx_disable |= BX_DISABLE_NAME_PROMPT;
  // The hooks and program names are set before bx_init, which comes after the command line is
  // parsed.
  c.bx_kernel_msg_hook = displayTimeWarning;
  c.bx_before_exit = leaveInOrder;
  safe_strcpy_s(c.bx_prog_name, sizeof c.bx_prog_name, kProgramName);
  _snprintf_s(c.bx_prog_version, sizeof c.bx_prog_version, SIZE_MAX, "v%s", kBuild);
  safe_strcpy_s(c.bx_prog_credit, sizeof c.bx_prog_credit, kCredit);
  bx_init();

  if (loadData(&cfg, "kalo.cfg") != 0) {
    bx_printf("Invalid config. Run setup.\r\n");
    bx_exit(-1, false);
    return -1;
  }
  c.bx_inactivity = 0;
  c.bx_maxtime = 0;
  bx_clr_scr();

  // The chat name: the sysop's own name in local mode, else the BBS handle.
  if (c.bx_force_local) {
    bx_printf("`bright yellow`***`bright white`LOCAL MODE`bright yellow`***``\r\n\r\n");
    safe_strcpy_s(user.chatterName, sizeof user.chatterName, c.user_name);
    // Local mode gets a fixed time limit of 1000.
    c.user_timelimit = 1000;
  } else {
    // The BBS handle is preferred; an empty handle falls back to the real name.
    safe_strcpy_s(user.chatterName, sizeof user.chatterName, c.user_handle[0] ? c.user_handle : c.user_name);
  }
  tidyChatName(user.chatterName);

  // How the BBS appears in every packet.
  char site[140];
  safe_strcpy_s(site, sizeof site, cfg.bbsName);
  removeChar(site, '~');
  stripPipeCodes(site);
  safe_strcpy_s(gFromSite, sizeof gFromSite, site);
  replaceChar(gFromSite, ' ', '_');
  // Cut to 30 characters even though the buffer is larger.
  gFromSite[30] = '\0';

  char fileName[36];
  safe_strcpy_s(fileName, sizeof fileName, user.chatterName);
  // The record's file name comes from the BBS-derived name, so a name chosen in firstVisit does
  // not change where the record is stored.
  cleanUpFilename(fileName);
  _snprintf_s(gUserDataFile, sizeof gUserDataFile, SIZE_MAX, "%s%c%s.dat", kUserDataDir, '/', fileName);
  _snprintf_s(gTwitFile, sizeof gTwitFile, SIZE_MAX, "%s%c%s.twit", kUserDataDir, '/', fileName);
  struct stat info;
  // Created only when missing, readable by the owner alone.
  if (stat(kUserDataDir, &info) != 0) mkdir(kUserDataDir, 0700);

  const int loaded = loadUser(&user, gUserDataFile);
  if (loaded == QB_LOAD_OK) {
    buildDisplayName();
    bx_printf("Existing user data LOADED.\r\n\r\n");
  } else {
    // Only a record of the wrong size is set aside; any other load failure starts afresh and the
    // next save writes over the old file.
    if (loaded == QB_LOAD_WRONG_SIZE) setDamagedRecordAside();
    firstVisit();
  }
  // Loaded records without a theme get the default too, not only new ones.
  if (user.themeFile[0] == '\0') safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
  loadTheme();

  mainMenu();
  bx_clr_scr();
  bx_exit(0, false);
  return 0;
}
