// The door log.
//
// Each run appends a blank line, a dated header and one line per event
// (the caller entering, sysop paging and chat, reservation trouble, how the
// door ended).  The file is opened only when its first line is due, so a run
// that logs nothing leaves an existing log alone and creates none.  A log
// that cannot be written never stops the door: callers get false and go on,
// with the C library's error number kept for the program to report.
#include "BXLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "BXCore.h"
#include "BXInEx.h"
#include "BXPlat.h"
#include "BXSync.h"
#include "brannix.h"

FILE *logfile_pointer = nullptr;
bool (*pfLogWrite)(int message) = nullptr;
bool (*pfLogClose)(int exit_code) = nullptr;

namespace {

const char *const kStandardMessages[BX_LOG_MESSAGE_COUNT] = {
    "Carrier lost, exiting door",
    "System operator terminating call, exiting door",
    "User's time limit expired, exiting door",
    "User keyboard inactivity time limit exceeded, exiting door",
    "System operator returning user to BBS, exiting door",
    "Exiting door with errorlevel %d",
    "Invoking operating system shell",
    "Returning from operating system shell",
    "User paging system operator",
    "Entering sysop chat mode",
    "Terminating sysop chat mode",
    "%s entering door",
    "Reason for chat: %s",
    "Exiting door",
};

// Used when the program emptied an entry of the kit's own name tables after
// start-up: the header is still dated rather than the kit reading null.
const char *const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The reason line is cut so that it fits a log line beside the time column.
constexpr size_t kChatReasonLineLength = 67;

time_t (*timeSource)() = nullptr;

const char *messageText(int message) {
  const char *text = bx_control.bx_log_messages[message];
  return text ? text : kStandardMessages[message];
}

bool takeLocalTime(struct tm *tm) {
  time_t now = timeSource ? timeSource() : time(nullptr);
  struct tm *result = now == static_cast<time_t>(-1) ? nullptr : localtime_r(&now, tm);
  return BXLogTimeRecordSucceeded(now, result);
}

// The hour decides the format so that the time column lines up: one-digit
// hours get an extra space after ">".
bool writeEventLine(const struct tm &tm, const char *text) {
  int written = tm.tm_hour < 10
                    ? fprintf(logfile_pointer, ">  %1.1d:%02d:%02d  %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, text)
                    : fprintf(logfile_pointer, "> %2.2d:%02d:%02d  %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  if (written < 0) return false;
  return fflush(logfile_pointer) == 0;
}

bool writeHeader(const struct tm &tm) {
  const bx_control_t &c = bx_control;
  const char *day = nullptr;
  const char *month = nullptr;
  if (tm.tm_wday >= 0 && tm.tm_wday < 7)
    day = c.text_day_names[tm.tm_wday] ? c.text_day_names[tm.tm_wday] : kDayNames[tm.tm_wday];
  if (tm.tm_mon >= 0 && tm.tm_mon < 12)
    month = c.text_month_names[tm.tm_mon] ? c.text_month_names[tm.tm_mon] : kMonthNames[tm.tm_mon];
  if (!day || !month) return false;
  // The control block's strings are fixed arrays the program may have
  // filled to the last byte.
  char program[sizeof c.bx_prog_name];
  BXStringCopy(program, c.bx_prog_name, sizeof program);
  return fprintf(logfile_pointer, "\n----------  %s %02d %s %02d, %s\n", day, tm.tm_mday, month,
                 (tm.tm_year + 1900) % 100, program) >= 0;
}

// Closes the file after a failed opening; the reason stays in errno.
void abandonOpening() {
  int error = errno;
  fclose(logfile_pointer);
  logfile_pointer = nullptr;
  pfLogWrite = nullptr;
  pfLogClose = nullptr;
  errno = error;
}

// Opens the log and writes the header and the entering line.
bool openLog() {
  bx_control_t &c = bx_control;
  char name[sizeof c.bx_logfile_name];
  BXStringCopy(name, c.bx_logfile_name[0] ? c.bx_logfile_name : "DOOR.LOG", sizeof name);
  logfile_pointer = fopen(name, "a");
  if (!logfile_pointer) {
    c.bx_error = BX_ERR_FILEOPEN;
    return false;
  }
  struct tm tm;
  if (!takeLocalTime(&tm) || !writeHeader(tm)) {
    c.bx_error = BX_ERR_FAILED;
    abandonOpening();
    return false;
  }
  char user[sizeof c.user_name];
  BXStringCopy(user, c.user_name, sizeof user);
  if (!BXLogFormatWorkString(messageText(BX_LOG_ENTERING), user)) {  // bx_error 5
    abandonOpening();
    return false;
  }
  if (!writeEventLine(tm, szBXWorkString)) {
    c.bx_error = BX_ERR_FAILED;
    abandonOpening();
    return false;
  }
  pfLogWrite = BXLogWriteStandardMsg;
  pfLogClose = BXLogClose;
  return true;
}

bool ensureOpen() { return logfile_pointer || openLog(); }

// Writes one event line, stamped now, to the open log.
bool writeNow(const char *text) {
  struct tm tm;
  if (!takeLocalTime(&tm) || !writeEventLine(tm, text)) {
    bx_control.bx_error = BX_ERR_FAILED;
    return false;
  }
  return true;
}

}  // namespace

void BXLogSetTimeSourceForTest(time_t (*source)()) { timeSource = source; }

bool BXLogTimeRecordSucceeded(time_t time, const struct tm *tm) {
  return time != static_cast<time_t>(-1) && tm != nullptr;
}

bool BXLogFormatWorkString(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(szBXWorkString, sizeof szBXWorkString, format, args);
  va_end(args);
  if (length < 0 || static_cast<size_t>(length) >= sizeof szBXWorkString) {
    szBXWorkString[0] = '\0';
    bx_control.bx_error = BX_ERR_LIMIT;
    return false;
  }
  return true;
}

void BXLogSetDefaultMessages() {
  for (int i = 0; i < BX_LOG_MESSAGE_COUNT; ++i)
    if (!bx_control.bx_log_messages[i]) bx_control.bx_log_messages[i] = kStandardMessages[i];
}

void BXLogEnable() {
  BXMutexLock();
  if (BXSyncPublicCallAllowed() && !bx_control.bx_logfile_disable) ensureOpen();
  BXMutexUnlock();
}

bool BXLogWriteStandardMsg(int message) {
  if (message < 0 || message > BX_LOG_ENTERING) return false;
  BXMutexLock();
  bx_control_t &c = bx_control;
  if (c.bx_logfile_disable) {
    BXMutexUnlock();
    return true;
  }
  // Open first: opening formats the entering line in the work string.
  if (!ensureOpen()) {
    BXMutexUnlock();
    return false;
  }
  bool ok;
  if (message == BX_LOG_ENTERING) {
    char user[sizeof c.user_name];
    BXStringCopy(user, c.user_name, sizeof user);
    ok = BXLogFormatWorkString(messageText(message), user) && writeNow(szBXWorkString);
  } else {
    ok = writeNow(messageText(message));
  }
  if (message == BX_LOG_PAGING) {
    char reason[sizeof c.bx_chat_reason];
    BXStringCopy(reason, c.bx_chat_reason, sizeof reason);
    ok = BXLogFormatWorkString(messageText(BX_LOG_CHAT_REASON), reason);
    if (ok) {
      if (strlen(szBXWorkString) > kChatReasonLineLength) szBXWorkString[kChatReasonLineLength] = '\0';
      ok = writeNow(szBXWorkString);
    }
  }
  BXMutexUnlock();
  return ok;
}

bool BXLogClose(int exit_code) {
  BXMutexLock();
  bx_control_t &c = bx_control;
  if (!logfile_pointer) {
    pfLogWrite = nullptr;
    pfLogClose = nullptr;
    BXMutexUnlock();
    return true;
  }
  uint16_t failure = BX_ERR_NONE;
  int error = 0;
  if (!c.bx_logfile_disable) {
    const char *line = nullptr;
    if (bPreOrExit)
      line = messageText(BX_LOG_EXITING);
    else if (btExitReason >= 1 && btExitReason <= 5)
      line = messageText(BX_LOG_CARRIER_LOST + btExitReason - 1);
    else if (BXLogFormatWorkString(messageText(BX_LOG_EXIT_ERRORLEVEL), exit_code))
      line = szBXWorkString;
    else
      failure = BX_ERR_LIMIT;
    if (line && !writeNow(line)) {
      failure = BX_ERR_FAILED;
      error = errno;
    }
  }
  if (fclose(logfile_pointer) != 0 && failure == BX_ERR_NONE) {
    failure = BX_ERR_FAILED;
    error = errno;
  }
  logfile_pointer = nullptr;
  pfLogWrite = nullptr;
  pfLogClose = nullptr;
  if (failure != BX_ERR_NONE) {
    c.bx_error = failure;
    if (error != 0) errno = error;
  }
  BXMutexUnlock();
  return failure == BX_ERR_NONE;
}

bool bx_log_open() {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (bx_control.bx_logfile_disable) return true;
  return ensureOpen();
}

bool bx_log_write(const char *text) {
  BXPublicCall call;
  if (!call.ok()) return false;
  if (!text) {
    bx_control.bx_error = BX_ERR_PARAMETER;
    return false;
  }
  if (bx_control.bx_logfile_disable) return true;
  // Kit code may hand over its formatted work string, which opening the log
  // reuses for the entering line.
  char saved[sizeof szBXWorkString];
  const uintptr_t at = reinterpret_cast<uintptr_t>(text);
  const uintptr_t work = reinterpret_cast<uintptr_t>(szBXWorkString);
  if (!logfile_pointer && at >= work && at < work + sizeof szBXWorkString) {
    BXStringCopy(saved, text, sizeof saved);
    text = saved;
  }
  return ensureOpen() && writeNow(text);
}
