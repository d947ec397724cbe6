// Slash commands typed in chat: what each one sends to the bridge and what
// it shows.  The commands run in-process with the kit drawing to a loopback
// caller and the door's bridge socket being one end of a socket pair; the
// password commands are also typed into the real door under a
// pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "door.h"
#include "door_fixture.h"
#include "door_wire.h"
#include "kit_session.h"
#include "net.h"
#include "pty_process.h"
#include "scripted_bridge.h"
#include "temp_dir.h"
#include "vterm_screen.h"

using namespace std::chrono_literals;
using qbtest::PacketFields;
using qbtest::ReadFile;
using qbtest::WriteFile;

namespace {

// A caller "joe" in the room "lobby", with the door's bridge socket on a
// socket pair and the scrollback of a running chat.
class Commands : public ::testing::Test {
 protected:
  // The order matters. First a temporary working directory, so the relative paths below land in
  // it. Then the kit, the chatter and user globals, the room, empty twit list, queue and mention
  // count, the socket pair, the chat flags and the scrollback buffers.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Relative paths such as userdata/, screens/, themes/ and quibbit.log resolve inside the
    // temporary directory while cwd_ is set.
    cwd_.emplace(dir_.path());
    ASSERT_TRUE(cwd_->ok());
    // The twit and user data files named below live here.
    mkdir("userdata", 0700);

    qbtest::KitOptions options;
    options.screen_width = 80;
    options.screen_length = 24;
    kit_.emplace(options);
    safe_strcpy_s(bx_control.user_handle, sizeof bx_control.user_handle, "Joe Caller");

    qbtest::ResetTestChatter('<', "|08>");
    safe_strcpy_s(user.exitMessage, sizeof user.exitMessage, "|07- |12joe |04has left chat.");
    safe_strcpy_s(user.themeFile, sizeof user.themeFile, "default.ans");
    safe_strcpy_s(gFromSite, sizeof gFromSite, "Test_BBS");
    safe_strcpy_s(gTwitFile, sizeof gTwitFile, "userdata/joe.twit");
    safe_strcpy_s(gUserDataFile, sizeof gUserDataFile, "userdata/joe.dat");
    {
      // gRoom and gLastDirectMsgFrom are read under gStateLock. The empty last sender makes "/r
      // thanks" in the table send nothing.
      std::lock_guard<std::mutex> lock(gStateLock);
      safe_strcpy_s(gRoom, sizeof gRoom, "lobby");
      gLastDirectMsgFrom[0] = '\0';
    }
    // The display name is built from the chatter and user values set above, so it must come after
    // them.
    buildDisplayName();
    // A null list of zero entries empties the twit list.
    qbtest::ReplaceTwits(nullptr, 0);
    // The message queue is emptied so that takeQueuedMessage sees only lines from this test.
    mq.text[0] = '\0';
    mq.full = false;
    gMentionCount = 0;

    // doorEnd_ is the door's side of the socket pair. bridge_ is the side the tests read the
    // door's packets from.
    ASSERT_TRUE(qbtest::ConnectDoorToTestBridge(&doorEnd_, &bridge_));
    gIsInChat = true;
    gIsChatPaused = false;
    {
      std::lock_guard<std::mutex> lock(gScrollLock);
      // Both buffers are heap strings that TearDown frees. Each starts with a header line.
      gScrollBack = strdup("|15 * * * TOP OF SCROLLBACK * * *|07\n");
      gMentions = strdup("|15 * * * MENTIONS * * *|07\n");
    }
    // seen_ skips the header, so the first shown() reports only lines the test caused.
    seen_ = scrollback().size();
    // Discards what the kit drew so far, so screen() starts from the fixture's state.
    kit_->received();
  }

  void TearDown() override {
    // kaloSock is cleared so that nothing uses the descriptor held by doorEnd_ after this test.
    kaloSock = -1;
    gIsInChat = false;
    gIsChatPaused = false;
    {
      std::lock_guard<std::mutex> lock(gScrollLock);
      free(gScrollBack);
      free(gMentions);
      gScrollBack = gMentions = nullptr;
    }
    qbtest::ReplaceTwits(nullptr, 0);
    kit_.reset();
    // cwd_ is reset here, and dir_ is declared before cwd_, so the old working directory is back
    // before the temporary directory is destroyed.
    cwd_.reset();
  }

