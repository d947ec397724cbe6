// The bridge's chat state: which doors are connected under which names, who
// is in which room, and what every packet a door sends turns into. It knows
// nothing about sockets: packets for a door go out through a Sink, and the
// event loop (server.cpp) feeds it one line at a time.
//
// Every packet the hub sends is built with createPacket and always ends in a
// line feed, so a door can cut the stream into packets at '\n'.
#ifndef QUIBBIT_BRIDGE_HUB_H
#define QUIBBIT_BRIDGE_HUB_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits.h"
#include "network.h"

namespace qbridge {

// Longest chat name a door can hold (the user record keeps 36 bytes).
inline constexpr std::size_t kNameMax = 35;
// Longest room name a door can hold (its room buffer keeps 30 bytes).
inline constexpr std::size_t kRoomMax = 29;
// Longest topic a door can hold (its topic buffer keeps 55 bytes).
inline constexpr std::size_t kTopicMax = 54;
// Longest site name a door sends.
inline constexpr std::size_t kSiteMax = 30;

// What the event loop does with the hub's output.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queue one complete packet (ending in '\n') for connection `id`.
  virtual void deliver(int id, std::string_view packet) = 0;
  // Send what is queued for `id`, then close the connection; `reason` is
  // for the log.
  virtual void closeWhenSent(int id, std::string_view reason) = 0;
};

// The four numbers of the statistics file and of the STATS notice.
struct NetworkStats {
  unsigned bbses = 0;
  unsigned rooms = 0;
  unsigned users = 0;
  unsigned activity = 0;  // 0 none .. 3 high
};

