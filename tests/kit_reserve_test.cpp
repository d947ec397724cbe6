// Shared reservations: door processes on different nodes taking turns
// through one reservation file, a crashed door's turn released by the lock
// that dies with it, a node that is already running refused, and damaged
// files refused without being touched.
//
// The files are built and read here byte by byte at their documented
// offsets, independently of the kit's own record structures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BXRsv.h"
#include "BXSync.h"
#include "brannix.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The rsvdoor program every Door runs, found under the directory named by the QB_TEST_PROGRAM_DIR
// macro.
const std::string kDoor = std::string(QB_TEST_PROGRAM_DIR) + "/rsvdoor";

// ---- the file, byte by byte -------------------------------------------------

struct Slot {
  // Each field goes to a fixed offset of a 128-byte slot in slotBytes, and the defaults describe a
  // finished slot of kind 2, state 1, marker 0xA5 and an empty name. Byte 2 is the kind: the kit's
  // own slot in local mode carries 1 there, and kind 9 makes the door refuse the file.
  uint8_t kind = 2;
  // Bytes 3 and 4, low byte first, so node 5 is written as 05 00.
  uint16_t node = 0;
  // Byte 5. The tests read 1 as attached, 0 as released, 3 as still choosing a ticket and 4 as out
  // of range.
  uint8_t state = 1;
  // Copied from byte 7 on, at most 31 bytes.
  std::string name;
  // Bytes 38 to 41, low byte first. Together with ticket_high at 42 to 45 it forms one ticket
  // whose low half carries into the high half.
  uint32_t ticket_low = 0;
  uint32_t ticket_high = 0;
  // Byte 1; a slot with 0 here counts as never finished.
  uint8_t marker = 0xA5;
  uint8_t name_length = 0xFF;  // 0xFF: the name's own length
};

// Stores v least significant byte first, so 0x01020304 becomes 04 03 02 01 at at..at+3. The vector
// must already reach at + 4.
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reverses put32. The uint32_t casts keep the shift by 24 out of signed int.
uint32_t get32(const Bytes &b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Builds a 128-byte header. Byte 0 stays zero, the marker goes to byte 1, the eight magic
// characters go to bytes 2 to 9 without their terminating NUL, and the slot size goes to byte 10.
// With the defaults this is exactly the header the kit writes for a new file, as the in-process
// test compares.
Bytes header(const char *magic = "BXRSYNC1", uint8_t slot_size = 128, uint8_t marker = 0xA5) {
  Bytes b(128, 0);
  b[1] = marker;
  memcpy(&b[2], magic, 8);
  b[10] = slot_size;
  return b;
}

// Byte 0 is the slot's lock byte, which is locked but never written, so it stays zero here.
Bytes slotBytes(const Slot &s) {
  Bytes b(128, 0);
  b[1] = s.marker;
  b[2] = s.kind;
  b[3] = static_cast<uint8_t>(s.node);
  b[4] = static_cast<uint8_t>(s.node >> 8);
  b[5] = s.state;
  // 0xFF lets a test force a length that does not match the name, as longName does with 40 for one
  // character.
  b[6] = s.name_length == 0xFF ? static_cast<uint8_t>(s.name.size()) : s.name_length;
  // At most 31 bytes: byte 7 plus 31 ends at byte 37, just before the ticket at 38, so a long name
  // cannot spill into it.
  memcpy(&b[7], s.name.data(), std::min<size_t>(s.name.size(), 31));
  put32(b, 38, s.ticket_low);
  put32(b, 42, s.ticket_high);
  return b;
}

// Reads the whole file; a file that cannot be opened gives an empty vector.
Bytes readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes in place without truncating, and creates the file with mode 0600 if needed;
// writing past the end grows the file. If an ASSERT fails, only this helper returns, and the
// calling test goes on.
void writeAt(const fs::path &path, size_t offset, const Bytes &bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The header takes the first 128 bytes and slot n starts at 128 + 128 * n, so slot 2 starts at
// 384.
void writeSlot(const fs::path &path, uint32_t index, const Slot &slot) { writeAt(path, 128 + 128 * index, slotBytes(slot)); }

Bytes slotOf(const fs::path &path, uint32_t index) {
  Bytes all = readFile(path);
  size_t at = 128 + 128 * size_t{index};
  // A file too short to hold the whole slot gives an empty vector, which is why callers check the
  // size before indexing.
  if (all.size() < at + 128) return {};
  return Bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + 128));
}

