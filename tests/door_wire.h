// A test bench for the door's bridge traffic: the kit runs for a caller on
// a loopback pair, the door's bridge socket is one end of a socket pair and
// the test plays the bridge on the other end.  The test thread can also
// play the input loop by taking lines from the mailbox.
#ifndef QBTEST_DOOR_WIRE_H
#define QBTEST_DOOR_WIRE_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "door.h"
#include "kit_session.h"
#include "net.h"
#include "temp_dir.h"

namespace qbtest {

struct ShownLine {
  std::string text;
  bool isMention = false;
};

// One packet line as the bridge sends it.
inline std::string Packet(const std::string &fromUser, const std::string &fromSite, const std::string &fromRoom,
                          const std::string &toUser, const std::string &extension, const std::string &toRoom,
                          const std::string &body) {
  return fromUser + "~" + fromSite + "~" + fromRoom + "~" + toUser + "~" + extension + "~" + toRoom + "~" + body +
         "~\n";
}

// Replaces the twit list the receive thread checks with `names` (taken
// over, as split() made them) and frees the old one.
inline void ReplaceTwits(char **names, int count) {
  char **old;
  int oldCount;
  {
    std::lock_guard<std::mutex> lock(gChattersLock);
    old = gTwits;
    oldCount = gTwitCount;
    gTwits = names;
    gTwitCount = count;
  }
  freeSplitResult(old, oldCount);
}

// The same from one name a line (nullptr: no twits).
inline void SetTwits(const char *namesByLine) {
  char **names = nullptr;
  int count = namesByLine ? split(namesByLine, '\n', &names) : 0;
  ReplaceTwits(names, count);
}

// The in-memory caller "joe" whose default room is "lobby", with the name
// prefix `prefixChar` and suffix `suffix`; the rest of the record is empty.
inline void ResetTestChatter(char prefixChar, const char *suffix) {
  memset(&user, 0, sizeof user);
  safe_strcpy_s(user.chatterName, sizeof user.chatterName, "joe");
  user.prefixFg = 8;
  user.prefixBg = 16;
  user.prefixChar = prefixChar;
  user.nameFg = 7;
  user.nameBg = 16;
  user.textColor = 7;
  safe_strcpy_s(user.suffix, sizeof user.suffix, suffix);
  safe_strcpy_s(user.defaultRoom, sizeof user.defaultRoom, "lobby");
}

// Makes one end of a socket pair the door's bridge socket (kaloSock); the
// test plays the bridge on the other.
inline ::testing::AssertionResult ConnectDoorToTestBridge(UniqueFd *doorEnd, UniqueFd *bridge) {
  FdPair pair;
  std::string why;
  if (!MakeSocketPair(&pair, 0, &why)) return ::testing::AssertionFailure() << why;
  *doorEnd = std::move(pair.a);
  *bridge = std::move(pair.b);
  kaloSock = doorEnd->get();
  return ::testing::AssertionSuccess();
}

class DoorWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    cwd_.emplace(dir_.path());
    ASSERT_TRUE(cwd_->ok());

    KitOptions options;
    options.screen_width = 80;
    options.screen_length = 24;
    kit_.emplace(options);
    safe_strcpy_s(bx_control.user_handle, sizeof bx_control.user_handle, "JoeH");

    ResetTestChatter('*', "|05-x");
    safe_strcpy_s(gFromSite, sizeof gFromSite, "Test_BBS");
    {
      std::lock_guard<std::mutex> lock(gStateLock);
      safe_strcpy_s(gRoom, sizeof gRoom, "lobby");
      gTopic[0] = '\0';
      gLatency[0] = '\0';
      gLastDirectMsgFrom[0] = '\0';
      gDisplayChatterName[0] = '\0';
    }
    mq.text[0] = '\0';
    mq.isMention = false;
    mq.full = false;
    gMentionCount = 0;
    for (auto *flag : {&gRoomTopicChanged, &gLatencyChanged, &gUserCountChanged, &gMentionCountChanged,
                       &gServerStatsChanged})
      *flag = false;
    gBBSes = gRooms = gUsers = gActivity = 0;
    SetTwits(nullptr);

    ASSERT_TRUE(ConnectDoorToTestBridge(&doorEnd_, &bridge_));
    gIsChatPaused = false;
    gIsInChat = true;
  }

  void TearDown() override {
    stopReceiver();
    kaloSock = -1;
    doorEnd_.reset();
    bridge_.reset();
    SetTwits(nullptr);
    {
      std::lock_guard<std::mutex> lock(gChattersLock);
      freeSplitResult(gChattersInRoom, gChatterCount);
      gChattersInRoom = nullptr;
      gChatterCount = 0;
    }
    kit_.reset();
    cwd_.reset();
  }

  void startReceiver() {
    finished_ = false;
    receiver_ = std::thread([this] {
      handleIncomingMessages(nullptr);
      finished_ = true;
    });
  }

  // Ends chat the way the chat loop does: clear the flag, shut the socket
  // down so a pending receive returns, and join the thread.
  void stopReceiver() {
    gIsInChat = false;
    if (doorEnd_) shutdown(doorEnd_.get(), SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
  }

  bool receiverJoinedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The thread ends by itself; the test only waits for it.
    while (std::chrono::steady_clock::now() < deadline) {
      if (finished_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return finished_;
  }

  void send(const std::string &bytes) { ASSERT_TRUE(WriteAll(bridge_.get(), bytes)); }

  // Plays the input loop: the next line posted to the mailbox.
  std::optional<ShownLine> take(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char text[512];
    bool isMention = false;
    for (;;) {
      if (takeQueuedMessage(text, sizeof text, &isMention)) return ShownLine{text, isMention};
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Every line posted until the line `last` (included).
  std::vector<ShownLine> takeThrough(const std::string &last) {
    std::vector<ShownLine> lines;
    while (auto line = take()) {
      lines.push_back(*line);
      if (line->text == last) return lines;
    }
    ADD_FAILURE() << "the line \"" << last << "\" never came";
    return lines;
  }

  // What the door has sent to the bridge, one packet per line.
  std::vector<std::string> sentPackets(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
    std::string text = AsString(ReadUntilQuiet(bridge_.get(), quiet, std::chrono::seconds(5)));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start + 1));
      start = end + 1;
    }
    return lines;
  }

  // The next packet the door sends, or "" when none comes in time.
  std::string nextPacket(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Bytes byte = ReadExactly(bridge_.get(), 1, std::chrono::milliseconds(50));
      if (byte.empty()) continue;
      line.push_back(static_cast<char>(byte[0]));
      if (byte[0] == '\n') return line;
    }
    return "";
  }

  // The bodies of what the door has sent.
  std::vector<std::string> sentBodies() {
    std::vector<std::string> bodies;
    for (const std::string &packet : sentPackets()) {
      char **fields = nullptr;
      int count = split(packet.c_str(), '~', &fields);
      bodies.push_back(count >= 7 ? fields[6] : "<malformed: " + packet + ">");
      freeSplitResult(fields, count);
    }
    return bodies;
  }

  // The activity log's messages, without the time stamp.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in("quibbit.log");
    std::string line;
    while (std::getline(in, line)) {
      std::size_t close = line.find("] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
  }

  std::string received() { return kit_->received(); }

  UniqueFd bridge_;
  UniqueFd doorEnd_;
  std::thread receiver_;
  std::atomic<bool> finished_{false};

 private:
  TempDir dir_{"qbwire."};
  std::optional<ScopedCwd> cwd_;
  std::optional<KitSession> kit_;
};

}  // namespace qbtest

#endif