// How much one connection may send. A door sends a few packets a second at
// most, a paste or a long line cut in pieces a short burst more; beyond
// that a connection's packets are dropped (and it is told once), and one
// that goes on for `floodTimeout` is disconnected. The other doors of its
// room then get no more than the rate from it, so they never fall behind.
struct HubLimits {
  double packetRate = 20;   // packets a second; 0: no limit
  double packetBurst = 60;  // packets at once
  std::chrono::milliseconds floodTimeout{10000};
  // Log lines about one connection: a burst, then one a second; the rest
  // are counted and the count logged.
  double logBurst = 20;
  double logRate = 1;
};

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  Hub(Sink &sink, std::vector<std::string> motd);

  // New limits or message of the day (the configuration was read again).
  void setLimits(const HubLimits &limits) { limits_ = limits; }
  void setMotd(std::vector<std::string> motd) { motd_ = std::move(motd); }

  // A new connection; `address` is only for the log.
  void addPeer(int id, std::string address);
  // One line from connection `id`, without its line feed. Malformed,
  // unregistered and spoofed packets are dropped and logged here.
  void handleLine(int id, std::string_view line);
  // The connection sent more than a packet may hold before a line feed.
  void refuseOversized(int id, std::size_t bytes);
  // The connection is gone (closed, failed, or dropped by the event loop);
  // its room is told, the reason is logged.
  void removePeer(int id, std::string_view reason);

  // Periodic notices: the measured round trip to one door, and the network
  // statistics to every registered door.
  void sendLatency(int id, unsigned milliseconds);
  void sendStats(Clock::time_point now);
  // "The bridge is shutting down" to every registered door.
  void sendShutdownNotice();

  NetworkStats stats(Clock::time_point now) const;
  // The statistics line "bbses rooms users activity", each number at most
  // five characters.
  std::string statsLine(Clock::time_point now) const;

  std::vector<int> registeredPeers() const;
  std::string peerName(int id) const;

  // The link to the other bridges of the network; without one the hub
  // serves this machine's doors only. The rest is in hub_network.cpp.
  struct NetworkTimes {
    std::chrono::milliseconds heartbeat{5000};   // "alive" to the network
    std::chrono::milliseconds roster{30000};     // whole roster to the network
    std::chrono::milliseconds presence{120000};  // silent this long: a bridge's callers time out
    std::chrono::milliseconds renew{60000};      // names held are renewed
  };
  void setNetwork(NetworkLink *link, NetworkTimes times);
  void networkEvent(const NetworkEvent &event, Clock::time_point now);
  void networkUp(Clock::time_point now);
  void networkDown();
  void networkTick(Clock::time_point now);
  // The bridge is stopping: its callers leave the network at once.
  void networkGoodbye();

 private:
  struct Peer {
    int id = 0;
    std::string address;
    bool registered = false;
    bool loggedOff = false;
    std::string name;   // the name the bridge knows the caller by
    // The name the door asked for, while it has not yet taken `name`.
    std::optional<std::string> alias;
    std::string site;
    std::string room;  // key of the room (lower case), empty when in none
    bool away = false;
    std::string termSize;
    std::string bbsMeta;
    std::string userIp;
    // An announcement sent before the door's first room; posted once the
    // sender is in that room.
    std::string heldRoom, heldAnnouncement;
    // Flood control.
    TokenBucket packets;
    Clock::time_point floodSince{}, lastDropped{};
    std::uint64_t droppedPackets = 0;
    bool warned = false;
    bool closing = false;  // disconnected by the hub; waiting for its queue to go out
    // Log budget: lines held back since the last one written.
    TokenBucket logLines;
    std::uint64_t logSuppressed = 0;
  };
  struct Room {
    std::string name;  // as first created; doors are told this spelling
    std::string topic;
    std::vector<int> members;  // in order of joining
  };
  struct Fields {
    std::string_view fromUser, fromSite, fromRoom, toUser, extension, toRoom, body;
  };

  Peer *find(int id);
  const Peer *find(int id) const;
  Peer *findByName(std::string_view name);
  Room *roomOf(const Peer &p);
  bool nameTaken(std::string_view name, int except) const;
  std::string freeVariant(const std::string &base, Peer &self);

  void registerPeer(Peer &p, const Fields &f);
  void serverCommand(Peer &p, std::string_view body);
  void joinRoom(Peer &p, std::string_view requested);
  void leaveRoom(Peer &p, std::string_view why);
  void changeTopic(Peer &p, std::string_view value);
  void relayCtcp(Peer &p, const Fields &f);
  void relayAnnouncement(Peer &p, const Fields &f);
  void announce(Peer &p, Room &r, std::string_view body);
  void relayDirect(Peer &p, const Fields &f);
  void relayBroadcast(Peer &p, const Fields &f);
  void relayRoom(Peer &p, const Fields &f);

  void sendRoomState(Peer &p);
  void sendUserList(Peer &p);
  void notice(const Peer &p, std::string_view body);
  void roomNotice(const Room &r, std::string_view body);
  void send(int id, std::string_view fromUser, std::string_view fromSite, std::string_view fromRoom,
            std::string_view toUser, std::string_view toRoom, std::string_view body);
  void countActivity();

  bool admitPacket(Peer &p);
  void log(const std::string &message, const Peer *p) const;
  // A line caused by what a connection sent: limited per connection.
  void peerLog(Peer &p, const std::string &message);

  // hub_network.cpp: what the network adds to the hub's own work.
  bool networkOn() const;
  bool claimOnNetwork(Peer &p, const std::string &name);
  void networkGreet(Peer &p);
  void networkPublish(std::string event);
  void networkJoined(Peer &p, Room &r);
  void networkQuit(Peer &p, std::string_view room, std::string_view why);
  void adoptNetworkRoom(Room &r, const std::string &key);
  bool networkRelayTo(Peer &p, const Fields &f, bool ctcp);
  std::vector<const RemoteCaller *> remoteIn(const std::string &roomKey) const;
  void publishRoster();
  void reRegister(Peer &p);
  // `early`: the event came ahead of the stream; a failed check is then
  // not logged, since the stream's copy is checked again.
  bool verifiedSender(const std::string &bridge, std::string_view name, bool live, bool early = false);
  void remoteLeaves(const std::string &key, std::string_view why);
  void remoteMoves(RemoteCaller &c, std::string_view room, bool tell);
  // False, having changed nothing, when an early roster names a caller who
  // cannot be checked yet.
  bool applyRoster(const std::string &bridge, std::string_view text, bool early);
  void refreshUserLists(const std::string &roomKey);
  Room *localRoom(std::string_view room);

  Sink &sink_;
  std::vector<std::string> motd_;
  HubLimits limits_;
  std::map<int, Peer> peers_;
  std::map<std::string, Room> rooms_;  // by lower-case name

  // Relayed chat packets per second over the last minute, for the
  // activity level.
  std::array<std::uint32_t, 60> activity_{};
  std::int64_t activitySecond_ = 0;
  Clock::time_point started_ = Clock::now();

  NetworkLink *net_ = nullptr;
  NetworkTimes netTimes_;
  RemoteState remote_;
  // Ids of events that came ahead of the stream but could not be used yet
  // (the name store, whose copies may lag a moment behind the publisher,
  // did not show their sender yet), with when: the stream's copy is used
  // in their place.
  std::map<std::string, Clock::time_point> waitingForStream_;
  bool toldDown_ = false;
  Clock::time_point nextHeartbeat_{}, nextRoster_{}, nextRenew_{};
};

}  // namespace qbridge

#endif
