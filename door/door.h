// Quibbit, the chat door: globals and functions shared by its parts.
//
// Two threads run while the caller chats: the main thread (input loop,
// drawing, commands) and the receive thread (reading the bridge).  What
// they share is listed here with how it is guarded:
//   - the mailbox `mq` hands one line at a time (acquire/release flag);
//   - `gChattersLock` guards the chatter and twit lists;
//   - `gStateLock` guards the short texts the receive thread changes
//     (room, topic, latency, last direct-message sender, the caller's
//     chat name and display name after a server rename);
//   - `gScrollLock` guards the scrollback and mentions texts;
//   - `gSendLock` keeps packets whole on the bridge connection;
//   - flags and counters are atomics;
//   - the kit serialises its own calls (its lock).
#ifndef QUIBBIT_DOOR_H
#define QUIBBIT_DOOR_H

#include <atomic>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "brannix.h"
#include "common.h"
#include "func.h"

// ---- versions and fixed texts -------------------------------------------------

inline constexpr const char *kProgramName = "Quibbit";
inline constexpr const char *kBuild = "107";
inline constexpr const char *kProtocolVersion = "1.3";
inline constexpr const char *kBuildDate = "2026-10-12";
inline constexpr const char *kLogSource = "quibbit-client";

// Keeps the kit for this thread across a cursor move and the text written
// there, so a line the other thread draws cannot land in between.  Values
// guarded by the door's own locks are read before taking it, and nothing
// holding gScrollLock calls the kit, so the lock order is always kit first.
class KitHold {
 public:
  KitHold() { bx_hold(); }
  ~KitHold() { bx_release(); }
  KitHold(const KitHold &) = delete;
  KitHold &operator=(const KitHold &) = delete;
};

// ---- entry and main menu --------------------------------------------------------

extern struct cfg cfg;
extern struct user user;

extern char gUserIP[30];
extern char gFromSite[140];
extern char gUserDataFile[260];
extern char gTwitFile[260];
extern char gDisplayChatterName[80];
extern std::atomic<int> gBBSes, gRooms, gUsers, gActivity;
extern const char *const ACTIVITY[4];

// The label for an activity level; levels outside 0-3 show the nearest one.
const char *activityLabel(int level);

int doorMain(int argc, char *argv[]);
void displayTimeWarning(const char *message);
void displayFile(const char *path, bool paginate);
// --help and --version, answered before the kit starts: true when
// `argument` was one of them and its text has been written.
bool showProgramInfo(const char *argument);
void doPause();
void printDivider();
void dispEmuPipe(const char *text, bool remote);
// Rebuilds gDisplayChatterName from the user record ("|%02d|%02d%c|%02d|%02d%s%s").
void buildDisplayName();
// Writes a line to "quibbit.log" with the door's source and the caller's handle.
void logActivity(const char *text);
// Saves the caller's record to gUserDataFile; a failure is logged with its
// reason and gives false (the old file is left whole).
bool storeUserRecord();
inline constexpr const char *kNotSaved = "Your changes could not be saved; they last until you leave.";

// ---- chat connection -------------------------------------------------------------

extern std::atomic<int> kaloSock;
extern std::atomic<bool> gIsInChat;
extern std::atomic<bool> gIsChatPaused;
extern char gRoom[30];
extern char gTopic[55];
extern char *gScrollBack;
extern char *gMentions;
extern std::atomic<int> gMentionCount;
extern std::atomic<std::time_t> gLastActTm;
extern std::mutex gStateLock;
extern std::mutex gScrollLock;
extern std::mutex gSendLock;

int enterChat();
// For an end of the door while chat is live (a stop signal, carrier loss):
// says goodbye to the network as /quit does, closes the connection and
// saves the caller's record.  Nothing when no chat is live.
void leaveChatAtExit();
// Copies gRoom under gStateLock.
void currentRoom(char *out, std::size_t size);

// ---- input loop -------------------------------------------------------------------

// Edits one line; true when the caller submitted it, false when chat ended
// meanwhile (the notice has then been shown and the caller has pressed a key).
bool doChatRoutines(char *line, char *lastLine);
// Shows the notice waiting in the mailbox, if any, and pauses: for a chat
// that ended while a submitted line was being handled.
void showEndOfChat();
void resetInputLine();
void getInputString(char *buffer, int size, int lowest, int highest);
// The flashing cursor block at the end of the input line.
void drawCursorBlock();

// ---- incoming traffic ----------------------------------------------------------------

struct Mailbox {
  char text[512];
  bool isMention;
  std::atomic<bool> full{false};
};
extern Mailbox mq;
extern std::mutex gChattersLock;
extern char gLastDirectMsgFrom[36];