// A fresh directory under /tmp for each fixture, removed with all its contents when the fixture
// goes; mkdtemp fills in the XXXXXX.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qb-rsv-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    // The error code keeps remove_all from throwing inside a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// ---- door processes --------------------------------------------------------

class Door {
 public:
  // Runs rsvdoor on a pseudo-terminal as the given node (-N), inside dir, with RSVDOOR_FILE naming
  // the reservation file. The listed variables are unset so values from the test runner's own
  // environment do not reach the door. quick_give_up adds RSVDOOR_RETRY_MS=300 for doors that are
  // expected to fail start-up.
  Door(const fs::path &dir, const fs::path &file, int node, bool quick_give_up = false) {
    qbtest::PtyOptions options;
    options.path = kDoor;
    options.args = {"-B", "38400", "-P", "0", "-N", std::to_string(node)};
    options.cwd = dir.string();
    options.env = {{"RSVDOOR_FILE", file.string()}};
    if (quick_give_up) options.env.push_back({"RSVDOOR_RETRY_MS", "300"});
    options.unset_env = {"TASK", "SBBSNNUM", "BBSDEV_DRP", "LANG", "LC_ALL", "LC_CTYPE"};
    started_ = process_.start(options);
  }

  // Gives false at once when the process did not start; otherwise it waits up to ten seconds for
  // READY in the output.
  bool ready() { return started_ && process_.read_until("READY", 10s); }
  // The READY line (node and slot).
  std::string readyLine() { return lineWith("READY"); }

  // Types a key and returns the line the door answers with.
  std::string ask(char key, const std::string &word) {
    // Only output after this point is searched, so an earlier answer with the same word, such as
    // the first REQUEST line, is not taken for the new one.
    size_t from = process_.output().size();
    process_.write(std::string(1, key));
    return lineWith(word, from);
  }
  // Does not wait for an answer. Callers take a mark first and read the answer later with
  // lineWith.
  void press(char key) { process_.write(std::string(1, key)); }

  // The first line at or after `from` that starts with `word`, waiting for
  // it to be complete; empty when it does not come.
  std::string lineWith(const std::string &word, size_t from = 0) {
    // A line counts only once its CR LF has arrived, so a half-written line is never returned.
    auto complete = [&] {
      size_t at = process_.output().find(word, from);
      return at != std::string::npos && process_.output().find("\r\n", at) != std::string::npos;
    };
    if (!process_.read_until(complete, 10s)) return "";
    size_t at = process_.output().find(word, from);
    // The returned line leaves out the CR LF.
    return process_.output().substr(at, process_.output().find("\r\n", at) - at);
  }
  size_t mark() const { return process_.output().size(); }

  qbtest::PtyProcess &process() { return process_; }

 private:
  // ready() checks this before reading, so a failed start gives false instead of a ten-second
  // wait.
  bool started_ = false;
  qbtest::PtyProcess process_;
};

class ReservationDoors : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_, so it is built from the directory's path only once dir_ exists; swapping
  // the two members would break this.
  fs::path file_ = dir_.path() / "rsv.dat";
};