  std::string scrollback() {
    std::lock_guard<std::mutex> lock(gScrollLock);
    return gScrollBack ? gScrollBack : "";
  }

  // The chat lines shown since the last call, without their time stamps.
  std::vector<std::string> shown() {
    std::string all = scrollback();
    // seen_ is a byte offset into the scrollback. Only the text after it is new, and it then moves
    // to the end.
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    std::vector<std::string> lines;
    std::istringstream in(fresh);
    for (std::string line; std::getline(in, line);) {
      // "|08hh:mm|07 " + text + ESC "[0m"
      if (line.size() >= 12 && line.compare(0, 3, "|08") == 0 && line.compare(8, 4, "|07 ") == 0)
        line.erase(0, 12);
      // The 4-byte ESC "[0m" reset at the end is cut too.
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0) line.erase(line.size() - 4);
      lines.push_back(line);
    }
    return lines;
  }

  // The packets the door has sent since the last call.
  std::vector<PacketFields> sent() {
    // Reads until the door has been silent for 50 ms, giving up after 5 s. Each packet is one
    // line. A line that does not parse fails the test but is still returned.
    std::string text = qbtest::AsString(qbtest::ReadUntilQuiet(bridge_.get(), 50ms, 5s));
    std::vector<PacketFields> packets;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      PacketFields fields;
      EXPECT_TRUE(qbtest::ParsePacket(line, &fields)) << "not a packet: " << line;
      packets.push_back(fields);
    }
    return packets;
  }

  std::vector<std::string> sentBodies() {
    std::vector<std::string> bodies;
    for (const PacketFields &p : sent()) bodies.push_back(p.body);
    return bodies;
  }

  // What the caller's terminal shows now.
  qbtest::VTermScreen &screen() {
    // New kit output is fed on each call, so the returned screen is current.
    screen_.feed(kit_->received());
    return screen_;
  }

  std::string room() {
    // The buffer has gRoom's size, which holds any room currentRoom can copy out.
    char text[sizeof gRoom];
    currentRoom(text, sizeof text);
    return text;
  }

  std::optional<qbtest::KitSession> kit_;
  qbtest::UniqueFd doorEnd_;
  qbtest::UniqueFd bridge_;
  qbtest::VTermScreen screen_{24, 80, qbtest::VTermScreen::Encoding::Cp437};
  std::size_t seen_ = 0;

 private:
  qbtest::TempDir dir_{"qbcmd"};
  std::optional<qbtest::ScopedCwd> cwd_;
};

// ---- what each command sends --------------------------------------------------

struct Expected {
  // The fields each expected packet is checked on. fromUser, fromSite and extension are the same
  // for every case.
  std::string toUser, fromRoom, toRoom, body;
};

struct CommandCase {
  const char *word;
  const char *arguments;
  std::vector<Expected> packets;
  std::vector<std::string> shown;  // chat lines the command shows
  // The room the caller is in after the command has run.
  const char *roomAfter;
};

// The prefix of a direct message as the addressee receives it, with the sender "joe".
const std::string kDirect = "|15* |08(|15joe|08/|14DirectMsg|08) |07";
// Every CTCP packet goes from and to this room, whoever it is aimed at.
const std::string kCtcpRoom = "ctcp_echo_channel";

class CommandTable : public Commands, public ::testing::WithParamInterface<CommandCase> {};

// The command word is given without its slash. The packet count is checked first so the loop's
// indexing stays in range.
TEST_P(CommandTable, SendsAndShows) {
  const CommandCase &c = GetParam();
  processUserCommand(c.word, c.arguments);
  std::vector<PacketFields> packets = sent();
  ASSERT_EQ(packets.size(), c.packets.size()) << "/" << c.word << " " << c.arguments;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(packets[i].fromUser, "joe");
    EXPECT_EQ(packets[i].fromSite, "Test_BBS");
    EXPECT_EQ(packets[i].toUser, c.packets[i].toUser);
    EXPECT_EQ(packets[i].fromRoom, c.packets[i].fromRoom);
    EXPECT_EQ(packets[i].extension, "");
    EXPECT_EQ(packets[i].toRoom, c.packets[i].toRoom);
    EXPECT_EQ(packets[i].body, c.packets[i].body);
  }
  EXPECT_EQ(shown(), c.shown);
  EXPECT_EQ(room(), c.roomAfter);
}