void *handleIncomingMessages(void *arg);
void processPacket(const char *line);
void queueIncomingMessage(const char *text, bool isMention);
// Takes the waiting line, if any, into `text`; true when there was one.
bool takeQueuedMessage(char *text, std::size_t size, bool *isMention);
int WSAGetLastError();
// Sets a status-bar change flag and wakes the input loop so it redraws now
// instead of after its next time-out.
void flagChange(std::atomic<bool> &flag);
// Copies the caller's chat name under gStateLock.
void copyChatterName(char *out, std::size_t size);
// Puts a list made by split() in place of *list (a list guarded by
// gChattersLock) and frees the old one after the lock is released, so the
// other thread waits only for the swap.
void swapInSplitList(char ***list, int *count, char **fresh, int freshCount);
// Removes every byte below 32 and the byte 127 from network text, in place.
void removeControlBytes(char *text);

// ---- server notices and CTCP -----------------------------------------------------------

extern char **gChattersInRoom;
extern int gChatterCount;
extern char gLatency[6];

void processServerMessage(const char *body, const char *toUser);
void processCtcpCommand(const char *body, const char *toUser, const char *fromUser);

// ---- outgoing packets -------------------------------------------------------------------

bool sendCmdPacket(int socket, const char *command, const char *arguments);
void sendCtcpPacket(int socket, const char *target, const char *kind, const char *text);
void sendMsgPacket(int socket, const char *toUser, const char *extension, const char *toRoom, const char *body);
void sendChatMessage(const char *toUser, const char *extension, const char *toRoom, const char *prefix,
                     const char *text);

// ---- user commands -------------------------------------------------------------------------

void processUserCommand(const char *word, const char *arguments);
void displayFileInChat(const char *path);
void listThemesInChat();

// ---- chat display ---------------------------------------------------------------------------

void displayMessage(const char *text, bool isMention);
void addToScrollBack(const char *text, int which);
void wrapAppend(char *buffer, std::size_t capacity, std::size_t *position, const char *piece);
void scrollToScrollbackSection(char **lines, int first, int count, int rows);
void scrollToLatest();
void enterScrollBack(int offset, bool mentions);
void print_centered(const char *text, int width);

// ---- fields drawn cell by cell ----------------------------------------------------------

// One run of a field: a colour description as bx_color_config takes it
// ("bright white black") and the text shown in it.
struct FieldPart {
  const char *colour;
  const char *text;
};
// Draws a field at (row, column), sending the caller only the cells that
// differ from what the screen shows (nothing at all when none do).  The
// field is cut at the right edge of the screen.
void drawField(int row, int column, std::initializer_list<FieldPart> parts);

// ---- status bar and themes -------------------------------------------------------------------

extern char gStatusThemeLine1[400];
extern char gStatusThemeLine2[400];
extern char gTopicFg1[20], gTopicBg1[20], gTopicFg2[20], gTopicBg2[20], gTopicFg3[20], gTopicBg3[20];
extern char gUserCountFg[20], gUserCountBg[20], gLatencyFg[20], gLatencyBg[20];
extern char gMentionsFg[20], gMentionsBg[20], gBufferFg1[20], gBufferBg1[20], gBufferFg2[20], gBufferBg2[20];
extern const char *const CURSOR_COLORS[16];
extern std::atomic<bool> gRoomTopicChanged, gLatencyChanged, gUserCountChanged, gMentionCountChanged,
    gServerStatsChanged;

void drawStatusBar();
void updateRoomTopic();
void updateUserCount();
void updateLatency();
void updateMentions();
void updateBuffer(int length);
void updateServerStats();
void dispEmuLimited(const char *text, bool remote);
void loadTheme();
int getThemes(char ***list);
void pickTheme(char *result);

// ---- chatter settings ---------------------------------------------------------------------------

// Prefix/suffix character pairs a random display name is drawn from.
extern const char *const DEFAULT_BRACKETS[28];

// Turns the caller's chat sounds on or off (the receive thread reads the
// setting, so it changes through an atomic view); true when now on.
bool toggleChatSounds();

void enterChatterSettings(const char *returnTo);
int editDisplayName(const char *returnTo);
void defaultDisplayName();
int colorPrompt(int lowest, int highest);
void showPipeColors(int lowest, int highest);

// ---- twit list ------------------------------------------------------------------------------------

extern char **gTwits;
extern int gTwitCount;

void loadTwits();
bool checkTwit(const char *name);
void addTwit(const char *name);
void removeTwit(const char *name);

#endif
