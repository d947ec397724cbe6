// Quibbit text and record utilities, module `common`.
#include "common.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The cast and the 128 bound keep std::isdigit away from negative char values and from digits of
// other locales, so only '0' to '9' count.
bool isAsciiDigit(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 128 && std::isdigit(u) != 0;
}

// ---------------------------------------------------------------------------
// Pipe code table.
// ---------------------------------------------------------------------------

const char *const kPipeSequences[32] = {
    "\x1b[2;22;30m", "\x1b[2;22;34m", "\x1b[2;22;32m", "\x1b[2;22;36m",  // 00-03
    "\x1b[2;22;31m", "\x1b[2;22;35m", "\x1b[2;22;33m", "\x1b[2;22;37m",  // 04-07
    "\x1b[30;1m",    "\x1b[34;1m",    "\x1b[32;1m",    "\x1b[36;1m",     // 08-11
    "\x1b[31;1m",    "\x1b[35;1m",    "\x1b[33;1m",    "\x1b[37;1m",     // 12-15
    "\x1b[40m",      "\x1b[44m",      "\x1b[42m",      "\x1b[46m",       // 16-19
    "\x1b[41m",      "\x1b[45m",      "\x1b[43m",      "\x1b[47m",       // 20-23
    "\x1b[30;1m",    "\x1b[2;22;34m", "\x1b[2;22;32m", "\x1b[2;22;36m",  // 24-27
    "\x1b[2;22;31m", "\x1b[2;22;35m", "\x1b[2;22;33m", "\x1b[2;22;37m",  // 28-31
};

// Each pass of pipeToAnsi writes into one buffer of this size, and output past 511 characters is
// dropped without notice.
constexpr std::size_t kWorkArea = 512;  // a pass holds at most 511 characters

