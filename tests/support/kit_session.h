// Brings the kit up for a test, the way a BBS would hand it a caller: the
// caller's connection is one end of a TCP pair on 127.0.0.1, and the test
// plays the caller's terminal on the other end.
//
//   qbtest::KitSession kit(qbtest::Terminal::Ansi);
//   bx_set_attrib(0x0F);
//   EXPECT_EQ(kit.received(), "\x1b[0;1;37;40m");
//
// The destructor ends the kit (with bx_noexit, so the test process lives
// on) and lets the next test start it again.
#ifndef QBTEST_KIT_SESSION_H
#define QBTEST_KIT_SESSION_H

#include <cstdint>
#include <string>

#include "brannix.h"
#include "net.h"

namespace qbtest {

enum class Terminal { Plain, Ansi, Avatar };

struct KitOptions {
  Terminal terminal = Terminal::Ansi;
  bool rip = false;
  bool cp437_utf8 = false;
  // The caller's screen as the drop file would give it (0: the defaults).
  uint8_t screen_width = 0;
  uint16_t screen_length = 0;
};

class KitSession {
 public:
  explicit KitSession(Terminal terminal = Terminal::Ansi);
  explicit KitSession(const KitOptions &options);
  ~KitSession();
  KitSession(const KitSession &) = delete;
  KitSession &operator=(const KitSession &) = delete;

  // Everything that reached the caller since the last call.  Kit output is
  // written synchronously, so a short quiet period catches all of it.
  std::string received(int quiet_ms = 30);
  // The caller's end of the connection (to type, or to hang up).
  int callerFd() const { return caller_.get(); }
  void hangUp() { caller_.reset(); }

 private:
  void start(const KitOptions &options);
  UniqueFd caller_;
};

// Ends the kit if it runs and clears the control block, so a test can
// start from nothing.
void ResetKit();

// Resets the kit and fills the control block as a program does before its
// first kit call: local mode (with the start-up steps in `disable` turned
// off) and the caller on one end of a loopback TCP pair, whose other end is
// returned (invalid when no pair could be made).  Nothing is started.
UniqueFd PrepareLocalKit(uint16_t disable = BX_DISABLE_NAME_PROMPT);

// The 80 x 25 local screen copy as text rows and attributes.
char LocalChar(int row, int column);       // 1-based
uint8_t LocalAttribute(int row, int column);
std::string LocalRow(int row);             // 80 characters

}  // namespace qbtest

#endif