// Room names are cleaned: "#Games Room" becomes Games_Room and "|09red #room" becomes red_room,
// while "" and "#|12" leave nothing and are refused. A join sends NEWROOM:old:new and then
// USERLIST from the new room. Command words match in any case. /msg needs a nick and text and
// sends nothing on " bob hi". Unknown words go to SERVER upper-cased with their arguments, "kick:"
// with no space, and an empty word as " join x".
const CommandCase kCommandCases[] = {
    {"join", "#Games Room",
     {{"SERVER", "lobby", "", "NEWROOM:lobby:Games_Room"}, {"SERVER", "Games_Room", "", "USERLIST"}},
     {},
     "Games_Room"},
    {"JOIN", "den", {{"SERVER", "lobby", "", "NEWROOM:lobby:den"}, {"SERVER", "den", "", "USERLIST"}}, {}, "den"},
    {"j", "|09red #room", {{"SERVER", "lobby", "", "NEWROOM:lobby:red_room"}, {"SERVER", "red_room", "", "USERLIST"}},
     {}, "red_room"},
    {"join", "", {}, {"|15* |14No room specified|07."}, "lobby"},
    {"join", "#|12", {}, {"|15* |14No room specified|07."}, "lobby"},
    {"?", "", {{"SERVER", "lobby", "", "help"}}, {}, "lobby"},
    {"rooms", "", {{"SERVER", "lobby", "", "list"}}, {}, "lobby"},
    {"topic", "|14Welcome |15all", {{"SERVER", "lobby", "", "NEWTOPIC:lobby:Welcome all"}}, {}, "lobby"},
    {"me", "waves", {{"", "lobby", "lobby", "|15* |13joe waves"}}, {}, "lobby"},
    {"msg", "bob", {}, {}, "lobby"},
    {"msg", " bob hi", {}, {}, "lobby"},
    {"msg", "bob hi there", {{"bob", "lobby", "", kDirect + "hi there"}},
     {"|15* |08(|14DirectMsg|08->|15bob|08) |07hi there"}, "lobby"},
    {"T", "ann yo", {{"ann", "lobby", "", kDirect + "yo"}}, {"|15* |08(|14DirectMsg|08->|15ann|08) |07yo"}, "lobby"},
    {"r", "thanks", {}, {}, "lobby"},
    {"b", "hello everyone", {{"", "lobby", "", "|15* |08(|15joe|08/|14Broadcast|08) |07hello everyone"}}, {}, "lobby"},
    {"ctcp", "* VERSION", {{"", kCtcpRoom, kCtcpRoom, "[CTCP] joe * VERSION"}}, {}, "lobby"},
    {"ctcp", "#lobby TIME", {{"", kCtcpRoom, kCtcpRoom, "[CTCP] joe #lobby TIME"}}, {}, "lobby"},
    {"ctcp", "bob VERSION", {{"bob", kCtcpRoom, kCtcpRoom, "[CTCP] joe bob VERSION"}}, {}, "lobby"},
    {"ctcp", "bob", {}, {}, "lobby"},
    {"whoon", "", {{"SERVER", "lobby", "", "WHOON"}, {"SERVER", "lobby", "", "USERLIST"}}, {}, "lobby"},
    {"Users", "", {{"SERVER", "lobby", "", "USERS"}, {"SERVER", "lobby", "", "USERLIST"}}, {}, "lobby"},
    {"chatters", "", {{"SERVER", "lobby", "", "CHATTERS"}, {"SERVER", "lobby", "", "USERLIST"}}, {}, "lobby"},
    {"quote", "NEWROOM:a:b as typed", {{"SERVER", "lobby", "", "NEWROOM:a:b as typed"}}, {}, "lobby"},
    {"identify", "s3cret", {{"SERVER", "lobby", "", "IDENTIFY s3cret"}}, {}, "lobby"},
    {"frob", "x y", {{"SERVER", "lobby", "", "FROB x y"}}, {}, "lobby"},
    {"kick:", "bob", {{"SERVER", "lobby", "", "KICK:bob"}}, {}, "lobby"},
    {"", "join x", {{"SERVER", "lobby", "", " join x"}}, {}, "lobby"},
    {"redraw", "", {}, {"|15* |14Status bar redrawn"}, "lobby"},
    {"help", "", {}, {"|15* |14Help topic not found", "|08__"}, "lobby"},
};

// Runs every row of kCommandCases as its own test, each with a fresh fixture.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandTable, ::testing::ValuesIn(kCommandCases));

