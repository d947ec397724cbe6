// The two-row status bar above the input line, its fields, and the themes
// that give the bar its frame and colours.
//
// Row length-2 shows the room and topic, row length-1 the chatter count,
// latency, unseen mentions, the length of the line being typed and, on wide
// screens, the network statistics.  The receive thread changes the values;
// it sets a change flag and the input loop redraws the one field.
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "datadir.h"
#include "door.h"

// ---- theme templates and colours ----------------------------------------------

// ╒══[ ... /help ]══╕ and ╘══[ users: ]══[ latency: ]═══[ mentions: ]═[ buffer: ]══╛
// in CP437: the kit's emulation shows them as they are, and a theme file
// may replace them with its own characters and ANSI sequences.
char gStatusThemeLine1[400] =
    "\xD5\xCD\xCD["
    "                                                                 "
    "/help ]\xCD\xCD\xB8";
char gStatusThemeLine2[400] =
    "\xD4\xCD\xCD[ users:     ]\xCD\xCD[ latency:      ]\xCD\xCD\xCD[ mentions:     ]\xCD[ buffer:         ]"
    "\xCD\xCD\xBE";

char gTopicFg1[20] = "bright white", gTopicBg1[20] = "black";
char gTopicFg2[20] = "white", gTopicBg2[20] = "black";
char gTopicFg3[20] = "bright black", gTopicBg3[20] = "black";
char gUserCountFg[20] = "bright white", gUserCountBg[20] = "black";
char gLatencyFg[20] = "bright white", gLatencyBg[20] = "black";
char gMentionsFg[20] = "bright white", gMentionsBg[20] = "black";
char gBufferFg1[20] = "bright white", gBufferBg1[20] = "black";
char gBufferFg2[20] = "white", gBufferBg2[20] = "black";

const char *const CURSOR_COLORS[16] = {"black",        "blue",        "green",        "cyan",
                                       "red",          "magenta",     "brown",        "grey",
                                       "bright black", "bright blue", "bright green", "bright cyan",
                                       "bright red",   "bright magenta", "bright yellow", "bright white"};

std::atomic<bool> gRoomTopicChanged{false}, gLatencyChanged{false}, gUserCountChanged{false},
    gMentionCountChanged{false}, gServerStatsChanged{false};

namespace {

// Each field's cursor move and write happen under KitHold (door.h), so a
// line the receive thread draws meanwhile cannot take the cursor away in
// between.  Values guarded by the door's own locks are read before.

int screenWidth() { return bx_control.user_screenwidth; }
int screenLength() { return bx_control.user_screen_length; }

// Puts the cursor on a field.  The fields sit at fixed columns of an 80-column
// bar; on a narrower screen a field that starts beyond the right edge is
// left out, since the kit refuses the move and the text would land wherever
// the cursor happened to be.
bool moveToField(int row, int column) {
  if (row < 1 || column > screenWidth()) return false;
  bx_set_cursor(row, column);
  return true;
}

// A foreground and a background name as one colour description.
std::string colourOf(const char *foreground, const char *background) {
  return std::string(foreground) + " " + background;
}

// A theme colour with its default.
struct ThemeColour {
  const char *key;
  char *value;
  const char *fallback;
};

const ThemeColour kThemeColours[] = {
    {"TopicFg1", gTopicFg1, "bright white"},     {"TopicBg1", gTopicBg1, "black"},
    {"TopicFg2", gTopicFg2, "white"},            {"TopicBg2", gTopicBg2, "black"},
    {"TopicFg3", gTopicFg3, "bright black"},     {"TopicBg3", gTopicBg3, "black"},
    {"UserCountFg", gUserCountFg, "bright white"}, {"UserCountBg", gUserCountBg, "black"},
    {"LatencyFg", gLatencyFg, "bright white"},   {"LatencyBg", gLatencyBg, "black"},
    {"MentionsFg", gMentionsFg, "bright white"}, {"MentionsBg", gMentionsBg, "black"},
    {"BufferFg1", gBufferFg1, "bright white"},   {"BufferBg1", gBufferBg1, "black"},
    {"BufferFg2", gBufferFg2, "white"},          {"BufferBg2", gBufferBg2, "black"},
};
constexpr std::size_t kColourSize = 20;

void removeLineEnds(char *text) {
  removeChar(text, '\r');
  removeChar(text, '\n');
}

bool isAsciiAlnum(unsigned char c) { return c < 128 && std::isalnum(c); }
bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "key value words": the value is the further words with everything but
// letters and digits taken out, joined by single spaces, at most 19
// characters; a word that would make it longer is left out.
void applyThemeSetting(char *line) {
  char key[kColourSize] = "";
  char value[kColourSize] = "";
  bool haveKey = false;
  char *save = nullptr;
  for (char *piece = strtok_r(line, " ", &save); piece; piece = strtok_r(nullptr, " ", &save)) {
    if (!haveKey) {
      safe_strcpy_s(key, sizeof key, piece);
      haveKey = true;
      continue;
    }
    char *out = piece;
    for (char *in = piece; *in; ++in)
      if (isAsciiAlnum(static_cast<unsigned char>(*in))) *out++ = *in;
    *out = '\0';
    if (!*piece) continue;
    const std::size_t needed = strlen(value) + (value[0] ? 1 : 0) + strlen(piece);
    if (needed > kColourSize - 1) continue;
    if (value[0]) safe_strcat_s(value, sizeof value, " ");
    safe_strcat_s(value, sizeof value, piece);
  }
  if (!haveKey) return;
  for (const ThemeColour &colour : kThemeColours)
    if (strcasecmp(key, colour.key) == 0) safe_strcpy_s(colour.value, kColourSize, value);
}

// Latency text and its number; a value already shown as ">999" stays in the
// top band.
int latencyValue(const char *text) {
  if (text[0] == '>') return 1000;
  return atoi(text);
}

struct SplitList {
  char **items = nullptr;
  int count = 0;
  ~SplitList() { freeSplitResult(items, count); }
};

}  // namespace