TEST_F(ReservationDoors, DoorsOnTwoNodesTakeTurnsInTicketOrder) {
  // One after the other, so node 1 attaches first and takes slot 0.
  Door a(dir_.path(), file_, 1);
  ASSERT_TRUE(a.ready()) << a.process().output();
  Door b(dir_.path(), file_, 2);
  ASSERT_TRUE(b.ready()) << b.process().output();

  // Tickets count up across nodes: node 1 asks first and gets 1, then node 2 gets 2.
  EXPECT_EQ(a.ask('r', "REQUEST"), "REQUEST 1 ticket=1 error=0");
  EXPECT_EQ(b.ask('r', "REQUEST"), "REQUEST 1 ticket=2 error=0");
  EXPECT_EQ(b.ask('p', "POLL"), "POLL 0") << "node 1 holds the smaller ticket";
  EXPECT_EQ(a.ask('p', "POLL"), "POLL 1");

  // The mark is taken before pressing w, so the TURN line, which comes only after node 1 ends, is
  // looked for only in output from here on.
  size_t from = b.mark();
  b.press('w');
  EXPECT_EQ(a.ask('e', "END"), "END 1");
  EXPECT_EQ(b.lineWith("TURN", from), "TURN 1") << "node 1 ended its turn";

  // Node 1 asks again while node 2 has the turn: it queues behind it, and
  // node 2 leaving the door hands the turn on.
  EXPECT_EQ(a.ask('r', "REQUEST"), "REQUEST 1 ticket=3 error=0");
  // Node 1 now holds ticket 3, while node 2 holds the turn with ticket 2.
  EXPECT_EQ(a.ask('p', "POLL"), "POLL 0");
  from = a.mark();
  a.press('w');
  b.press('q');
  // Node 2 exits normally on q, and its release hands the turn to node 1's waiting w.
  auto status = b.process().wait_exit(10s);
  ASSERT_TRUE(status && status->success()) << b.process().output();
  EXPECT_EQ(a.lineWith("TURN", from), "TURN 1");

  // Node 2's slot says it is released.
  Bytes released = slotOf(file_, 1);
  // Slot 1 is node 2's, since node 1 took slot 0.
  ASSERT_EQ(released.size(), 128u);
  EXPECT_EQ(released[5], 0) << "state";
  EXPECT_EQ(released[6], 0) << "no name";
}

TEST_F(ReservationDoors, AKilledHolderLosesItsTurnAndItsNodeGetsTheSlotBack) {
  // Held by pointer so the killed door can be replaced further down by a new door for node 1.
  auto a = std::make_unique<Door>(dir_.path(), file_, 1);
  ASSERT_TRUE(a->ready()) << a->process().output();
  Door b(dir_.path(), file_, 2);
  ASSERT_TRUE(b.ready()) << b.process().output();
  EXPECT_EQ(a->readyLine(), "READY node=1 slot=0");
  EXPECT_EQ(b.readyLine(), "READY node=2 slot=1");

  EXPECT_EQ(a->ask('r', "REQUEST"), "REQUEST 1 ticket=1 error=0");
  EXPECT_EQ(a->ask('p', "POLL"), "POLL 1");
  EXPECT_EQ(b.ask('r', "REQUEST"), "REQUEST 1 ticket=2 error=0");
  EXPECT_EQ(b.ask('p', "POLL"), "POLL 0");

  size_t from = b.mark();
  b.press('w');
  a->process().kill();  // no shut-down: only its lock tells that it is gone
  EXPECT_EQ(b.lineWith("TURN", from), "TURN 1");
  // Recorded to show that the new door for node 1 appends no slot.
  const auto sizeBefore = fs::file_size(file_);

  // The new door is built before the old Door object is destroyed. The old process is already
  // dead, so its lock is gone.
  a = std::make_unique<Door>(dir_.path(), file_, 1);
  ASSERT_TRUE(a->ready()) << a->process().output();
  EXPECT_EQ(a->readyLine(), "READY node=1 slot=0") << "the node's old slot is reused";
  EXPECT_EQ(fs::file_size(file_), sizeBefore) << "no slot was added";
  Bytes slot = slotOf(file_, 0);
  EXPECT_EQ(slot[5], 1) << "attached";
  EXPECT_EQ(slot[6], 0) << "the dead run's name is gone";
  // Bytes 46 to 49 hold the owning process id, which is now the new door's.
  EXPECT_EQ(get32(slot, 46), static_cast<uint32_t>(a->process().pid()));
}