TEST_F(Commands, QuitSaysGoodbyeLogsOffAndEndsChat) {
  // Quitting sends the exit message to NOTME, then LOGOFF to SERVER, and clears gIsInChat so the
  // chat loop ends.
  processUserCommand("Q", "");
  std::vector<PacketFields> packets = sent();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].toUser, "NOTME");
  EXPECT_EQ(packets[0].toRoom, "");
  EXPECT_EQ(packets[0].body, "|07- |12joe |04has left chat.");
  EXPECT_EQ(packets[1].toUser, "SERVER");
  EXPECT_EQ(packets[1].body, "LOGOFF");
  EXPECT_FALSE(gIsInChat);
}

TEST_F(Commands, ReplyGoesToTheLastDirectMessageSender) {
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    // With a last sender set, /r addresses that sender just as /msg would, and shows the same
    // sent-line form.
    safe_strcpy_s(gLastDirectMsgFrom, sizeof gLastDirectMsgFrom, "Ann");
  }
  processUserCommand("r", "sure thing");
  std::vector<PacketFields> packets = sent();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].toUser, "Ann");
  EXPECT_EQ(packets[0].toRoom, "");
  EXPECT_EQ(packets[0].body, kDirect + "sure thing");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |08(|14DirectMsg|08->|15Ann|08) |07sure thing"});
}

// The room name is sent whole even when it is long: a cut name would set
// the topic of another room, or of none.
TEST_F(Commands, TopicNamesALongRoomWhole) {
  const std::string longRoom = "a_room_of_twenty_nine_letters";
  // The length is checked so the name stays 29 letters should the literal change.
  ASSERT_EQ(longRoom.size(), 29u);
  {
    std::lock_guard<std::mutex> lock(gStateLock);
    safe_strcpy_s(gRoom, sizeof gRoom, longRoom.c_str());
  }
  processUserCommand("topic", "all welcome");
  EXPECT_EQ(sentBodies(), std::vector<std::string>{"NEWTOPIC:" + longRoom + ":all welcome"});
}

TEST_F(Commands, SoundTogglesAndSays) {
  // The setting starts off, so the first toggle turns it on and the second off. Neither sends
  // anything.
  processUserCommand("sound", "");
  EXPECT_EQ(user.chatSounds, 1);
  processUserCommand("SOUND", "");
  EXPECT_EQ(user.chatSounds, 0);
  EXPECT_EQ(shown(), (std::vector<std::string>{"|15* |14Chat sounds |15ON|14.", "|15* |14Chat sounds |15OFF|14."}));
  EXPECT_TRUE(sent().empty());
}

// ---- passwords ----------------------------------------------------------------

struct SecretCase {
  const char *word;
  const char *arguments;
  const char *body;
  const char *secret;
};

// secret is the part of each body that may reach the server and nowhere else.
const SecretCase kSecretCases[] = {
    {"identify", "s3cretA", "IDENTIFY s3cretA", "s3cretA"},
    {"roompass", "lobby s3cretB", "ROOMPASS lobby s3cretB", "s3cretB"},
    {"update", "password s3cretC", "UPDATE password s3cretC", "s3cretC"},
    {"roomconfig", "password s3cretD", "ROOMCONFIG password s3cretD", "s3cretD"},
    {"register", "s3cretE joe@example.org", "REGISTER s3cretE joe@example.org", "s3cretE"},
};

TEST_F(Commands, PasswordCommandsReachOnlyTheServer) {
  for (const SecretCase &c : kSecretCases) {
    SCOPED_TRACE(c.word);
    processUserCommand(c.word, c.arguments);
    EXPECT_EQ(sentBodies(), std::vector<std::string>{c.body});
  }
  // With the bridge gone every send fails and is logged: the log names the
  // failure, never the command.
  bridge_.reset();
  for (const SecretCase &c : kSecretCases) processUserCommand(c.word, c.arguments);
  const std::string log = ReadFile("quibbit.log");
  EXPECT_NE(log.find("sendCmdPacket failed"), std::string::npos) << log;
  const std::string shownText = scrollback();
  for (const SecretCase &c : kSecretCases) {
    EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    EXPECT_EQ(shownText.find(c.secret), std::string::npos) << shownText;
  }
}

// ---- help, themes, clearing ---------------------------------------------------------

