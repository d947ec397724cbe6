/*
 * Runs a child program on a pseudo-terminal for tests and collects everything it prints. start()
 * prepares argv, the environment and the window size before fork. The child then makes the pty
 * slave its controlling terminal, and a close-on-exec pipe tells the parent whether exec
 * succeeded. The parent keeps the non-blocking master, and read_some appends from it to output_.
 * Every waiting method loops over read_some under a deadline. reap caches the exit status in
 * status_, and kill, wait_exit and the destructor all go through it, so the child is waited for
 * only once.
 */
#include "pty_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// build_environment copies the parent's current environment from here.
extern char **environ;

namespace qbtest {

namespace {

std::string errno_text(const char *what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Finds a program name without '/' in PATH, as execvp would.
std::string resolve_program(const std::string &path) {
  if (path.find('/') != std::string::npos) return path;
  const char *env_path = std::getenv("PATH");
  std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry stands for the current directory, as execvp treats it.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + path;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return path;  // execve reports the failure
}

std::vector<std::string> build_environment(const PtyOptions &options) {
  auto name_of = [](const std::string &entry) {
    size_t eq = entry.find('=');
    // An entry without '=' counts its whole text as the name.
    return eq == std::string::npos ? entry : entry.substr(0, eq);
  };
  // A name given in env is also dropped from the inherited set, so the added value is the only
  // one. For example, env {"TERM", "vt100"} removes the inherited TERM and appends TERM=vt100.
  auto removed = [&](const std::string &name) {
    for (const auto &u : options.unset_env)
      if (u == name) return true;
    for (const auto &kv : options.env)
      if (kv.first == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (!removed(name_of(entry))) out.push_back(std::move(entry));
  }
  for (const auto &kv : options.env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// What the child reports through the exec pipe when it fails.
struct ChildFailure {
  int stage;  // 1 chdir, 2 exec, 3 controlling terminal
  int err;
};

[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  // errno is captured in `f` before the write can change it.
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::describe() const {
  // For example, a normal exit with code 3 gives "exit 3", and SIGKILL gives "signal 9 (" followed
  // by strsignal's name and ")".
  if (exited) return "exit " + std::to_string(code);
  if (signaled) {
    const char *name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (name != nullptr ? name : "?") + ")";
  }
  return "unknown status " + std::to_string(raw);
}

// kill() reaps a running child before the master closes, so no child outlives the object.
PtyProcess::~PtyProcess() {
  kill();
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

bool PtyProcess::start(const std::string &path, const std::vector<std::string> &args,
                       int rows, int cols) {
  PtyOptions options;
  options.path = path;
  options.args = args;
  options.rows = rows;
  options.cols = cols;
  return start(options);
}

bool PtyProcess::start(const PtyOptions &options) {
  error_.clear();
  if (pid_ > 0 || master_ >= 0) {
    error_ = "PtyProcess already started";
    return false;
  }
  if (options.path.empty()) {
    error_ = "no program given";
    return false;
  }

  // Everything the child needs is prepared here, before fork: after fork in
  // a process that may have other threads only async-signal-safe calls are
  // made.
  const std::string program = resolve_program(options.path);
  std::vector<std::string> argv_strings;
  // argv[0] defaults to the path as the caller gave it, not the resolved one.
  argv_strings.push_back(options.argv0.empty() ? options.path : options.argv0);
  for (const auto &a : options.args) argv_strings.push_back(a);
  std::vector<char *> argv;
  // These pointers point into argv_strings and env_strings, which stay alive until start returns
  // and so across fork and exec.
  for (auto &s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = build_environment(options);
  std::vector<char *> envp;
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(options.rows);
  ws.ws_col = static_cast<unsigned short>(options.cols);
  int master = -1;
  int slave = -1;
  struct termios modes {};
  struct termios *modes_ptr = nullptr;
  // A null modes_ptr leaves the terminal modes at openpty's defaults.
  if (options.modes != nullptr) {
    modes = *options.modes;
    modes_ptr = &modes;
  }
  if (::openpty(&master, &slave, nullptr, modes_ptr, &ws) != 0) {
    error_ = errno_text("openpty", errno);
    return false;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  int report[2];
  // Both ends are close-on-exec. After a successful exec the child's write end therefore closes,
  // and the parent reads end of file. Only a failure sends a ChildFailure.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error_ = errno_text("pipe2", errno);
    ::close(master);
    ::close(slave);
    return false;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    error_ = errno_text("fork", errno);
    ::close(master);
    ::close(slave);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }

  if (pid == 0) {
    // Child.
    ::close(master);
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    // setsid makes the child a session and process-group leader with no terminal, which TIOCSCTTY
    // requires. signal() relies on the group id being equal to the child's pid.
    if (::setsid() < 0) child_fail(report[1], 3);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report[1], 3);
    if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0)
      child_fail(report[1], 3);
    // The slave is closed only when it is not one of the three descriptors it was just copied to.
    if (slave > 2) ::close(slave);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) child_fail(report[1], 1);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(report[1], 2);
  }

  // Parent.
  ::close(slave);
  ::close(report[1]);
  ChildFailure failure{};
  ssize_t got;
  do {
    // Blocks until the child either execs (0 bytes) or reports a failure (the whole struct).
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // pid_ is set before reap, which needs it, and is cleared again on failure.
  pid_ = pid;
  master_ = master;
  eof_ = false;
  status_.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    const char *stage = failure.stage == 1   ? "chdir to "
                        : failure.stage == 2 ? "exec of "
                                             : "terminal setup for ";
    // For example, a failed chdir gives "chdir to " plus the cwd, followed by the strerror text.
    std::string target = failure.stage == 1 ? options.cwd : program;
    error_ = std::string(stage) + target + ": " + std::strerror(failure.err);
    // The failed child has already exited with 127, so the blocking reap returns promptly and
    // leaves no zombie.
    reap(true);
    ::close(master_);
    master_ = -1;
    pid_ = -1;
    status_.reset();
    return false;
  }
  int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  return true;
}

bool PtyProcess::write(std::string_view bytes, Duration timeout) {
  if (master_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes and EAGAIN both fall through to waiting for room.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // No room: wait, reading the child's output meanwhile so that a child
    // blocked on writing to us can go on to read our bytes.
    auto now = Clock::now();
    if (now >= deadline) return false;
    int ms = static_cast<int>(
        std::chrono::duration_cast<Duration>(deadline - now).count()) + 1;
    struct pollfd pfd {master_, POLLIN | POLLOUT, 0};
    int r = ::poll(&pfd, 1, std::min(ms, 50));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (pfd.revents & POLLIN)) read_available();
    if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

bool PtyProcess::read_some(Clock::time_point until) {
  // Once end of file is seen no further reads are tried, so later waits return at once.
  if (master_ < 0 || eof_) return false;
  char buffer[4096];
  for (;;) {
    // Take what is there first.
    bool any = false;
    // Drains until EAGAIN, so one call collects all output that has arrived and not just one
    // 4096-byte chunk.
    for (;;) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
        any = true;
        continue;
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) eof_ = true;  // EIO: no slave left
      break;
    }
    if (any) return true;
    if (eof_) return false;
    auto now = Clock::now();
    if (now >= until) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    // Rounds the remaining time up to whole milliseconds. For example, 1500 µs left gives a 2 ms
    // poll, so the loop does not spin on 0 ms polls just before the deadline.
    int ms = static_cast<int>((left + 999) / 1000);
    struct pollfd pfd {master_, POLLIN, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r < 0 && errno != EINTR) return false;
    // Loop: read (POLLHUP also ends up as EIO on the read).
  }
}

size_t PtyProcess::read_available() {
  size_t before = output_.size();
  read_some(Clock::now());
  return output_.size() - before;
}

bool PtyProcess::read_until(std::string_view text, Duration timeout, size_t from) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // `from` lets a caller ignore output before an offset. An offset past the end never matches.
    if (from <= output_.size() && output_.find(text, from) != std::string::npos) return true;
    if (eof_ || master_ < 0 || Clock::now() >= deadline) {
      // This last check catches text that arrived in the final read before the deadline or end of
      // file.
      return from <= output_.size() && output_.find(text, from) != std::string::npos;
    }
    read_some(deadline);
  }
}

bool PtyProcess::read_until(const std::function<bool()> &pred, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // pred is checked before any read, so a condition that already holds returns without reading.
    if (pred()) return true;
    if (eof_ || master_ < 0 || Clock::now() >= deadline) return false;
    read_some(deadline);
  }
}

void PtyProcess::read_for(Duration duration) {
  const auto deadline = Clock::now() + duration;
  while (!eof_ && master_ >= 0 && Clock::now() < deadline) read_some(deadline);
}

bool PtyProcess::read_until_quiet(Duration quiet, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto last = Clock::now();
  for (;;) {
    // End of output counts as quiet, since nothing more can arrive.
    if (eof_ || master_ < 0) return true;
    auto now = Clock::now();
    if (now - last >= quiet) return true;
    if (now >= deadline) return false;
    auto until = std::min(last + quiet, deadline);
    // Only a read that brought bytes restarts the quiet interval. For example, with quiet = 100 ms
    // and output at 0 and 40 ms, this returns true at about 140 ms.
    if (read_some(until)) last = Clock::now();
  }
}

bool PtyProcess::read_until_eof(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_ && master_ >= 0 && Clock::now() < deadline) read_some(deadline);
  return eof_;
}

std::string PtyProcess::take_new_output() {
  // The clamp keeps substr in range if output_ has become shorter than what was already handed
  // out.
  if (taken_ > output_.size()) taken_ = output_.size();
  std::string out = output_.substr(taken_);
  taken_ = output_.size();
  return out;
}

bool PtyProcess::resize(int rows, int cols) {
  if (master_ < 0) return false;
  struct winsize ws {};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  return ::ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

void PtyProcess::hang_up() {
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

bool PtyProcess::reap(bool block) {
  if (pid_ <= 0) return false;
  // The cached status lets later calls return without a second waitpid, which would fail once the
  // child has been reaped.
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running.
  if (r == 0) return false;
  ExitStatus s;
  if (r < 0) {
    // Reaped elsewhere (SIGCHLD ignored, say): the status is lost.
    s.raw = -1;
  } else {
    s.raw = st;
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signaled = true;
      s.signal = WTERMSIG(st);
    }
  }
  status_ = s;
  return true;
}

void PtyProcess::drain_after_exit() {
  // What the child wrote before ending may still be on its way through the
  // terminal (Linux hands it to the master side asynchronously).  Read
  // until end of output, which comes right after the data when no other
  // process keeps the terminal open; otherwise stop after a quiet spell.
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  auto last = Clock::now();
  while (master_ >= 0 && !eof_) {
    // Each round waits at most 100 ms past the last data, and never past 2 s in all.
    auto until = std::min(last + std::chrono::milliseconds(100), give_up);
    if (Clock::now() >= until) break;
    if (read_some(until)) last = Clock::now();
  }
}

std::optional<ExitStatus> PtyProcess::wait_exit(Duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (reap(false)) {
      drain_after_exit();
      return status_;
    }
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto step = std::min(now + std::chrono::milliseconds(10), deadline);
    // Reading while waiting lets a child that is blocked on a full terminal buffer go on and exit.
    // Once there is nothing left to read, this just sleeps in 10 ms steps.
    if (master_ >= 0 && !eof_) {
      read_some(step);
    } else {
      std::this_thread::sleep_until(step);
    }
  }
}

bool PtyProcess::signal(int sig) {
  if (!running()) return false;
  // -pid_ targets the child's process group, which equals its pid after setsid in start, so
  // processes in that group get the signal too. If that fails, only the child is signalled.
  if (::kill(-pid_, sig) == 0) return true;
  return ::kill(pid_, sig) == 0;
}

void PtyProcess::kill() {
  if (!running()) return;
  signal(SIGKILL);
  // SIGKILL cannot be caught, so the blocking reap ends and records the status.
  reap(true);
}

}  // namespace qbtest