TEST_F(ReservationDoors, ASecondDoorOnARunningNodeCannotStart) {
  Door first(dir_.path(), file_, 3);
  ASSERT_TRUE(first.ready()) << first.process().output();

  Door second(dir_.path(), file_, 3, /*quick_give_up=*/true);
  // A second door on a running node reports bx_error 8, while a damaged file gives 6.
  EXPECT_TRUE(second.process().read_until("EXIT bx_error=8", 10s)) << second.process().output();
  EXPECT_NE(second.process().output().find("Unable to initialize shared reservations."), std::string::npos);
  auto status = second.process().wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();

  // Ticket 1 shows that the refused door took no ticket and changed nothing the first door uses.
  EXPECT_EQ(first.ask('r', "REQUEST"), "REQUEST 1 ticket=1 error=0") << "the first door is not disturbed";
}

struct DamagedCase {
  const char *name;
  Bytes contents;
};

Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ReservationDoors, ADamagedFileIsRefusedAndLeftAsItWas) {
  // Each slot below differs from a valid slot in one respect: kind 9, a stated name length of 40
  // against the 31-byte field, state 4, or marker 0.
  Slot unknownKind{.kind = 9, .node = 4};
  Slot longName{.node = 4, .name = "x", .name_length = 40};
  Slot badState{.node = 4, .state = 4};
  Slot halfMade{.node = 4, .marker = 0};
  // The last case is a header plus one zero byte, 129 bytes in all: a slot that ends right after
  // its lock byte.
  const DamagedCase cases[] = {
      {"wrong magic", header("BXRSYNC2")},
      {"wrong slot size", header("BXRSYNC1", 64)},
      {"unknown marker", header("BXRSYNC1", 128, 0x5A)},
      {"header never finished", header("BXRSYNC1", 128, 0x00)},
      {"slot of an unknown kind", concat(header(), slotBytes(unknownKind))},
      {"slot name too long", concat(header(), slotBytes(longName))},
      {"slot state out of range", concat(header(), slotBytes(badState))},
      {"slot without marker", concat(header(), slotBytes(halfMade))},
      {"slot cut off after its lock byte", concat(header(), Bytes(1, 0))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file, so nothing from the previous case remains.
    fs::remove(file_);
    writeAt(file_, 0, c.contents);
    Door door(dir_.path(), file_, 1, /*quick_give_up=*/true);
    EXPECT_TRUE(door.process().read_until("EXIT bx_error=6", 10s)) << door.process().output();
    EXPECT_NE(door.process().output().find("Unable to initialize shared reservations."), std::string::npos);
    auto status = door.process().wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    // The file must match byte for byte, length included, so the door neither repaired nor
    // extended the damaged file.
    EXPECT_EQ(readFile(file_), c.contents) << "the file is not written over";
  }
}

// ---- in this process, against slots of other processes ------------------------

// Another process that owns a slot: it holds the slot's lock byte until
// release() kills it, the way a running door does until it ends.
class SlotOwner {
 public:
  // Forks a child that opens the file, takes a one-byte write lock on the slot's lock byte,
  // reports y or n through the pipe and then sleeps until killed. A separate process is needed
  // because fcntl record locks belong to a process, and a lock taken by the test process would not
  // conflict with the kit's own locks in the same process. The constructor returns only after the
  // child has answered, so locked() is settled by then.
  SlotOwner(const fs::path &file, uint32_t slot) {
    int ready[2];
    // Without a pipe no child is started, and locked() stays false.
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(file.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>(128 + 128 * slot);
      lock.l_len = 1;
      char answer = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      // _exit leaves the child without running the parent's exit handlers.
      if (write(ready[1], &answer, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char answer = 0;
    // True only when fork succeeded and the child reported that it took the lock.
    locked_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~SlotOwner() { release(); }
  bool locked() const { return locked_; }
  // Killing the child drops its lock, and waitpid reaps it, so the lock is gone before release
  // returns. Setting pid_ to -1 makes the destructor's later call a no-op.
  void release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class ReservationInProcess : public ::testing::Test {
 protected:
  // The kit and the reservation state are globals shared by every test in this process, so both
  // are reset before and after each test.
  void SetUp() override {
    qbtest::ResetKit();
    BXReserveResetForTest();
  }
  void TearDown() override {
    // The session is destroyed before the resets, so it ends against the same state it started
    // with.
    kit_.reset();
    qbtest::ResetKit();
    BXReserveResetForTest();
  }
  // The file must be configured before the session starts, because configure is refused
  // afterwards. bx_error is cleared so later checks see only what the test does next.
  void startKit() {
    ASSERT_TRUE(bx_reserve_configure(file_.c_str()));
    kit_ = std::make_unique<qbtest::KitSession>();
    bx_control.bx_error = 0;
  }

  TempDir dir_;
  fs::path file_ = dir_.path() / "rsv.dat";
  std::unique_ptr<qbtest::KitSession> kit_;
};

TEST_F(ReservationInProcess, TheSlotIsWrittenAtItsOffsetsAndReleasedAtExit) {
  startKit();
  // 256 bytes: the 128-byte header plus the one slot this process attached.
  EXPECT_EQ(fs::file_size(file_), 256u) << "the header and one slot";
  Bytes all = readFile(file_);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 128), header());
  ASSERT_TRUE(bx_reserve_request("dbfile"));
  Bytes slot = slotOf(file_, 0);
  EXPECT_EQ(slot[0], 0) << "the lock byte is never written";
  EXPECT_EQ(slot[1], 0xA5);
  EXPECT_EQ(slot[2], 1) << "local mode";
  EXPECT_EQ(slot[3], 0);
  EXPECT_EQ(slot[4], 0);
  EXPECT_EQ(slot[5], 1);
  // Name length 6, for "dbfile".
  EXPECT_EQ(slot[6], 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&slot[7]), 6), "dbfile");
  // With no other holders in the file, the first ticket is 1 and the high half is 0.
  EXPECT_EQ(get32(slot, 38), 1u);
  EXPECT_EQ(get32(slot, 42), 0u);
  EXPECT_EQ(get32(slot, 46), static_cast<uint32_t>(getpid()));
  // Bytes 50 to 53 are checked only for being non-zero.
  EXPECT_NE(get32(slot, 50), 0u);
  // Bytes 54 to 127, 74 of them, stay zero.
  EXPECT_EQ(Bytes(slot.begin() + 54, slot.end()), Bytes(74, 0));
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ending the kit releases the slot: its state becomes 0 and it holds no name.
  kit_.reset();  // the kit ends
  slot = slotOf(file_, 0);
  EXPECT_EQ(slot[5], 0) << "released";
  EXPECT_EQ(slot[6], 0);
}

TEST_F(ReservationInProcess, CallsWithBadArgumentsOrOutOfOrderAreRefused) {
  startKit();
  EXPECT_FALSE(bx_reserve_configure("/tmp/elsewhere")) << "only before start-up";
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);

  const std::string tooLong(32, 'n');
  // Refused names: null, empty, 32 characters (one over the 31-byte field), the control character
  // 0x1f, DEL 0x7f and a byte above 0x7f.
  const char *const badNames[] = {nullptr, "", tooLong.c_str(), "db\x1f", "db\x7f", "db\xe9"};
  for (const char *name : badNames) {
    SCOPED_TRACE(name ? name : "(null)");
    bx_control.bx_error = 0;
    EXPECT_FALSE(bx_reserve_request(name));
    EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  }

  bx_control.bx_error = 0;
  // Waiting or ending with no request outstanding is a parameter error.
  EXPECT_EQ(bx_reserve_wait(0), -1) << "nothing requested";
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_reserve_end());
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);

  bx_control.bx_error = 0;
  // A name of 31 '~' characters is accepted: that is the longest name, and '~' is just below the
  // refused 0x7f.
  ASSERT_TRUE(bx_reserve_request(std::string(31, '~').c_str()));
  // Only one request may be outstanding; a second is refused until bx_reserve_end.
  EXPECT_FALSE(bx_reserve_request("again"));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  bx_control.bx_error = 0;
  // A second argument of 1000 is refused, while 999 is accepted below.
  EXPECT_EQ(bx_reserve_wait_until(0, 1000), -1);
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  bx_control.bx_error = 0;
  // With no other slot attached, the turn is ours at once.
  EXPECT_EQ(bx_reserve_wait(0), 1) << "nobody else wants it";
  EXPECT_EQ(bx_reserve_wait_until(0, 999), 1) << "still our turn";
  EXPECT_TRUE(bx_reserve_end());
  EXPECT_EQ(bx_control.bx_error, 0) << "success leaves bx_error alone";
  EXPECT_FALSE(bx_reserve_end()) << "already ended";
}

