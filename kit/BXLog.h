// The door log, "DOOR.LOG": opened when its first line is written.
#ifndef BXLOG_H
#define BXLOG_H

#include <cstdio>
#include <ctime>

// Numbers of the standard messages in bx_control.bx_log_messages.
enum {
  BX_LOG_CARRIER_LOST = 0,
  BX_LOG_SYSOP_HANGUP = 1,
  BX_LOG_TIME_EXPIRED = 2,
  BX_LOG_INACTIVITY = 3,
  BX_LOG_RETURN_TO_BBS = 4,
  BX_LOG_EXIT_ERRORLEVEL = 5,
  BX_LOG_SHELL = 6,
  BX_LOG_SHELL_RETURN = 7,
  BX_LOG_PAGING = 8,
  BX_LOG_CHAT_START = 9,
  BX_LOG_CHAT_END = 10,
  BX_LOG_ENTERING = 11,
  BX_LOG_CHAT_REASON = 12,
  BX_LOG_EXITING = 13,
};

extern FILE *logfile_pointer;
// Set while the log is open, null otherwise: other modules log only when a
// log is open.
extern bool (*pfLogWrite)(int message);
extern bool (*pfLogClose)(int exit_code);

void BXLogEnable();
bool BXLogWriteStandardMsg(int message);
// Writes the line that tells how the door ended and closes the log.  False
// when the line or the close failed (bx_error 8, or 5 when the line could not
// be formatted); the log is closed either way.
bool BXLogClose(int exit_code);
bool BXLogFormatWorkString(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool BXLogTimeRecordSucceeded(time_t time, const struct tm *tm);
// Gives every empty entry of the message table its standard text.
void BXLogSetDefaultMessages();

// Test seam: replaces the clock that dates the header and the event lines
// (null restores time()).
void BXLogSetTimeSourceForTest(time_t (*source)());

#endif
