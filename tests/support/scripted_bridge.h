// A stand-in for the bridge, for door tests: a TCP server on 127.0.0.1 that
// records every packet a door sends and sends whatever the test says.
//
//   qbtest::ScriptedBridge bridge;
//   ... write bridge.port() into the door's kalo.cfg, start the door ...
//   ASSERT_TRUE(bridge.waitForClient(5s));
//   ASSERT_TRUE(bridge.waitForBody("IAMHERE", 5s));
//   bridge.send(qbtest::Packet("Ann", "BBS", "lobby", "", "", "lobby", "hi"));
#ifndef QBTEST_SCRIPTED_BRIDGE_H
#define QBTEST_SCRIPTED_BRIDGE_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace qbtest {

// One chat packet as it travels: seven fields, each ended by '~'.
struct PacketFields {
  std::string fromUser, fromSite, fromRoom, toUser, extension, toRoom, body;
};

// The wire form of a packet, with its line feed.
std::string Packet(const std::string &fromUser, const std::string &fromSite, const std::string &fromRoom,
                   const std::string &toUser, const std::string &extension, const std::string &toRoom,
                   const std::string &body);
// A notice from the server to everyone in a room (empty: all rooms).
std::string ServerNotice(const std::string &body, const std::string &toRoom = "", const std::string &toUser = "");
// Parses one line (without its line feed); false when it is not a packet.
bool ParsePacket(const std::string &line, PacketFields *out);

class ScriptedBridge {
 public:
  ScriptedBridge();
  ~ScriptedBridge();
  ScriptedBridge(const ScriptedBridge &) = delete;
  ScriptedBridge &operator=(const ScriptedBridge &) = delete;

  int port() const { return port_; }
  bool waitForClient(std::chrono::milliseconds timeout);
  // Sends raw bytes to the connected door.
  bool send(const std::string &bytes);
  // Closes the connection to the door (the door sees the bridge go away).
  void disconnect();
  // Stops listening, so a door that connects now is refused.
  void stopListening();

  // Everything the door has sent so far, one entry per line.
  std::vector<std::string> lines() const;
  std::vector<PacketFields> packets() const;
  // Waits until a packet with this body (exactly) has arrived.
  bool waitForBody(const std::string &body, std::chrono::milliseconds timeout);
  // Waits until at least `count` packets have arrived.
  bool waitForPacketCount(size_t count, std::chrono::milliseconds timeout);
  // Waits until a packet whose body contains `text` has arrived.
  bool waitForBodyContaining(const std::string &text, std::chrono::milliseconds timeout);
  // The door closed its end.
  bool waitForClose(std::chrono::milliseconds timeout);

 private:
  void run();

  UniqueFd listener_;
  UniqueFd client_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool connected_ = false;
  bool closed_ = false;
  bool stop_ = false;
  int wake_[2] = {-1, -1};
};

}  // namespace qbtest

#endif
