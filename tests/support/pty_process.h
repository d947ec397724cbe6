// A program run under a pseudo-terminal, for tests that drive the door (or
// any other program) the way a caller's terminal would.
//
//   qbtest::PtyProcess p;
//   ASSERT_TRUE(p.start({.path = "/bin/sh", .args = {"-c", "stty size"},
//                        .rows = 30, .cols = 100}))
//       << p.error();
//   ASSERT_TRUE(p.read_until("30 100", std::chrono::seconds(5))) << p.output();
//   auto st = p.wait_exit(std::chrono::seconds(5));
//   ASSERT_TRUE(st && st->exited && st->code == 0);
//
// The child is the leader of a new session with the pty's slave side as its
// controlling terminal and as standard input, output and error.  Everything
// read from the master side accumulates in output(); take_new_output()
// hands out the part not handed out before (to feed a VTermScreen).
// Destroying the object kills the child's process group (SIGKILL), reaps it
// and closes the master.
#ifndef QBTEST_PTY_PROCESS_H
#define QBTEST_PTY_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct termios;

namespace qbtest {

struct PtyOptions {
  // Program to run.  A name without '/' is looked up in PATH.
  std::string path;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; the path when empty.
  std::string argv0;
  // Added to (or replacing) the test process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the child's environment.
  std::vector<std::string> unset_env;
  // Working directory of the child; the test's own when empty.
  std::string cwd;
  // Terminal size.
  int rows = 25;
  int cols = 80;
  // Initial terminal modes; the kernel's defaults (cooked, echo, ONLCR)
  // when null.
  const struct termios *modes = nullptr;
};

struct ExitStatus {
  bool exited = false;  // ended through exit(): code is valid
  int code = 0;
  bool signaled = false;  // killed by a signal: signal is valid
  int signal = 0;
  int raw = 0;  // the wait status as waitpid gave it

  bool success() const { return exited && code == 0; }
  std::string describe() const;  // "exit 3", "signal 9 (Killed)"
};

class PtyProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  PtyProcess() = default;
  ~PtyProcess();
  PtyProcess(const PtyProcess &) = delete;
  PtyProcess &operator=(const PtyProcess &) = delete;

  // Starts the program.  False (with error()) when the pty cannot be made or
  // the program cannot be executed (exec failures are reported back).
  bool start(const PtyOptions &options);
  bool start(const std::string &path, const std::vector<std::string> &args,
             int rows = 25, int cols = 80);
  const std::string &error() const { return error_; }

  pid_t pid() const { return pid_; }
  int master_fd() const { return master_; }
  // The child was started and has not been reaped yet.
  bool running() const { return pid_ > 0 && !status_; }

  // Writes raw bytes (keys) to the terminal; waits at most `timeout` for
  // room.  False on hang-up, error or timeout.
  bool write(std::string_view bytes, Duration timeout = std::chrono::seconds(5));

  // Reads what is there now without waiting; returns the number of bytes.
  size_t read_available();
  // Reads until `text` appears in output() at or after offset `from`, or
  // the timeout passes.  Also stops (false) at end of output.
  bool read_until(std::string_view text, Duration timeout, size_t from = 0);
  // Reads until pred() is true (checked after every read and once at the
  // start), the timeout passes or output ends.
  bool read_until(const std::function<bool()> &pred, Duration timeout);
  // Reads for the whole duration (or until output ends).
  void read_for(Duration duration);
  // Reads until nothing arrives for `quiet`, at most `timeout` in all.
  // True when it became quiet.
  bool read_until_quiet(Duration quiet, Duration timeout);
  // Reads until the slave side is closed by every process (EIO/EOF).
  bool read_until_eof(Duration timeout);
  bool eof() const { return eof_; }

  // Everything read so far.
  const std::string &output() const { return output_; }
  // The part of output() not returned by an earlier call.
  std::string take_new_output();
  void clear_output() {
    output_.clear();
    taken_ = 0;
  }

  // Changes the terminal size (the child gets SIGWINCH).
  bool resize(int rows, int cols);

  // Closes the master side: the session gets SIGHUP and further reads of
  // the slave side see end of file.
  void hang_up();
  bool hung_up() const { return master_ < 0; }

  // Waits for the child to end, reading its output meanwhile so that it
  // cannot block on a full terminal.  nullopt when the timeout passed.
  std::optional<ExitStatus> wait_exit(Duration timeout);
  // The status once reaped.
  const std::optional<ExitStatus> &status() const { return status_; }

  // Sends a signal to the child's process group.
  bool signal(int sig);
  // SIGKILL to the process group and reap (blocking).
  void kill();

 private:
  // Waits up to `until` for readable data and reads it; false when nothing
  // was read (timeout or end of output).
  bool read_some(Clock::time_point until);
  bool reap(bool block);
  void drain_after_exit();

  pid_t pid_ = -1;
  int master_ = -1;
  bool eof_ = false;
  std::string output_;
  size_t taken_ = 0;
  std::string error_;
  std::optional<ExitStatus> status_;
};

}  // namespace qbtest

#endif
