// What the hub needs of the link that joins this bridge to the other
// bridges of the chat network, and what the hub remembers about the callers
// of those other bridges. Nothing here touches a socket: the link to NATS
// (nats_link.cpp) implements NetworkLink, and the event loop hands the hub
// what the link received.
//
// Every bridge publishes its events on a subject of its own; all events of
// all bridges land, in one order, in one stream that every bridge reads.
// The other bridges also get each event as it is published, which is
// quicker; the stream brings whatever that way missed.
// An event is one line of '~'-separated fields, its kind first:
//
//   J~name~site~room                 joined the room
//   P~name~room~why                  left the room, still online
//   Q~name~room~why                  left the network
//   L~name~site~room~body            a line said in the room
//   A~name~site~room~body            a join or exit announcement (NOTME)
//   D~name~site~fromRoom~to~body     a direct message
//   B~name~site~fromRoom~body        a broadcast to every room
//   C~name~site~to~body              a CTCP query or answer (to empty: all)
//   T~name~room~topic                a new topic
//   W                                a bridge (re)started: send your rosters
//   H                                heartbeat: the bridge is alive
//   G                                the bridge is stopping: its callers left
//   R, then lines u~name~site~room~away and t~room~topic
//                                    the bridge's whole roster
//
// No field can hold '~' or a line feed: the hub cleans names, sites and
// rooms, and a door's packet cannot carry either inside a field.
#ifndef QUIBBIT_BRIDGE_NETWORK_H
#define QUIBBIT_BRIDGE_NETWORK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbridge {

class NetworkLink {
 public:
  virtual ~NetworkLink() = default;

  // The network can be used: events published now reach the other bridges.
  // False while the link is down (the bridge then serves its own doors).
  virtual bool online() const = 0;
  // The stream is being read live right now. False while the link switches
  // nodes or reads again after a gap: other bridges' silence then says
  // nothing about them.
  virtual bool hearing() const = 0;
  // This bridge's network-wide name.
  virtual const std::string &bridgeName() const = 0;

  // Publishes one event of this bridge. Never blocks for long: while the
  // link switches to another node the event waits and goes out after.
  virtual void publish(std::string event) = 0;

  enum class Claim { kClaimed, kTaken, kUnavailable };
  // Takes `name` for a caller of this bridge if no other bridge holds it
  // (a name this bridge held before a restart is taken back). `site` is
  // stored with it.
  virtual Claim claimName(std::string_view name, std::string_view site) = 0;
  // Renews a name this bridge holds, so that it does not expire.
  virtual void renewName(std::string_view name, std::string_view site) = 0;
  // Gives a name back.
  virtual void releaseName(std::string_view name) = 0;
  // The bridge that holds `name`, empty when none; nullopt when the store
  // cannot be asked now.
  virtual std::optional<std::string> nameOwner(std::string_view name) = 0;
};

// One event as the link hands it over: its place in the stream, the bridge
// whose subject it came on, and its text. `live` is false for events read
// only to learn the rooms' recent lines when the bridge starts.
struct NetworkEvent {
  std::uint64_t sequence = 0;
  std::string bridge;
  std::string text;
  bool live = true;
  // The event's id (empty when it has none).
  std::string id;
  // Read as it was published, ahead of the stream (sequence 0); the
  // stream's copy comes later, marked `again`.
  bool early = false;
  // The stream's copy of an event already handed over early: used only if
  // the early copy could not be.
  bool again = false;
};

// Splits an event into its fields at '~' (lines are split by the caller).
std::vector<std::string_view> eventFields(std::string_view text);
// Joins fields with '~'.
std::string eventOf(std::initializer_list<std::string_view> fields);

// The KV key under which a chat name is held: names differ only in case
// are the same name, and keys allow only a few characters.
std::string nameKey(std::string_view name);

// What this bridge knows of the rest of the network.
struct RemoteCaller {
  std::string name;
  std::string site;
  std::string bridge;
  std::string room;  // as the room's bridge spells it; empty when in none
  bool away = false;
};

struct HistoryLine {
  std::string user, site, room, body;
};

// Lines of a room kept for callers who join it.
inline constexpr std::size_t kHistoryLines = 20;

struct RemoteState {
  using Clock = std::chrono::steady_clock;

  std::map<std::string, RemoteCaller> callers;         // by lower-case name
  std::map<std::string, Clock::time_point> bridges;    // last heard from
  std::map<std::string, std::string> topics;           // by lower-case room
  std::map<std::string, std::deque<HistoryLine>> history;  // by lower-case room

  std::vector<std::string> callersOf(std::string_view bridge) const;
  const RemoteCaller *find(std::string_view name) const;
  void remember(const HistoryLine &line);
};

}  // namespace qbridge

#endif
