// A running kit for the fuzz targets that drive it through its public
// calls: started once per fuzzing process for a caller on one end of a
// socket pair, the other end played by the target.  Everything the kit
// sends there is read and thrown away as it arrives, so output never
// blocks.
#ifndef QB_KIT_FUZZ_SESSION_H
#define QB_KIT_FUZZ_SESSION_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BXInEx.h"
#include "BXSync.h"
#include "brannix.h"

namespace qbfuzz {

inline std::string &WorkDir() {
  static std::string dir;
  return dir;
}

inline void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(WorkDir(), ignored);
}

// A directory of our own, made the working one (the kit and the door write
// their logs there); removed at exit.
inline void EnterWorkDir(const char *prefix) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/" + prefix + "XXXXXX";
  std::vector<char> pattern(templ.begin(), templ.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) abort();
  WorkDir() = pattern.data();
  atexit(RemoveWorkDir);
  if (chdir(WorkDir().c_str()) != 0) abort();
  for (const char *name : {"RA", "QUICK", "PCB", "BBS", "WCNODEID", "SBBSNODE", "TASK", "SBBSNNUM", "BBSDEV_DRP",
                           "LANG", "LC_ALL", "LC_CTYPE"})
    unsetenv(name);
}

// Both ends of a local stream connection; the kit's end is left open in
// the process (no close-on-exec matters here).
inline void SocketPair(int *ours, int *theirs) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  *ours = fds[0];
  *theirs = fds[1];
}

// Reads and drops everything that arrives on `fd`, on a thread of its own,
// so whatever the kit or the door sends never blocks them.
inline void DrainForever(int fd) {
  std::thread([fd] {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }).detach();
}

// Starts the kit for a caller on a socket; the caller's end is returned.
// With `telnet` the BBS hands the socket over as a telnet connection
// (DOOR32.SYS type 2), else the kit runs in local mode on it.  The time
// limit and the inactivity time-out are off, so a long fuzzing run never
// ends the process.
inline int StartKit(bool telnet) {
  int caller = -1, door = -1;
  SocketPair(&caller, &door);
  bx_control_t &c = bx_control;
  c.bx_disable = BX_DISABLE_NAME_PROMPT | BX_DISABLE_TIMELIMIT;
  if (telnet) {
    const std::string path = WorkDir() + "/door32.sys";
    FILE *file = fopen(path.c_str(), "w");
    if (!file) abort();
    fprintf(file, "2\n%d\n38400\nFuzz BBS\n17\nJohn Public\nTester\n100\n45\n1\n4\n", door);
    fclose(file);
    snprintf(c.info_path, sizeof c.info_path, "%s", path.c_str());
  } else {
    c.bx_force_local = true;
    c.use_socket = true;
    c.open_handle = door;
  }
  c.user_screenwidth = 80;
  c.user_screen_length = 24;
  bx_init();
  if (eBXLifecycleState != BX_LIFECYCLE_RUNNING) abort();
  c.bx_inactivity = 0;
  DrainForever(caller);
  return caller;
}

}  // namespace qbfuzz

#endif