// Returns a malloc'd copy that the caller frees, or nullptr when allocation fails.
char *copyString(const char *text) {
  const std::size_t n = std::strlen(text);
  char *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Stripping / measuring scan: is there a |NN code at position j of a text of
// length len?
bool pipeCodeAt(const char *text, std::size_t j, std::size_t len) {
  // j + 2 < len requires both digits to lie inside the text. In "ab|05" (len 5) the code at j = 2
  // counts, but a trailing "|0" does not. Any two digits match here, 00 to 99, not only the 32
  // codes in the table.
  return text[j] == '|' && j + 2 < len && isAsciiDigit(text[j + 1]) && isAsciiDigit(text[j + 2]);
}

// ---------------------------------------------------------------------------
// Records.
// ---------------------------------------------------------------------------

// Reads the record at `path`.  A file of another size is not a record of
// this layout: using part of it would fill the rest of the record with
// whatever it held before, and saving it back would spread the damage.
int loadRecord(void *record, std::size_t size, const char *path, bool longerIsFine) {
  // The read buffer is sized for the larger of the two record layouts, which the static_assert
  // checks.
  if (record == nullptr || path == nullptr) return QB_LOAD_MISSING;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QB_LOAD_MISSING;
  unsigned char buffer[sizeof(cfg) + 1];
  static_assert(sizeof(cfg) >= sizeof(user));
  // Asking for size + 1 bytes lets a file longer than the record show up as got > size without
  // reading all of it.
  const std::size_t wanted = size + 1;  // one byte more tells a longer file
  std::size_t got = 0;
  bool failed = false;
  while (got < wanted) {
    // Short reads are summed until wanted bytes arrive or end of file. EINTR retries, and any
    // other read error reports the file as missing.
    const ssize_t r = ::read(fd, buffer + got, wanted - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (failed) return QB_LOAD_MISSING;
  // A shorter file is always rejected. A longer one is accepted only when longerIsFine, in which
  // case only the first size bytes are used.
  if (got < size || (got > size && !longerIsFine)) return QB_LOAD_WRONG_SIZE;
  std::memcpy(record, buffer, size);
  return QB_LOAD_OK;
}

// Ends a text field inside its width.
template <std::size_t N>
void terminate(char (&field)[N]) {
  // Forcing the last byte to '\0' keeps any text read from a file inside its field, even when the
  // file held no terminator there.
  field[N - 1] = '\0';
}

// Loops over partial writes, retrying on EINTR. A write of 0 bytes counts as failure, so the loop
// cannot spin forever.
bool writeAll(int fd, const void *data, std::size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

// The counter gives each temporary name in this process its own number across threads. Relaxed
// order is enough because only uniqueness matters.
std::atomic<unsigned> gTempCounter{0};

// The directory part of `path` ("." when it has none).
void directoryOf(const char *path, char *dir, std::size_t size) {
  // For example, "a/b/rec" gives "a/b", "/rec" gives "/" and "rec" gives ".". A result longer than
  // size is cut by safe_strncpy_s.
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    safe_strcpy_s(dir, size, ".");
  } else if (slash == path) {
    safe_strcpy_s(dir, size, "/");
  } else {
    safe_strncpy_s(dir, size, path, static_cast<std::size_t>(slash - path));
  }
}

// Reads the digits that end at `end` (exclusive) back to just after a '.';
// the position of that '.' or nullptr.
const char *digitsBefore(const char *start, const char *end, unsigned long *value) {
  const char *p = end;
  while (p > start && isAsciiDigit(p[-1])) --p;
  // Rejects when there are no digits, when the digits start the name, when no '.' comes before
  // them, or when there are more than 10 of them.
  if (p == end || p == start || p[-1] != '.' || end - p > 10) return nullptr;
  *value = std::strtoul(p, nullptr, 10);
  return p - 1;
}

// The process id in a temporary file's name "<name>.tmp.<pid>.<n>", or 0.
pid_t temporaryFileOwner(const char *name) {
  // For "rec.tmp.77.3" the first call reads 3 and the second reads 77. ".tmp" must then end at
  // that dot with at least one name character before it, so ".tmp.77.3" alone gives 0.
  const char *end = name + std::strlen(name);
  unsigned long counter = 0, pid = 0;
  const char *dot = digitsBefore(name, end, &counter);
  if (dot == nullptr) return 0;
  dot = digitsBefore(name, dot, &pid);
  if (dot == nullptr || dot - name < 5 || std::strncmp(dot - 4, ".tmp", 4) != 0) return 0;
  return static_cast<pid_t>(pid);
}

// A save killed between creating its temporary file and renaming it leaves
// the file behind.  Each is removed once its process is gone; a temporary
// file of a living process (this one included) may be a save in progress.
void removeStaleTemporaries(const char *path) {
  // Every file in the directory that matches the temporary pattern is considered, whatever target
  // name it was made for.
  char dir[4096];
  directoryOf(path, dir, sizeof dir);
  DIR *listing = ::opendir(dir);
  if (listing == nullptr) return;
  const int dirFd = ::dirfd(listing);
  const pid_t self = ::getpid();
  while (const struct dirent *entry = ::readdir(listing)) {
    const pid_t owner = temporaryFileOwner(entry->d_name);
    if (owner <= 0 || owner == self) continue;
    // kill with signal 0 only probes. Success, or an error other than ESRCH such as EPERM, means
    // the process still exists, so its file is kept.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    // Only regular files are removed. With AT_SYMLINK_NOFOLLOW a symbolic link with a matching
    // name is left alone.
    if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(listing);
}

// Flushes the directory holding `path` so that the rename is durable. Best
// effort: the record is already in place when this runs.
void syncDirectoryOf(const char *path) {
  char dir[4096];
  directoryOf(path, dir, sizeof dir);
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int saveRecord(const void *record, std::size_t size, const char *path) {
  // Directory sync runs only after a successful replacement, and its own failure does not change
  // the result.
  if (record == nullptr || path == nullptr || path[0] == '\0') return QB_SAVE_OPEN_FAILED;
  const int result = replaceFileContents(path, record, size);
  if (result == QB_SAVE_OK) syncDirectoryOf(path);
  return result;
}

// Raw console state.
struct termios gOldTermios;
// Holds the modified settings. gOldTermios keeps the state that resetTermios restores.
struct termios gCurrentTermios;

}  // namespace

// ---------------------------------------------------------------------------
// Whole-file replacement.
// ---------------------------------------------------------------------------

int replaceFileContents(const char *path, const void *data, std::size_t size) {
  // A null data pointer is allowed only for an empty file.
  if (path == nullptr || (data == nullptr && size > 0)) return QB_SAVE_OPEN_FAILED;

  // Clean-up runs before each save, so leftovers from killed processes do not pile up beside the
  // target.
  removeStaleTemporaries(path);

  // The temporary file lies beside the target so that rename() replaces the
  // target in one step on the same file system.
  char temp[4096];
  int fd = -1;
  // O_EXCL makes creation fail if the name exists. On EEXIST the next counter value is tried, up
  // to 100 times, and any other open error ends the save.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const unsigned n = gTempCounter.fetch_add(1, std::memory_order_relaxed);
    // A count of -1 limits output to sizeof temp only. A negative result means the formatted name
    // did not fit.
    if (_snprintf_s(temp, sizeof temp, static_cast<std::size_t>(-1), "%s.tmp.%ld.%u", path,
                    static_cast<long>(::getpid()), n) < 0) {
      return QB_SAVE_OPEN_FAILED;  // path too long
    }
    fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return QB_SAVE_OPEN_FAILED;
  }
  if (fd < 0) return QB_SAVE_OPEN_FAILED;

  // An existing file keeps its permission bits (a new one has 0666 & ~umask).
  struct stat old {};
  // The target is stat'ed after the temporary file is created. If the target is not a regular
  // file, the new file keeps its default mode.
  if (::stat(path, &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);

  // fsync before rename ensures the new contents are on disk before the name points at them. A
  // failed close also counts as failure.
  bool ok = writeAll(fd, data, size) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp, path) != 0) ok = false;
  if (!ok) {
    // errno is saved around unlink so that the caller sees the error of the failed step, not of
    // the clean-up.
    const int error = errno;  // why it failed, for the caller's message
    ::unlink(temp);
    errno = error;
    return QB_SAVE_WRITE_FAILED;
  }
  return QB_SAVE_OK;
}

// ---------------------------------------------------------------------------
// Bounded copies and formatting.
// ---------------------------------------------------------------------------

int safe_strcpy_s(char *dst, std::size_t size, const char *src) {
  // The count of -1 means no limit besides size.
  return safe_strncpy_s(dst, size, src, static_cast<std::size_t>(-1));
}

int safe_strncpy_s(char *dst, std::size_t size, const char *src, std::size_t count) {
  if (dst == nullptr || size == 0) return -1;
  if (src == nullptr) {
    dst[0] = '\0';
    return -1;
  }
  // The copy is limited to size - 1 bytes and to count. A longer source is cut and still returns
  // 0. For example, size 4 with "hello" gives "hel".
  std::size_t limit = size - 1;
  if (count < limit) limit = count;
  const std::size_t n = strnlen(src, limit);
  std::memmove(dst, src, n);  // source and destination may overlap
  dst[n] = '\0';
  return 0;
}

int safe_strcat_s(char *dst, std::size_t size, const char *src) {
  if (dst == nullptr || src == nullptr || size == 0) return -1;
  const std::size_t len = strnlen(dst, size);
  // strnlen returning size means dst has no terminator within its buffer, so nothing is appended.
  if (len == size) return -1;  // no terminator within size bytes
  // Appends at most the room left before the terminator, cutting src quietly and still returning
  // 0.
  const std::size_t n = strnlen(src, size - len - 1);
  std::memmove(dst + len, src, n);
  dst[len + n] = '\0';
  return 0;
}

int _snprintf_s(char *buf, std::size_t size, std::size_t count, const char *format, ...) {
  std::size_t limit = size;
  // The effective buffer is the smaller of size and count, unless count is -1. For example, size 8
  // with count 4 lets vsnprintf write 3 characters and a terminator.
  if (count != static_cast<std::size_t>(-1) && count < size) limit = count;
  if (buf == nullptr || limit == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int r = std::vsnprintf(buf, limit, format, args);
  va_end(args);
  if (r < 0) {
    buf[0] = '\0';
    return r;
  }
  // On truncation vsnprintf has already written a cut, terminated text. Only the return value of
  // -1 reports it.
  if (static_cast<std::size_t>(r) >= limit) return -1;
  return r;
}

// ---------------------------------------------------------------------------
// Pipe colour codes.
// ---------------------------------------------------------------------------

char *pipeToAnsi(const char *text) {
  if (text == nullptr) return nullptr;
  // Each code from 00 to 31 gets its own pass over the text produced by the previous pass. The
  // replacements contain no '|', so later passes cannot find codes the earlier ones inserted.
  const char *current = text;  // the caller's text is never released
  char *owned = nullptr;       // the previous intermediate text
  for (int code = 0; code < 32; ++code) {
    char needle[4] = {'|', static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10), '\0'};
    // Codes absent from the text cost no allocation.
    if (std::strstr(current, needle) == nullptr) continue;
    char *area = static_cast<char *>(std::malloc(kWorkArea));
    // On allocation failure the result of the last completed pass is returned. If there was none,
    // the original text is copied.
    if (area == nullptr) break;  // not reported; return what we have
    std::size_t out = 0;
    const char *sequence = kPipeSequences[code];
    for (const char *p = current; *p != '\0' && out < kWorkArea - 1;) {
      if (p[0] == needle[0] && p[1] == needle[1] && p[2] == needle[2]) {
        // A sequence that would cross the 511-character limit is cut partway through.
        for (const char *s = sequence; *s != '\0' && out < kWorkArea - 1; ++s) area[out++] = *s;
        p += 3;
      } else {
        area[out++] = *p++;
      }
    }
    area[out] = '\0';
    // Frees the previous pass's buffer only after the new one is complete. The caller's text is
    // never in owned.
    std::free(owned);
    owned = area;
    current = area;
  }
  // Either way the result is a fresh allocation, or nullptr, that the caller must free.
  if (owned != nullptr) return owned;
  return copyString(text);
}

void stripPipeCodes(char *text) {
  if (text == nullptr) return;
  const std::size_t len = std::strlen(text);
  std::size_t w = 0;
  // Stripping writes backwards into the same buffer (w <= j), which is why it can edit in place.
  for (std::size_t j = 0; j < len;) {
    if (pipeCodeAt(text, j, len)) {
      j += 3;
    } else {
      text[w++] = text[j++];
    }
  }
  text[w] = '\0';
}

// Counts the bytes left after stripping without changing the text. For example, "|01hi|15" gives
// 2.
int strLenWithoutPipecodes(const char *text) {
  if (text == nullptr) return 0;
  const std::size_t len = std::strlen(text);
  int visible = 0;
  for (std::size_t j = 0; j < len;) {
    if (pipeCodeAt(text, j, len)) {
      j += 3;
    } else {
      ++visible;
      ++j;
    }
  }
  return visible;
}

void printPipeCodeString(const char *text) {
  // pipeToAnsi always returns a new allocation or nullptr, so it is freed after printing.
  char *ansi = pipeToAnsi(text);
  if (ansi == nullptr) return;
  std::printf("%s", ansi);
  std::fflush(stdout);
  std::free(ansi);
}

// ---------------------------------------------------------------------------
// In-place string edits.
// ---------------------------------------------------------------------------

void removeChar(char *text, char ch) {
  // Compacts in place with a read and a write pointer. When ch is '\0', the loop stops at the
  // terminator and nothing is removed.
  if (text == nullptr) return;
  char *w = text;
  for (const char *r = text; *r != '\0'; ++r) {
    if (*r != ch) *w++ = *r;
  }
  *w = '\0';
}

void replaceChar(char *text, char from, char to) {
  // A '\0' source character is ignored, because the scan stops at the terminator anyway.
  if (text == nullptr || from == '\0') return;
  for (char *p = text; *p != '\0'; ++p) {
    if (*p == from) *p = to;
  }
}

void ustr(char *text) {
  if (text == nullptr) return;
  // The unsigned char cast keeps negative char values out of std::toupper. The mapping follows the
  // current C locale.
  for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

void lstr(char *text) {
  if (text == nullptr) return;
  for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

int countOfChars(const char *text, char ch) {
  if (text == nullptr) return 0;
  int count = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ch) ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Records and the activity log.
// ---------------------------------------------------------------------------

int loadData(cfg *record, const char *path) {
  // Configuration files may be longer than the record, but user files must match it exactly.
  const int result = loadRecord(record, sizeof(cfg), path, true);
  if (result == QB_LOAD_OK) terminateTexts(record);
  return result;
}

int loadUser(user *record, const char *path) {
  const int result = loadRecord(record, sizeof(user), path, false);
  if (result == QB_LOAD_OK) terminateTexts(record);
  return result;
}

// These records are only terminated after a successful load, so strings taken from a file stay
// inside their fields.
void terminateTexts(cfg *record) {
  if (record == nullptr) return;
  terminate(record->host);
  terminate(record->port);
  terminate(record->bbsName);
  terminate(record->bbsSoftware);
  terminate(record->webSite);
  terminate(record->telnetAddress);
  terminate(record->sshAddress);
  terminate(record->sysopName);
  terminate(record->description);
}

void terminateTexts(user *record) {
  if (record == nullptr) return;
  terminate(record->chatterName);
  terminate(record->suffix);
  terminate(record->defaultRoom);
  terminate(record->joinMessage);
  terminate(record->exitMessage);
  terminate(record->themeFile);
}
// Both savers write the whole record, including any bytes past a field's terminator.
int saveData(const cfg *record, const char *path) { return saveRecord(record, sizeof(cfg), path); }
int saveUser(const user *record, const char *path) { return saveRecord(record, sizeof(user), path); }

int formatLogLine(char *buf, std::size_t size, std::time_t when, const char *message, const char *source,
                  const char *userText) {
  if (message == nullptr) message = "";
  if (source == nullptr) source = "";
  struct tm tmv {};
  // If localtime_r fails, the stamp is built from an all-zero struct tm rather than being left
  // out.
  if (localtime_r(&when, &tmv) == nullptr) std::memset(&tmv, 0, sizeof tmv);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d/%02d/%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  if (userText != nullptr && userText[0] != '\0') {
    // The result is snprintf's full length, which can reach or exceed size when the line was cut.
    // writeToLogAt relies on this.
    return std::snprintf(buf, size, "[%s] source=%s user=%s %s\n", stamp, source, userText, message);
  }
  return std::snprintf(buf, size, "[%s] source=%s %s\n", stamp, source, message);
}

void writeToLogAt(std::time_t when, const char *message, const char *source, const char *userText) {
  char local[1024];
  char *line = local;
  int len = formatLogLine(local, sizeof local, when, message, source, userText);
  if (len < 0) return;
  // A line of 1024 bytes or more is formatted again into a heap buffer of exactly len + 1 bytes.
  // For example, len 1500 allocates 1501.
  if (static_cast<std::size_t>(len) >= sizeof local) {
    char *big = static_cast<char *>(std::malloc(static_cast<std::size_t>(len) + 1));
    if (big != nullptr &&
        formatLogLine(big, static_cast<std::size_t>(len) + 1, when, message, source, userText) == len) {
      line = big;
    } else {
      std::free(big);
      // The fallback keeps 1023 bytes and puts a line feed in the last one, so the entry still
      // ends its line.
      len = static_cast<int>(sizeof local) - 1;  // cut, but keep the line feed
      local[len - 1] = '\n';
    }
  }
  // The log file is opened by relative name, so it is written to the current working directory. It
  // is opened and closed for each entry.
  const int fd = ::open("quibbit.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    writeAll(fd, line, static_cast<std::size_t>(len));  // one append-mode write
    ::close(fd);
  }
  if (line != local) std::free(line);
}

void writeToLog(const char *message, const char *source, const char *userText) {
  writeToLogAt(std::time(nullptr), message, source, userText);
}

// ---------------------------------------------------------------------------
// Raw console.
// ---------------------------------------------------------------------------

void clearScreen() {
  // The sequence is flushed right away, so it reaches the terminal before any later output.
  std::fputs("\x1b[2J\x1b[H\x1b[0m", stdout);
  std::fflush(stdout);
}

void initTermios(bool echo) {
  // The current state is saved again on each call, so resetTermios restores whatever was in effect
  // before the most recent call.
  tcgetattr(STDIN_FILENO, &gOldTermios);
  gCurrentTermios = gOldTermios;
  // Turning ICANON off makes getchar return each byte without waiting for a line.
  gCurrentTermios.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  if (echo) {
    gCurrentTermios.c_lflag |= ECHO;
  } else {
    gCurrentTermios.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &gCurrentTermios);
}

void resetTermios() { tcsetattr(STDIN_FILENO, TCSANOW, &gOldTermios); }

char _getch() {
  // Flushing first makes any prompt visible before the read blocks.
  std::fflush(stdout);
  initTermios(false);
  const int c = std::getchar();
  resetTermios();
  // End of input is reported as '\0'.
  return c == EOF ? '\0' : static_cast<char>(c);
}

void Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  // For example, 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep stores the time still remaining in ts, so a signal only pauses the sleep, which then
  // resumes for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