TEST_F(ReservationInProcess, WithoutAFileTheCallsAreRefused) {
  // bx_reserve_configure is never called here, so the kit has no reservation file.
  kit_ = std::make_unique<qbtest::KitSession>();
  bx_control.bx_error = 0;
  EXPECT_FALSE(bx_reserve_request("dbfile"));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_PARAMETER);
  EXPECT_FALSE(fs::exists(file_));
}

struct TurnCase {
  const char *name;
  Slot before;  // slot 0, below ours
  Slot after;   // slot 2, above ours
  // The value bx_reserve_wait(0) must return: 1 when the turn is ours, 0 when it is not.
  int expected;
};

TEST_F(ReservationInProcess, TheTurnGoesByTicketThenBySlot) {
  // Slot 0 belongs to another process before we attach, slot 2 to one that
  // attaches after us; ours is slot 1.
  writeAt(file_, 0, header());
  writeSlot(file_, 0, Slot{.node = 5});
  // Locking slot 0 before startKit makes the kit skip that slot and attach at slot 1.
  SlotOwner below(file_, 0);
  ASSERT_TRUE(below.locked());
  startKit();
  ASSERT_EQ(dwBXReserveRecord, 1u);
  // Slot 2 is written and locked only after the kit has attached.
  writeSlot(file_, 2, Slot{.node = 6});
  SlotOwner above(file_, 2);
  ASSERT_TRUE(above.locked());

  const Slot idle{.node = 5};
  // Builds a slot for the given node with the given ticket; state defaults to 1 and name to
  // "dbfile".
  auto holding = [](uint16_t node, uint32_t ticket, uint8_t state = 1, std::string name = "dbfile") {
    return Slot{.node = node, .state = state, .name = std::move(name), .ticket_low = ticket};
  };
  // Our ticket is 11 in every case (the others hold 10 when we ask).
  const TurnCase cases[] = {
      {"smaller ticket below", holding(5, 10), idle, 0},
      {"equal ticket below", holding(5, 11), idle, 0},
      {"larger ticket below", holding(5, 12), idle, 1},
      {"smaller ticket above", idle, holding(6, 10), 0},
      {"equal ticket above", idle, holding(6, 11), 1},
      {"still choosing above", idle, holding(6, 0, 3), 0},
      {"same ticket, other name", holding(5, 10, 1, "other"), holding(6, 10, 1, "dbfile2"), 1},
  };
  // Across the cases: a smaller ticket wins wherever its slot is. On equal tickets the lower slot
  // wins, so slot 0 beats our slot 1 and we beat slot 2. A higher slot still choosing (state 3,
  // ticket 0) makes us wait. Slots holding other names do not compete.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Before each request both other slots hold ticket 10, so our ticket comes out one above: 11.
    // The case slots are written only after the request.
    writeSlot(file_, 0, holding(5, 10));
    writeSlot(file_, 2, holding(6, 10));
    ASSERT_TRUE(bx_reserve_request("dbfile"));
    EXPECT_EQ(dwBXReserveTicketLow, 11u);
    writeSlot(file_, 0, c.before);
    writeSlot(file_, 2, c.after);
    EXPECT_EQ(bx_reserve_wait(0), c.expected);
    EXPECT_TRUE(bx_reserve_end());
  }

  // A slot whose owner is gone does not count, whatever it says.
  writeSlot(file_, 0, holding(5, 10));
  writeSlot(file_, 2, idle);
  ASSERT_TRUE(bx_reserve_request("dbfile"));
  EXPECT_EQ(bx_reserve_wait(0), 0);
  below.release();
  // Once slot 0 is released, its stale claim is ignored and the turn comes within the 50 given.
  EXPECT_EQ(bx_reserve_wait(50), 1);
  EXPECT_TRUE(bx_reserve_end());
}

