// Quibbit text and record utilities, module `common`.
// Built into both deliverables: the door `quibbit` and the setup tool
// `quibbit-setup`.
//
// Ownership: every function that returns a new string (pipeToAnsi) returns
// a block from malloc; the caller releases it with free().
#ifndef QUIBBIT_COMMON_H
#define QUIBBIT_COMMON_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

// ---------------------------------------------------------------------------
// Records. Both are stored as raw memory images: no header, no
// version, little-endian integers, NUL-terminated texts inside fixed widths.
// ---------------------------------------------------------------------------

static_assert(std::endian::native == std::endian::little, "records are stored in little-endian order");

// Configuration record, file "kalo.cfg", exactly 1067 bytes.
struct cfg {
  char host[80];            // 0    Kalo host address, lower case
  char port[6];             // 80   bridge TCP port as decimal text
  std::uint8_t useSsl;      // 86   1 = SSL, 0 = plain
  char bbsName[140];        // 87   may hold pipe codes
  char bbsSoftware[140];    // 227  upper case, '/' -> '_'
  char webSite[140];        // 367  or "NONE"
  char telnetAddress[140];  // 507
  char sshAddress[140];     // 647  or "NONE"
  char sysopName[140];      // 787
  char description[140];    // 927
};

static_assert(offsetof(cfg, host) == 0);
static_assert(offsetof(cfg, port) == 80);
static_assert(offsetof(cfg, useSsl) == 86);
static_assert(offsetof(cfg, bbsName) == 87);
static_assert(offsetof(cfg, bbsSoftware) == 227);
static_assert(offsetof(cfg, webSite) == 367);
static_assert(offsetof(cfg, telnetAddress) == 507);
static_assert(offsetof(cfg, sshAddress) == 647);
static_assert(offsetof(cfg, sysopName) == 787);
static_assert(offsetof(cfg, description) == 927);
static_assert(sizeof(cfg) == 1067);
static_assert(alignof(cfg) == 1);
static_assert(std::is_standard_layout_v<cfg> && std::is_trivially_copyable_v<cfg>);

// User record, one file "userdata/<name>.dat" per chatter, exactly 244 bytes.
// The natural layout already matches the stored one (the 3 reserved bytes are
// the alignment gap before userNumber), so no packing is needed.
struct user {
  std::uint8_t chatSounds;   // 0    1 = bell on mentions / direct messages
  std::uint8_t reserved[3];  // 1    alignment, written as zeros
  std::uint32_t userNumber;  // 4    BBS user number at creation
  std::uint32_t nameFg;      // 8    pipe colour of the chat name (1-15)
  std::uint32_t nameBg;      // 12   background of the chat name (16-23)
  std::int32_t textColor;    // 16   colour of own chat text (1-15)
  char chatterName[36];      // 20
  std::uint8_t prefixFg;     // 56   colour of the prefix character
  std::uint8_t prefixBg;     // 57   background of the prefix character
  char prefixChar;           // 58
  char suffix[33];           // 59   pipe codes allowed
  char defaultRoom[30];      // 92   "lobby" by default
  char joinMessage[50];      // 122
  char exitMessage[50];      // 172
  char themeFile[22];        // 222  "default.ans" by default
};

static_assert(offsetof(user, chatSounds) == 0);
static_assert(offsetof(user, reserved) == 1);
static_assert(offsetof(user, userNumber) == 4);
static_assert(offsetof(user, nameFg) == 8);
static_assert(offsetof(user, nameBg) == 12);
static_assert(offsetof(user, textColor) == 16);
static_assert(offsetof(user, chatterName) == 20);
static_assert(offsetof(user, prefixFg) == 56);
static_assert(offsetof(user, prefixBg) == 57);
static_assert(offsetof(user, prefixChar) == 58);
static_assert(offsetof(user, suffix) == 59);
static_assert(offsetof(user, defaultRoom) == 92);
static_assert(offsetof(user, joinMessage) == 122);
static_assert(offsetof(user, exitMessage) == 172);
static_assert(offsetof(user, themeFile) == 222);
static_assert(sizeof(user) == 244);
static_assert(std::is_standard_layout_v<user> && std::is_trivially_copyable_v<user>);

// Results of the load functions.
//   QB_LOAD_OK (0)          the file holds one whole record, which replaced
//                           *record; every text field now ends inside its
//                           width (a damaged file may lack the terminators).
//                           loadData also takes the first record of a longer
//                           file.
//   QB_LOAD_MISSING (1)     the file cannot be opened or read (e.g. the path
//                           is a directory), or a null record or path;
//                           *record is unchanged.
//   QB_LOAD_WRONG_SIZE (2)  the file is shorter than the record (for a user
//                           record also: longer), so it is not a record of
//                           this layout; *record is unchanged.
inline constexpr int QB_LOAD_OK = 0;
inline constexpr int QB_LOAD_MISSING = 1;
inline constexpr int QB_LOAD_WRONG_SIZE = 2;

int loadData(cfg *record, const char *path);
int loadUser(user *record, const char *path);