TEST_F(Commands, HelpShowsTheLocalFileAndTopics) {
  mkdir("screens", 0755);
  // A topic is looked up as screens/help<topic>.txt, and help.txt is the main page. "../x" becomes
  // help.._x.txt, so x.txt outside screens/ is not read.
  WriteFile("screens/help.txt", "|15Quibbit help\nline two\n");
  WriteFile("screens/helprooms.txt", "all about rooms\n");
  WriteFile("screens/help.._x.txt", "inside screens\n");
  WriteFile("x.txt", "outside screens\n");

  processUserCommand("help", "");
  // Every help view ends with the "|08__" line.
  EXPECT_EQ(shown(), (std::vector<std::string>{"|15Quibbit help", "line two", "|08__"}));
  processUserCommand("HELP", "rooms");
  EXPECT_EQ(shown(), (std::vector<std::string>{"all about rooms", "|08__"}));
  processUserCommand("help", "nosuchtopic");
  EXPECT_EQ(shown(), (std::vector<std::string>{"|15* |14Help topic not found", "|08__"}));
  processUserCommand("help", "../x");
  EXPECT_EQ(shown(), (std::vector<std::string>{"inside screens", "|08__"}));
  EXPECT_TRUE(sent().empty()) << "/help is answered here; /? asks the server";
}

TEST_F(Commands, ThemeWithAFileLoadsItAndWithoutKeepsTheColours) {
  mkdir("themes", 0755);
  // The first two lines are the status-bar templates. The rest are colour settings by key.
  WriteFile("themes/dark.ans", "DARK ROW ONE\nDARK ROW TWO\nTopicFg1 bright red\n");

  processUserCommand("theme", "dark");
  EXPECT_STREQ(user.themeFile, "dark.ans");
  EXPECT_STREQ(gTopicFg1, "bright red");
  EXPECT_STREQ(gStatusThemeLine1, "DARK ROW ONE");
  // The topic is drawn over the first row from column 6 on.
  EXPECT_TRUE(screen().row_text(21).starts_with("DARK ")) << screen().dump();
  EXPECT_TRUE(screen().row_text(22).starts_with("DARK ROW TWO")) << screen().dump();

  // The missing theme's name is stored, but the loaded colours and templates stay as they were.
  processUserCommand("theme", "nosuch");
  EXPECT_STREQ(user.themeFile, "nosuch.ans");
  EXPECT_STREQ(gTopicFg1, "bright red");
  EXPECT_STREQ(gStatusThemeLine1, "DARK ROW ONE");

  // Path characters are made harmless: the theme is always under themes/.
  processUserCommand("theme", "../evil");
  // '/' becomes '_', and ".ans" is added to the name.
  EXPECT_STREQ(user.themeFile, ".._evil.ans");
}

TEST_F(Commands, ThemeWithoutANameListsThemesSorted) {
  mkdir("themes", 0755);
  // Only .ans files are listed. The names are shown lower-case without the extension and sorted,
  // so Zeta comes last as zeta.
  for (const char *name : {"themes/Zeta.ans", "themes/alpha.ans", "themes/dark.ans"}) WriteFile(name, "x\ny\n");
  WriteFile("themes/notes.txt", "not a theme\n");
  processUserCommand("theme", "");
  EXPECT_EQ(shown(), (std::vector<std::string>{"|15* Pick a theme with |09/theme |10name", "|08* - |07alpha",
                                               "|08* - |07dark", "|08* - |07zeta", "|08__"}));
}

TEST_F(Commands, ClsLeavesABlankChatAreaAndTheNoticeInTheScrollback) {
  for (const char *line : {"first line", "second line", "third line"}) displayMessage(line, false);
  ASSERT_TRUE(screen().contains("third line")) << screen().dump();
  // Moves seen_ past these lines, so the next shown() holds only what /cls adds.
  shown();

  processUserCommand("cls", "");
  qbtest::VTermScreen &s = screen();
  // Every one of the 21 chat rows (0 to 20) is blank, and chat is not left paused.
  for (int row = 0; row < 21; ++row) EXPECT_EQ(s.row_text(row), "") << "row " << row + 1 << "\n" << s.dump();
  EXPECT_FALSE(gIsChatPaused);

  std::vector<std::string> lines = shown();
  // 22 lines: the cleared notice and then one " " line for each of the 21 chat rows.
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_NE(lines[0].find("* * * CHAT AREA CLEARED * * *"), std::string::npos) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], " ");
}