// ---- drawing ----------------------------------------------------------------------

void dispEmuLimited(const char *text, bool remote) {
  if (!text) return;
  const int width = screenWidth();
  const int limit = width > 0 ? width - 1 : 0;
  char shown[513];
  safe_strcpy_s(shown, sizeof shown, text);
  int visible = 0;
  for (std::size_t i = 0; shown[i];) {
    if (shown[i] == '\x1b' && shown[i + 1] == '[') {
      // An ANSI sequence takes no column; it ends with its first letter.
      i += 2;
      while (shown[i] && !isAsciiLetter(static_cast<unsigned char>(shown[i]))) ++i;
      if (shown[i]) ++i;
      continue;
    }
    if (visible == limit) {
      shown[i] = '\0';
      break;
    }
    ++visible;
    ++i;
  }
  bx_disp_emu(shown, remote);
}

void updateRoomTopic() {
  if (gIsChatPaused.load()) return;
  char room[sizeof gRoom];
  char topic[sizeof gTopic];
  {
    std::lock_guard<std::mutex> guard(gStateLock);
    safe_strcpy_s(room, sizeof room, gRoom);
    safe_strcpy_s(topic, sizeof topic, gTopic);
  }
  // "#room:topic " starts at column 6 and must end before the "/help" of the
  // frame; on a screen narrower than 80 columns, before the last column.
  const int roomLength = static_cast<int>(strlen(room));
  const int topicRoom = std::min(62, screenWidth() - 9) - roomLength;
  topic[topicRoom > 0 ? std::min<int>(topicRoom, sizeof topic - 1) : 0] = '\0';

  KitHold hold;
  if (!moveToField(screenLength() - 2, 6)) return;
  // The room and topic come from other callers: they are written as plain
  // text, so a backtick in them is shown instead of being read as a colour.
  bx_printf("`%s %s`#`%s %s`", gTopicFg2, gTopicBg2, gTopicFg1, gTopicBg1);
  bx_disp_str(room);
  bx_printf("`%s %s`:`%s %s`", gTopicFg3, gTopicBg3, gTopicFg1, gTopicBg1);
  bx_disp_str(topic);
  bx_disp_str(" ");
}

void updateUserCount() {
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(gChattersLock);
    count = gChatterCount;
  }
  char text[16];
  _snprintf_s(text, sizeof text, SIZE_MAX, "%-3d", count);
  drawField(screenLength() - 1, 13, {{colourOf(gUserCountFg, gUserCountBg).c_str(), text}});
}

void updateLatency() {
  char latency[sizeof gLatency];
  {
    std::lock_guard<std::mutex> guard(gStateLock);
    if (latencyValue(gLatency) >= 1000) safe_strcpy_s(gLatency, sizeof gLatency, ">999");
    safe_strcpy_s(latency, sizeof latency, gLatency);
  }
  const int value = latencyValue(latency);
  const char *colour = value > 400 ? "bright red" : value > 200 ? "bright yellow" : gLatencyFg;

  char text[16];
  _snprintf_s(text, sizeof text, SIZE_MAX, "%-4s", latency[0] ? latency : "--");
  drawField(screenLength() - 1, 31, {{colourOf(colour, gLatencyBg).c_str(), text}});
}

void updateMentions() {
  char text[16];
  _snprintf_s(text, sizeof text, SIZE_MAX, "%-4d", gMentionCount.load());
  drawField(screenLength() - 1, 52, {{colourOf(gMentionsFg, gMentionsBg).c_str(), text}});
}

