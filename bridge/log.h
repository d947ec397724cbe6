// The bridge's log: "quibbit.log" in its working directory (the doors write
// theirs there too), kept open so that a bridge out of descriptors can still
// say why, capped in size with older files kept as quibbit.log.1, .2, ...,
// and copied to standard error with a level, for the service manager's
// journal. A log that cannot be written is said once on standard error
// (and once more when it works again); it never stops the bridge.
#ifndef QUIBBIT_BRIDGE_LOG_H
#define QUIBBIT_BRIDGE_LOG_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qbridge {

enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };

struct LogOptions {
  std::uint64_t maxBytes = 10 * 1024 * 1024;  // a file this big is moved aside
  unsigned files = 3;                         // moved-aside files kept; 0: start the log afresh
  // Least important level copied to stderr. Only trouble by default: a
  // program started by hand need not drain a stream of routine entries,
  // which quibbit.log holds anyway.
  LogLevel stderrLevel = LogLevel::warning;
};

// Opens (or reopens, after a SIGHUP or a rotation by someone else) the log
// in the working directory with these settings.
void logConfigure(const LogOptions &options);
// One entry; `user` is the caller's name the entry is about, or empty.
void logWrite(LogLevel level, std::string_view message, std::string_view user = {});
// Standard error only (start-up problems before the log is open).
void logStderr(LogLevel level, std::string_view message);
// A failure of another file the bridge writes, said on standard error and
// logged once while it lasts; `ok` true after it works again.
void logFileTrouble(const char *file, bool ok, int err);

// "error", "warning", ... and back.
const char *logLevelName(LogLevel level);
bool parseLogLevel(std::string_view text, LogLevel *level);

}  // namespace qbridge

#endif
