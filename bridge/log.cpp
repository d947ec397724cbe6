// The bridge's log; see log.h.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "common.h"

namespace qbridge {

namespace {

constexpr const char *kSource = "quibbit-bridge";
constexpr const char *kLogFile = "quibbit.log";
constexpr const char *kLevelNames[] = {"error", "warning", "info", "debug"};
// syslog priorities, which the journal reads from a "<n>" line prefix.
constexpr int kSyslogPriority[] = {3, 4, 6, 7};

struct State {
  std::mutex lock;
  LogOptions options;
  int fd = -1;
  bool failing = false;
  std::map<std::string, bool> fileFailing;
  int journal = -1;  // whether standard error is the journal, once known
};

State &state() {
  static State s;
  return s;
}

// systemd names the stream it gave us in JOURNAL_STREAM ("device:inode");
// only when standard error is still that stream do priority prefixes help.
bool stderrIsJournal(State &s) {
  if (s.journal < 0) {
    s.journal = 0;
    const char *js = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    unsigned long long dev = 0, ino = 0;
    if (js != nullptr && std::sscanf(js, "%llu:%llu", &dev, &ino) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
        static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino) {
      s.journal = 1;
    }
  }
  return s.journal == 1;
}

void toStderr(State &s, LogLevel level, std::string_view message) {
  if (level > s.options.stderrLevel) return;
  const auto i = static_cast<std::size_t>(level);
  if (stderrIsJournal(s)) {
    std::fprintf(stderr, "<%d>%.*s\n", kSyslogPriority[i], static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "quibbit-bridge: %s: %.*s\n", kLevelNames[i], static_cast<int>(message.size()),
                 message.data());
  }
  std::fflush(stderr);
}

void openLog(State &s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = ::open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Moves the full log aside (quibbit.log.1 is the newest of the old ones) or,
// with no old files kept, empties it.
void rotate(State &s) {
  if (s.options.files == 0) {
    if (s.fd >= 0) (void)!::ftruncate(s.fd, 0);
    return;
  }
  for (unsigned n = s.options.files; n > 1; --n) {
    const std::string from = std::string(kLogFile) + "." + std::to_string(n - 1);
    const std::string to = std::string(kLogFile) + "." + std::to_string(n);
    ::rename(from.c_str(), to.c_str());
  }
  ::rename(kLogFile, (std::string(kLogFile) + ".1").c_str());
  openLog(s);
}

// Said on standard error whatever the level threshold: a log that cannot
// be written is news the sysop must get.
void reportLogFailure(State &s, bool failed, int err) {
  if (failed == s.failing) return;
  s.failing = failed;
  const LogLevel saved = s.options.stderrLevel;
  s.options.stderrLevel = LogLevel::debug;
  if (failed) {
    toStderr(s, LogLevel::error,
             std::string("cannot write ") + kLogFile + ": " + std::strerror(err) +
                 "; log entries are lost until it can be written again");
  } else {
    toStderr(s, LogLevel::warning, std::string("writing ") + kLogFile + " works again");
  }
  s.options.stderrLevel = saved;
}

void appendToFile(State &s, const char *line, std::size_t length) {
  if (s.fd < 0) openLog(s);
  if (s.fd < 0) {
    reportLogFailure(s, true, errno);
    return;
  }
  struct stat st {};
  if (::fstat(s.fd, &st) == 0 && st.st_nlink == 0) {
    // Moved aside by hand or removed: start a new file.
    openLog(s);
    if (s.fd < 0 || ::fstat(s.fd, &st) != 0) {
      reportLogFailure(s, true, errno);
      return;
    }
  }
  if (static_cast<std::uint64_t>(st.st_size) + length > s.options.maxBytes && st.st_size > 0) {
    rotate(s);
    if (s.fd < 0 || ::fstat(s.fd, &st) != 0) {
      reportLogFailure(s, true, errno);
      return;
    }
  }
  const ssize_t n = ::write(s.fd, line, length);
  if (n == static_cast<ssize_t>(length)) {
    reportLogFailure(s, false, 0);
    return;
  }
  const int err = n < 0 ? errno : ENOSPC;
  // Half a line would run into the next entry: take it back.
  if (n > 0) (void)!::ftruncate(s.fd, st.st_size);
  reportLogFailure(s, true, err);
}

}  // namespace

const char *logLevelName(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

bool parseLogLevel(std::string_view text, LogLevel *level) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (text == kLevelNames[i]) {
      *level = static_cast<LogLevel>(i);
      return true;
    }
  }
  return false;
}

void logConfigure(const LogOptions &options) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.options = options;
  openLog(s);
  if (s.fd < 0) reportLogFailure(s, true, errno);
}

void logWrite(LogLevel level, std::string_view message, std::string_view user) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  const std::string text(message), who(user);
  char line[2048];
  int len = formatLogLine(line, sizeof line, std::time(nullptr), text.c_str(), kSource, who.c_str());
  if (len < 0) return;
  if (static_cast<std::size_t>(len) >= sizeof line) {
    len = static_cast<int>(sizeof line) - 1;  // cut, but keep the line feed
    line[len - 1] = '\n';
  }
  appendToFile(s, line, static_cast<std::size_t>(len));
  toStderr(s, level, who.empty() ? text : "user=" + who + " " + text);
}

void logStderr(LogLevel level, std::string_view message) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  toStderr(s, level, message);
}

void logFileTrouble(const char *file, bool ok, int err) {
  State &s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    bool &failing = s.fileFailing[file];
    if (ok == !failing) return;
    failing = !ok;
  }
  if (ok) {
    logWrite(LogLevel::warning, std::string("writing ") + file + " works again");
  } else {
    logWrite(LogLevel::error, std::string("cannot write ") + file + ": " + std::strerror(err));
  }
}

}  // namespace qbridge