// The waiting thread lets go of the kit between its looks, so the door's
// other thread can use the kit meanwhile.
std::atomic<bool> gWaitIsLooking{false};
// Installed as the kernel hook, so its first call shows that the waiting thread has reached its
// loop.
void noteKernelPass() { gWaitIsLooking = true; }

TEST_F(ReservationInProcess, AWaitLetsTheOtherThreadUseTheKit) {
  writeAt(file_, 0, header());
  // Slot 0 holds ticket 1 for the same name and is locked, so our request gets ticket 2 and must
  // wait.
  writeSlot(file_, 0, Slot{.node = 5, .name = "dbfile", .ticket_low = 1});
  SlotOwner other(file_, 0);
  ASSERT_TRUE(other.locked());
  startKit();
  ASSERT_TRUE(bx_reserve_request("dbfile"));

  // The wait runs the kernel between its looks; once it has, it is waiting.
  gWaitIsLooking = false;
  bx_control.bx_kernel_hook = noteKernelPass;
  std::atomic<int> result{-2};
  // The wait runs with -1 and returns only after the other owner lets go. result starts at -2, so
  // any return value would show.
  std::thread waiter([&] { result = bx_reserve_wait(-1); });
  while (!gWaitIsLooking) std::this_thread::yield();
  // Output from the main thread while the wait runs; its 14 bytes must reach the caller's side
  // within ten seconds.
  bx_disp_str("while it waits");
  EXPECT_EQ(qbtest::AsString(qbtest::ReadExactly(kit_->callerFd(), 14, 10s)), "while it waits");
  EXPECT_EQ(result, -2) << "still waiting";
  other.release();
  waiter.join();
  EXPECT_EQ(result, 1);
  // Cleared after the join so the hook does not outlive the test.
  bx_control.bx_kernel_hook = nullptr;
}