TEST_F(Commands, MentionsViewerClearsTheCount) {
  gMentionCount = 3;
  // The key is queued on the caller's side in advance, so the mentions viewer, which waits for a
  // key, returns within the call.
  ASSERT_TRUE(qbtest::WriteAll(kit_->callerFd(), "\r"));
  processUserCommand("mentions", "");
  EXPECT_EQ(gMentionCount, 0);
  EXPECT_FALSE(gIsChatPaused);
}

// ---- the twit list --------------------------------------------------------------

// Posts a room line from `from` as the bridge would and says whether it
// reached the input loop.
bool lineFromReaches(const std::string &from) {
  // The line goes through the same path as a bridge packet. It reaches the input loop only if it
  // was queued for display.
  processPacket(qbtest::Packet(from, "HisBBS", "lobby", "", "", "lobby", "|07hello from " + from).c_str());
  char text[512];
  bool mention = false;
  return takeQueuedMessage(text, sizeof text, &mention);
}

TEST_F(Commands, TwitSubCommands) {
  // Without a twit list, a line from bob gets through, which makes the later misses meaningful.
  ASSERT_TRUE(lineFromReaches("bob"));

  processUserCommand("twit", "add bob");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14bob |07added to twit list."});
  EXPECT_FALSE(lineFromReaches("bob"));
  // Matching ignores case, so "BOB" is blocked too while ann still gets through.
  EXPECT_FALSE(lineFromReaches("BOB"));
  EXPECT_TRUE(lineFromReaches("ann"));

  processUserCommand("twit", "add BOB");
  // The duplicate is found regardless of case, and the reply echoes the name as typed.
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14BOB |07already in twit list."});

  processUserCommand("twit", "add JOE");  // the caller's own name
  processUserCommand("twit", "add");      // no name
  processUserCommand("twit", "del");
  processUserCommand("twit", "frob bob");
  // These four show nothing and change nothing, so the file still holds the one name.
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(ReadFile("userdata/joe.twit"), "bob\n");

  processUserCommand("twit", "list");
  EXPECT_EQ(shown(), (std::vector<std::string>{"|09___ |15Twit List|09___", "bob", "|08__"}));

  // Removal also ignores case, and bob's lines pass again.
  processUserCommand("twit", "del Bob");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |14Bob |07removed from twit list."});
  EXPECT_TRUE(lineFromReaches("bob"));

  processUserCommand("twit", "add carl");
  shown();
  processUserCommand("twit", "clear");
  EXPECT_EQ(shown(), std::vector<std::string>{"|15* |07Twit list cleared|08."});
  // Clearing deletes the file, and carl, just added, passes again.
  EXPECT_FALSE(std::filesystem::exists("userdata/joe.twit"));
  EXPECT_TRUE(lineFromReaches("carl"));

  processUserCommand("twit", "list");
  // The empty list's frame holds the not-found line.
  EXPECT_EQ(shown(), (std::vector<std::string>{"|09___ |15Twit List|09___", "|15* |14Help topic not found", "|08__"}));
  EXPECT_TRUE(sent().empty());
}

// ---- the content shipped with the door ----------------------------------------------

const std::filesystem::path kSourceDir = std::filesystem::path(__FILE__).parent_path().parent_path();

// The built-in look, as the program starts with it (constant-initialised,
// so it is in place before any test runs).
const std::string kBuiltInRow1 = gStatusThemeLine1;
// Rows are copied during static initialisation, before any test can load a theme.
const std::string kBuiltInRow2 = gStatusThemeLine2;