// Ends every text field of the record inside its width.
void terminateTexts(cfg *record);
void terminateTexts(user *record);

// Results of the save functions. The record is written to a temporary file
// in the same directory as `path`, flushed to disk (fsync) and renamed over
// `path`, so `path` holds either the complete old record or the complete new
// one, never a truncated one. On any failure the temporary file is removed
// and the old file (if any) is left exactly as it was; errno then tells why.
// Temporary files that a killed process left in the same directory (their
// process is gone) are removed first.
//   QB_SAVE_OK (1)            the whole record was written and is in place
//                             (one whole record written).
//   QB_SAVE_WRITE_FAILED (0)  the temporary file was created but writing,
//                             flushing or renaming it failed (disk full,
//                             file size limit, I/O error, ...).
//   QB_SAVE_OPEN_FAILED (-1)  no temporary file could be created (directory
//                             missing or not writable, path too long, null
//                             argument).
// So: result == QB_SAVE_OK means success, anything else (<= 0) is failure.
// The file's contents are exactly the sizeof(record) bytes of the layout.
// An existing file keeps its permission bits; a new one gets 0666 & ~umask.
inline constexpr int QB_SAVE_OK = 1;
inline constexpr int QB_SAVE_WRITE_FAILED = 0;
inline constexpr int QB_SAVE_OPEN_FAILED = -1;

int saveData(const cfg *record, const char *path);
int saveUser(const user *record, const char *path);

// Replaces the file at `path` by the `size` bytes at `data` the same way:
// a temporary file beside it, flushed and renamed over it, so the file is
// either all old or all new; the same QB_SAVE_* results.  Unlike the save
// functions it leaves flushing the directory to the caller.
int replaceFileContents(const char *path, const void *data, std::size_t size);

// Activity log "quibbit.log" in the working directory. Appends one
// line with one append-mode write:
//   "[YYYY/MM/DD hh:mm:ss] source=<source> user=<userText> <message>\n"
//   "[YYYY/MM/DD hh:mm:ss] source=<source> <message>\n"  (userText empty/null)
// in local time. Failures are silent. Null texts count as empty. Safe to call
// from several threads.
void writeToLog(const char *message, const char *source, const char *userText);

// The same, with the time given (for tests and callers with their own clock).
void writeToLogAt(std::time_t when, const char *message, const char *source, const char *userText);

// Formats the log line (with its line feed) for time `when` into buf.
// Returns the full length of the line; if that is >= size the line was cut
// (buf always terminated when size > 0).
int formatLogLine(char *buf, std::size_t size, std::time_t when, const char *message, const char *source,
                  const char *userText);

// ---------------------------------------------------------------------------
// Bounded copies and formatting.
// ---------------------------------------------------------------------------

// Copies at most size-1 bytes of src and a terminator; src and dst may
// overlap. 0 after any copy (also a shortened one); -1 if dst is null or size
// is 0 (nothing written); -1 if src is null, after writing an empty string.
int safe_strcpy_s(char *dst, std::size_t size, const char *src);

// As safe_strcpy_s, but at most `count` bytes of src are taken.
int safe_strncpy_s(char *dst, std::size_t size, const char *src, std::size_t count);

// Appends at most size-len-1 bytes of src. 0 after any append (also shortened
// or empty); -1 if any pointer is null or size is 0; -1 without writing if
// dst has no terminator within its first size bytes.
int safe_strcat_s(char *dst, std::size_t size, const char *src);

// Bounded vsnprintf. The limit is size, or count if count is not (size_t)-1
// and smaller than size. Returns the formatted length; -1 if the output was
// cut (length >= limit); a negative value if formatting fails. Null buf or a
// zero limit gives -1 (nothing written).
int _snprintf_s(char *buf, std::size_t size, std::size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---------------------------------------------------------------------------
// Pipe colour codes.
// ---------------------------------------------------------------------------

// Converts |00..|31 to ANSI sequences; result at most 511 characters.
// Always a new malloc'd string (null only if memory runs out or text is null).
char *pipeToAnsi(const char *text);

// Removes every |NN (N any digit) in place.
void stripPipeCodes(char *text);

// Number of characters left visible when |NN codes are not counted.
int strLenWithoutPipecodes(const char *text);

// pipeToAnsi, then printf("%s") to standard output (no kit involved), then
// fflush(stdout) so that prompts without a line feed appear at once.
void printPipeCodeString(const char *text);

// ---------------------------------------------------------------------------
// In-place string edits shared by door and setup.
// ---------------------------------------------------------------------------

void removeChar(char *text, char ch);
void replaceChar(char *text, char from, char to);
void ustr(char *text);
void lstr(char *text);
int countOfChars(const char *text, char ch);

// ---------------------------------------------------------------------------
// Raw console, shared: the setup tool draws with it and the door uses Sleep.
// ---------------------------------------------------------------------------

void clearScreen();
void initTermios(bool echo);
void resetTermios();
// One key press, no echo, no Enter (flushes standard output first).
// Returns 0 at the end of input or on a read error.
char _getch();
void Sleep(int milliseconds);

#endif