void updateBuffer(int length) {
  // 140 characters fit one packet; a longer line goes out as two (up to 280).
  const int limit = length <= 140 ? 140 : 280;
  const char *limitColour = length > 140 ? "bright red" : gBufferFg1;
  const char *lengthColour = length < 120   ? gBufferFg1
                             : length < 135 ? "bright yellow"
                             : length < 142 ? "bright red"
                                            : "bright yellow";
  char lengthText[8], limitText[8];
  _snprintf_s(lengthText, sizeof lengthText, SIZE_MAX, "%03d", length);
  _snprintf_s(limitText, sizeof limitText, SIZE_MAX, "%03d", limit);
  drawField(screenLength() - 1, 68,
            {{colourOf(lengthColour, gBufferBg1).c_str(), lengthText},
             {colourOf(gBufferFg2, gBufferBg2).c_str(), "/"},
             {colourOf(limitColour, gBufferBg1).c_str(), limitText}});
}

void updateServerStats() {
  if (screenWidth() <= 130) return;
  const int row = screenLength() - 1;
  KitHold hold;
  bx_set_cursor(row, 90);
  bx_printf("`%s %s`", gUserCountFg, gUserCountBg);
  bx_disp_emu(activityLabel(gActivity.load()), true);
  bx_set_cursor(row, 105);
  bx_printf("`%s %s`%3d``", gUserCountFg, gUserCountBg, gBBSes.load());
  bx_set_cursor(row, 121);
  bx_printf("`%s %s`%3d``", gUserCountFg, gUserCountBg, gRooms.load());
}

void drawStatusBar() {
  const int length = screenLength();
  {
    KitHold hold;
    bx_set_cursor(length - 2, 1);
    bx_printf("``");
    bx_clr_line();
    dispEmuLimited(gStatusThemeLine1, true);
    bx_set_cursor(length - 1, 1);
    bx_printf("``");
    bx_clr_line();
    dispEmuLimited(gStatusThemeLine2, true);
  }
  updateRoomTopic();
  updateUserCount();
  updateLatency();
  updateMentions();
  updateBuffer(0);
  updateServerStats();
}

// ---- themes -----------------------------------------------------------------------------

void loadTheme() {
  char path[30];
  _snprintf_s(path, sizeof path, static_cast<std::size_t>(-1), "themes%c%s", '/', user.themeFile);
  char where[4096];
  FILE *file = fopen(findDataFile(path, where, sizeof where), "r");
  if (!file) return;  // a missing theme keeps the bar as it is
  std::unique_ptr<FILE, int (*)(FILE *)> closer(file, fclose);

  for (const ThemeColour &colour : kThemeColours) safe_strcpy_s(colour.value, kColourSize, colour.fallback);

  char line[400];
  int number = 0;
  while (fgets(line, sizeof line, file)) {
    ++number;
    removeLineEnds(line);
    if (number == 1) {
      safe_strcpy_s(gStatusThemeLine1, sizeof gStatusThemeLine1, line);
    } else if (number == 2) {
      safe_strcpy_s(gStatusThemeLine2, sizeof gStatusThemeLine2, line);
    } else {
      if (line[0] == '\0' || line[0] == ';') continue;
      applyThemeSetting(line);
    }
  }
}

int getThemes(char ***list) {
  if (!list) return 0;
  *list = nullptr;
  char where[4096];
  DIR *directory = opendir(findDataFile("themes", where, sizeof where));
  if (!directory) {
    bx_printf("Path not found: [%s]\r\n", "themes");
    doPause();
    return 0;
  }
  char names[1000] = "";
  while (dirent *entry = readdir(directory)) {
    const char *name = entry->d_name;
    if (!strstr(name, ".ans")) continue;
    // '|' separates the names below; and a name that no longer fits whole
    // would name a file that does not exist.
    if (strchr(name, '|')) continue;
    const std::size_t needed = strlen(names) + (names[0] ? 1 : 0) + strlen(name);
    if (needed > sizeof names - 1) continue;
    if (names[0]) safe_strcat_s(names, sizeof names, "|");
    safe_strcat_s(names, sizeof names, name);
  }
  closedir(directory);
  if (!names[0]) return 0;  // no themes: an empty name is no theme
  return split(names, '|', list);
}

void pickTheme(char *result) {
  SplitList themes;
  themes.count = getThemes(&themes.items);
  if (themes.count <= 0 || !themes.items) return;
  qsort(themes.items, static_cast<std::size_t>(themes.count), sizeof(char *), compareStringsIgnoreCase);

  for (int i = 0; i < themes.count; ++i) {
    char name[100];
    safe_strcpy_s(name, sizeof name, themes.items[i]);
    lstr(name);
    removeSubstr(name, ".ans");
    bx_printf("``%2d`bright black`: `bright white`%s``\r\n", i + 1, name);
  }

  int choice = 0;
  while (choice < 1 || choice > themes.count) {
    bx_printf("``\r\n\r\nPick a theme (%d-%d): ", 1, themes.count);
    char buffer[3] = "";
    getInputString(buffer, 3, '0', '9');
    // The kit refuses calls once the caller is gone; stop asking then.
    if (!bx_control_get()) return;
    choice = atoi(buffer);
  }
  safe_strcpy_s(result, 20, themes.items[choice - 1]);
}