// Visible characters of a template: ANSI sequences (ESC '[' ... letter) take
// no column.
std::string visible(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // The for loop's ++i then steps past the final letter. So "\x1b[1;31mAB" gives "AB".
      i += 2;
      while (i < text.size() && !isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> fileLines(const std::filesystem::path &path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path.string()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(Commands, ShippedDefaultThemeIsTheBuiltInLook) {
  // Copies the shipped themes directory into the working directory, where /theme looks.
  std::filesystem::copy(kSourceDir / "themes", "themes");
  // Another look first, so loading the default has something to undo.
  processUserCommand("theme", "ember");
  // This precondition ensures that loading "default" really changes the rows back.
  ASSERT_NE(std::string(gStatusThemeLine1), kBuiltInRow1);
  processUserCommand("theme", "default");
  EXPECT_EQ(std::string(gStatusThemeLine1), kBuiltInRow1);
  EXPECT_EQ(std::string(gStatusThemeLine2), kBuiltInRow2);
  for (const char *colour : {gTopicFg1, gUserCountFg, gLatencyFg, gMentionsFg, gBufferFg1})
    EXPECT_STREQ(colour, "bright white");
  for (const char *colour : {gTopicFg2, gBufferFg2}) EXPECT_STREQ(colour, "white");
  EXPECT_STREQ(gTopicFg3, "bright black");
  for (const char *colour : {gTopicBg1, gTopicBg2, gTopicBg3, gUserCountBg, gLatencyBg, gMentionsBg, gBufferBg1,
                             gBufferBg2})
    EXPECT_STREQ(colour, "black");
}

// Fields are drawn over the templates at fixed columns: every theme keeps
// its frame where the fields expect it, and names only colours the kit
// knows.
TEST(ShippedContent, EveryThemeKeepsTheFieldsInPlace) {
  // The 16 colour keys a theme may set. Each must appear in every theme.
  const std::set<std::string> keys = {"TopicFg1",    "TopicBg1",    "TopicFg2",  "TopicBg2",  "TopicFg3",
                                      "TopicBg3",    "UserCountFg", "UserCountBg", "LatencyFg", "LatencyBg",
                                      "MentionsFg",  "MentionsBg",  "BufferFg1", "BufferBg1", "BufferFg2",
                                      "BufferBg2"};
  // Colour words the kit knows. A setting may combine several, as in "bright white".
  const std::set<std::string> words = {"black", "blue", "green",  "cyan", "red",    "magenta",
                                       "yellow", "white", "brown", "grey", "bright", "flashing"};
  int themes = 0;
  for (const auto &entry : std::filesystem::directory_iterator(kSourceDir / "themes")) {
    SCOPED_TRACE(entry.path().filename().string());
    ++themes;
    std::vector<std::string> lines = fileLines(entry.path());
    ASSERT_GE(lines.size(), 2u);
    const std::string row1 = visible(lines[0]), row2 = visible(lines[1]);
    // Each template row is 79 visible characters. Row 1 keeps '[' at column 3, 65 blank topic
    // columns from 4 to 68 and "/help ]" at 69 to 75. Row 2 keeps each field's bracket frame at
    // the columns below.
    ASSERT_EQ(row1.size(), 79u);
    ASSERT_EQ(row2.size(), 79u);
    EXPECT_EQ(row1[3], '[');
    EXPECT_EQ(row1.substr(4, 65), std::string(65, ' '));
    EXPECT_EQ(row1.substr(69, 7), "/help ]");
    EXPECT_EQ(row2.substr(3, 14), "[ users:     ]");
    EXPECT_EQ(row2.substr(19, 17), "[ latency:      ]");
    EXPECT_EQ(row2.substr(39, 17), "[ mentions:     ]");
    EXPECT_EQ(row2.substr(57, 19), "[ buffer:         ]");
    std::set<std::string> seen;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      // Blank lines and lines starting with ';' are not settings.
      if (lines[i].empty() || lines[i][0] == ';') continue;
      std::istringstream in(lines[i]);
      std::string key, word;
      in >> key;
      EXPECT_TRUE(keys.count(key)) << lines[i];
      seen.insert(key);
      while (in >> word) EXPECT_TRUE(words.count(word)) << lines[i];
    }
    EXPECT_EQ(seen, keys);
  }
  // Guards against a test that passes by finding no themes.
  EXPECT_GE(themes, 3);
}

TEST(ShippedContent, IntroLeavesTheMenuAreaFree) {
  // As the main menu shows it on a 24-row screen: each line after a
  // carriage return, and a line feed at the end.
  qbtest::VTermScreen screen(24, 80, qbtest::VTermScreen::Encoding::Cp437);
  const std::vector<std::string> lines = fileLines(kSourceDir / "screens" / "intro.ans");
  ASSERT_FALSE(lines.empty());
  // Each line is fed after a carriage return and the whole ends with a line feed, as the menu
  // prints it. The added blank row shows whether the screen scrolled.
  for (const std::string &line : lines) screen.feed("\r" + line + "\n");
  screen.feed("\r\n");
  // If row 0 still shows the first line, the intro did not scroll.
  EXPECT_EQ(screen.row_text(0), qbtest::cp437_to_utf8(visible(lines[0]))) << "the first row scrolled away\n"
                                                                          << screen.dump();
  // Rows 2 to 21, columns 24 to 79 (56 wide), must stay blank for the menu.
  for (int row = 2; row <= 21; ++row) EXPECT_EQ(screen.text_at(row, 24, 56), std::string(56, ' ')) << screen.dump();
}

TEST_F(Commands, EveryHelpTopicExistsAndFitsTheChatArea) {
  std::filesystem::copy(kSourceDir / "screens", "screens");
  std::vector<std::string> help = fileLines("screens/help.txt");
  ASSERT_FALSE(help.empty());
  // The last line names the topics.
  std::istringstream in(help.back());
  // "" is the main page, and the pipe codes are stripped from each named topic. 7 entries means at
  // least six topics.
  std::vector<std::string> topics = {""};
  for (std::string word; in >> word;) {
    char plain[64];
    safe_strcpy_s(plain, sizeof plain, word.c_str());
    stripPipeCodes(plain);
    topics.push_back(plain);
  }
  ASSERT_GE(topics.size(), 7u);
  for (const std::string &topic : topics) {
    SCOPED_TRACE(topic);
    processUserCommand("help", topic.c_str());
    std::vector<std::string> lines = shown();
    ASSERT_GE(lines.size(), 3u);
    // A found topic shows its text and closes with the "|08__" line.
    EXPECT_EQ(lines.front().find("Help topic not found"), std::string::npos);
    EXPECT_EQ(lines.back(), "|08__");
    // Lines the chat area would wrap lose their layout.
    for (const std::string &line : lines) EXPECT_LT(strLenWithoutPipecodes(line.c_str()), 73) << line;
  }
}

// ---- through the door ---------------------------------------------------------------

// The password commands typed into the real door: the server gets them, the
// caller's screen, the scrollback and the activity log never show them.
TEST(CommandsInTheDoor, PasswordsStayOutOfScreenScrollbackAndLog) {
  // Builds its own directory, bridge and door, since it needs the real program and not the
  // in-process kit.
  qbtest::TempDir tmp("qbcmdpty");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path();
  qbtest::ScriptedBridge bridge;
  ASSERT_TRUE(qbtest::WriteDoorConfig(dir, bridge.port(), "Test BBS"));
  ASSERT_TRUE(qbtest::WriteReturningUser(dir, "Sysop"));

  qbtest::PtyProcess door;
  ASSERT_TRUE(door.start(qbtest::DoorPtyOptions(QB_DOOR_PROGRAM, dir, {"-L"}))) << door.error();
  qbtest::VTermScreen screen(24, 80, qbtest::VTermScreen::Encoding::Cp437);
  auto waitFor = [&](const std::string &text) { return qbtest::WaitForScreen(door, screen, text, 5s); };
  ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
  ASSERT_TRUE(door.write("c"));
  ASSERT_TRUE(bridge.waitForBodyContaining("NEWROOM::", 5s));

  for (const SecretCase &secret : kSecretCases) {
    ASSERT_TRUE(door.write(std::string("/") + secret.word + " " + secret.arguments + "\r"));
    // Each command must reach the bridge as typed before the next one is sent.
    ASSERT_TRUE(bridge.waitForBody(secret.body, 5s)) << secret.body;
  }
  // The scrollback viewer shows everything recorded in this chat.
  ASSERT_TRUE(door.write("\x1b[5~"));
  ASSERT_TRUE(waitFor("TOP OF SCROLLBACK")) << screen.dump();
  const std::string viewer = screen.dump();
  // "\r" closes the viewer, and then /quit leaves chat.
  ASSERT_TRUE(door.write("\r/quit\r"));
  ASSERT_TRUE(bridge.waitForBody("LOGOFF", 5s));
  ASSERT_TRUE(waitFor("Make a selection")) << screen.dump();
  ASSERT_TRUE(door.write("q"));
  ASSERT_TRUE(door.wait_exit(5s));

  const std::string log = tmp.read("quibbit.log");
  for (const SecretCase &secret : kSecretCases) {
    // door.output() is everything the door wrote to the terminal, including what has since
    // scrolled away.
    EXPECT_EQ(door.output().find(secret.secret), std::string::npos) << secret.secret << " reached the screen";
    EXPECT_EQ(viewer.find(secret.secret), std::string::npos) << viewer;
    EXPECT_EQ(log.find(secret.secret), std::string::npos) << log;
  }
}

}  // namespace