TEST_F(ReservationInProcess, TicketsCarryIntoTheHighHalfAndOverflowDetaches) {
  writeAt(file_, 0, header());
  // The other slot holds the largest low half with a high half of 0, so our ticket is one above
  // it: low 0, high 1.
  writeSlot(file_, 0, Slot{.node = 5, .name = "dbfile", .ticket_low = 0xFFFFFFFF, .ticket_high = 0});
  SlotOwner other(file_, 0);
  ASSERT_TRUE(other.locked());
  startKit();
  // The log path is copied into the fixed-size field, cut short to leave room for the terminating
  // NUL.
  bx_control.bx_logfile_name[0] = '\0';
  strncat(bx_control.bx_logfile_name, (dir_.path() / "DOOR.LOG").c_str(), sizeof bx_control.bx_logfile_name - 1);

  ASSERT_TRUE(bx_reserve_request("dbfile"));
  Bytes ours = slotOf(file_, 1);
  EXPECT_EQ(get32(ours, 38), 0u);
  EXPECT_EQ(get32(ours, 42), 1u);
  // 0x00000000FFFFFFFF is below 0x0000000100000000.
  EXPECT_EQ(bx_reserve_wait(0), 0) << "the other's ticket is smaller";
  EXPECT_TRUE(bx_reserve_end());

  // Both halves at their maximum leave no larger ticket to take.
  writeSlot(file_, 0, Slot{.node = 5, .name = "dbfile", .ticket_low = 0xFFFFFFFF, .ticket_high = 0xFFFFFFFF});
  EXPECT_FALSE(bx_reserve_request("dbfile"));
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);
  // After the failure our slot holds no name, so it blocks no one.
  EXPECT_EQ(slotOf(file_, 1)[6], 0) << "our slot claims no name";
  bx_control.bx_error = 0;
  // Later requests fail as well, even for another name.
  EXPECT_FALSE(bx_reserve_request("other")) << "detached for the rest of the run";
  EXPECT_EQ(bx_control.bx_error, BX_ERR_FAILED);

  Bytes log = readFile(dir_.path() / "DOOR.LOG");
  EXPECT_NE(std::string(log.begin(), log.end()).find("  Reservation synchronization failed; detached.\n"),
            std::string::npos);
}

}  // namespace
