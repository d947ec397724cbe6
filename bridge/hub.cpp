// The bridge's chat state and packet routing; see hub.h.
//
// Doors trust a packet from "SERVER" completely: a notice such as USERROOM,
// USERNICK or TERMINATE is acted on whoever it names. So the hub never lets
// a door send as "SERVER" (the name is reserved), sends a door's own notices
// only down that door's connection, and starts every notice it builds with a
// keyword of its own (NOTIFY, BANNER, ...), so that a chat name or a topic
// placed in a notice can never turn it into another keyword.
//
// What a door sends is never logged, only what happened to it: commands that
// carry passwords pass through here like any other server command.
#include "hub.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common.h"
#include "func.h"
#include "text.h"
#include "log.h"

namespace qbridge {

namespace {

constexpr std::string_view kServer = "SERVER";
constexpr std::string_view kNotMe = "NOTME";
// Names a door reads as something other than a caller: the server's
// notices, the door's own stand-in, announcements.
constexpr std::string_view kReservedNames[] = {kServer, "CLIENT", kNotMe};
constexpr std::string_view kCtcpRoom = "ctcp_echo_channel";
// Shown as the site of the bridge's own notices.
constexpr std::string_view kServerSite = "quibbit-bridge";

// A server command's keyword (up to the first ':' or blank, upper-cased)
// and its value (after that separator).
std::pair<std::string, std::string_view> splitCommand(std::string_view body) {
  const std::size_t sep = body.find_first_of(": ");
  std::string keyword(body.substr(0, sep));
  for (char &c : keyword) c = upperAscii(c);
  std::string_view value = sep == std::string_view::npos ? std::string_view{} : body.substr(sep + 1);
  return {std::move(keyword), value};
}

// Chat names travel in comma-separated user lists and are addressed up to a
// blank, so they keep to the printable characters without ',' and blanks.
std::string cleanName(std::string_view requested) {
  std::string name(cut(requested, kNameMax));
  for (char &c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < '!' || u > '}' || c == ',') c = '_';
  }
  if (name.empty()) name = "guest";
  return name;
}

std::string cleanSite(std::string_view site) {
  std::string s(cut(site, kSiteMax));
  for (char &c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u > '}') c = '_';
  }
  return s;
}

// Text a door chose, made safe to put in the log: control characters would
// let it move the cursor of whoever reads the log on a terminal.
std::string printable(std::string_view text, std::size_t max) {
  std::string s(cut(text, max));
  for (char &c : s) {
    if (static_cast<unsigned char>(c) < ' ' || c == 127) c = '?';
  }
  return s;
}

bool reservedName(std::string_view name) {
  return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                     [&](std::string_view r) { return equalsIgnoreCase(name, r); });
}

// Why a room name cannot be used, or null. Doors read "ROOMTOPIC:room:topic"
// up to the second ':', so a room name holds none; a room with the CTCP
// channel's name would make every line said in it look like a CTCP packet.
const char *roomProblem(std::string_view room) {
  if (room.empty()) return "no room name given";
  for (char c : room) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u > '}') return "the name holds a character rooms cannot have";
    if (c == ':') return "room names cannot hold ':'";
  }
  if (equalsIgnoreCase(room, kCtcpRoom)) return "that name is reserved";
  return nullptr;
}

std::string describe(int id, const std::string &address) {
  return "connection " + std::to_string(id) + (address.empty() ? std::string() : " (" + address + ")");
}

}  // namespace

Hub::Hub(Sink &sink, std::vector<std::string> motd) : sink_(sink), motd_(std::move(motd)) {}

// ---------------------------------------------------------------------------
// Lookup.
// ---------------------------------------------------------------------------

Hub::Peer *Hub::find(int id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

const Hub::Peer *Hub::find(int id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

Hub::Peer *Hub::findByName(std::string_view name) {
  for (auto &[id, p] : peers_) {
    if (p.registered && equalsIgnoreCase(p.name, name)) return &p;
  }
  return nullptr;
}

Hub::Room *Hub::roomOf(const Peer &p) {
  if (p.room.empty()) return nullptr;
  auto it = rooms_.find(p.room);
  return it == rooms_.end() ? nullptr : &it->second;
}

bool Hub::nameTaken(std::string_view name, int except) const {
  if (reservedName(name) || remote_.find(name) != nullptr) return true;
  for (const auto &[id, p] : peers_) {
    if (id != except && p.registered && equalsIgnoreCase(p.name, name)) return true;
  }
  return false;
}

std::string Hub::freeVariant(const std::string &base, Peer &self) {
  // A name is free when no caller here or elsewhere on the network uses it,
  // and (on the network) the shared name store gives it to this bridge.
  if (!nameTaken(base, self.id) && claimOnNetwork(self, base)) return base;
  for (unsigned n = 2;; ++n) {
    const std::string suffix = std::to_string(n);
    std::string candidate = base.substr(0, kNameMax - suffix.size()) + suffix;
    if (!nameTaken(candidate, self.id) && claimOnNetwork(self, candidate)) return candidate;
  }
}

std::vector<int> Hub::registeredPeers() const {
  std::vector<int> ids;
  for (const auto &[id, p] : peers_) {
    if (p.registered) ids.push_back(id);
  }
  return ids;
}

std::string Hub::peerName(int id) const {
  const Peer *p = find(id);
  return p != nullptr && p->registered ? p->name : std::string();
}

// ---------------------------------------------------------------------------
// Output.
// ---------------------------------------------------------------------------

void Hub::log(const std::string &message, const Peer *p) const {
  logWrite(LogLevel::info, message, p != nullptr && p->registered ? std::string_view(p->name) : std::string_view());
}

void Hub::peerLog(Peer &p, const std::string &message) {
  if (!p.logLines.take(Clock::now(), limits_.logRate, limits_.logBurst)) {
    ++p.logSuppressed;
    return;
  }
  if (p.logSuppressed > 0) {
    log(std::to_string(p.logSuppressed) + " more lines about " + describe(p.id, p.address) + " were left out", &p);
    p.logSuppressed = 0;
  }
  log(message, &p);
}

// The flood check, before anything else is done with a packet.
bool Hub::admitPacket(Peer &p) {
  const Clock::time_point now = Clock::now();
  if (p.packets.take(now, limits_.packetRate, limits_.packetBurst)) return true;
  // Drops more than a second apart are separate bursts, not one flood.
  if (p.droppedPackets == 0 || now - p.lastDropped > std::chrono::seconds(1)) {
    p.floodSince = now;
    if (!p.warned) {
      p.warned = true;
      peerLog(p, describe(p.id, p.address) + " sends more than " + std::to_string(static_cast<long>(limits_.packetRate)) +
                     " packets a second; dropping the excess");
      notice(p, "NOTIFY:You are sending too fast; some of your lines were dropped. Slow down or you will be "
                "disconnected.");
    }
  }
  p.lastDropped = now;
  ++p.droppedPackets;
  if (now - p.floodSince >= limits_.floodTimeout) {
    log("disconnected " + describe(p.id, p.address) + " for flooding: " + std::to_string(p.droppedPackets) +
            " packets dropped",
        &p);
    notice(p, "TERMINATE:Disconnected for flooding.");
    if (p.registered) {
      networkQuit(p, roomOf(p) != nullptr ? roomOf(p)->name : std::string(), "flooding");
      leaveRoom(p, "flooding");
    }
    p.registered = false;
    p.closing = true;
    sink_.closeWhenSent(p.id, "disconnected for flooding");
  }
  return false;
}

void Hub::send(int id, std::string_view fromUser, std::string_view fromSite, std::string_view fromRoom,
               std::string_view toUser, std::string_view toRoom, std::string_view body) {
  const std::string fu(fromUser), fs(fromSite), fr(fromRoom), tu(toUser), tr(toRoom);
  // createPacket cuts an overlong packet without its line feed, which would
  // glue it to the next one; so the body is shortened to fit instead. The
  // other fields are all bounded far below the packet size.
  const std::size_t head = fu.size() + fs.size() + fr.size() + tu.size() + tr.size() + 6;
  const std::size_t room = QB_PACKET_MAX > head + 2 ? QB_PACKET_MAX - head - 2 : 0;
  const std::string b(cut(body, room));
  char *packet = createPacket(fu.c_str(), fs.c_str(), fr.c_str(), tu.c_str(), "", tr.c_str(), b.c_str());
  if (packet == nullptr) return;
  sink_.deliver(id, packet);
  std::free(packet);
}

void Hub::notice(const Peer &p, std::string_view body) { send(p.id, kServer, kServerSite, "", p.name, "", body); }

void Hub::roomNotice(const Room &r, std::string_view body) {
  // Copied first: delivering can never change membership (the event loop
  // drops connections only between lines), but the copy keeps that local.
  const std::vector<int> members = r.members;
  const std::string name = r.name;
  for (int id : members) send(id, kServer, kServerSite, name, "", name, body);
}

void Hub::sendUserList(Peer &p) {
  Room *r = roomOf(p);
  if (r == nullptr) return;
  // One packet holds the whole list; names that do not fit are left out
  // rather than cut in the middle.
  std::string body = "USERLIST:";
  const std::size_t limit = QB_PACKET_MAX - 2 * kNameMax - kRoomMax - kSiteMax - 10;
  bool first = true;
  std::vector<std::string_view> names;
  for (int id : r->members) {
    if (const Peer *m = find(id)) names.push_back(m->name);
  }
  for (const RemoteCaller *c : remoteIn(p.room)) names.push_back(c->name);
  for (std::string_view n : names) {
    if (body.size() + n.size() + 1 > limit) break;
    if (!first) body += ',';
    body += n;
    first = false;
  }
  send(p.id, kServer, kServerSite, r->name, p.name, "", body);
}

void Hub::sendRoomState(Peer &p) {
  Room *r = roomOf(p);
  if (r == nullptr) return;
  send(p.id, kServer, kServerSite, r->name, p.name, "", "USERROOM:" + r->name);
  send(p.id, kServer, kServerSite, r->name, p.name, "", "ROOMTOPIC:" + r->name + ":" + r->topic);
  sendUserList(p);
}

void Hub::countActivity() {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  if (second != activitySecond_) {
    // Clear the buckets of the seconds that passed without traffic.
    const std::int64_t gap = std::min<std::int64_t>(second - activitySecond_, 60);
    for (std::int64_t s = 1; s <= gap; ++s) activity_[static_cast<std::size_t>((activitySecond_ + s) % 60)] = 0;
    activitySecond_ = second;
  }
  ++activity_[static_cast<std::size_t>(second % 60)];
}

// ---------------------------------------------------------------------------
// Connections.
// ---------------------------------------------------------------------------

void Hub::addPeer(int id, std::string address) {
  Peer p;
  p.id = id;
  p.address = std::move(address);
  log(describe(id, p.address) + " accepted", nullptr);
  peers_.emplace(id, std::move(p));
}

void Hub::refuseOversized(int id, std::size_t bytes) {
  Peer *p = find(id);
  if (p == nullptr || p->closing || !admitPacket(*p)) return;
  peerLog(*p, "dropped a packet from " + describe(id, p->address) + ": " + std::to_string(bytes) +
                  " bytes or more, over the limit of " + std::to_string(QB_PACKET_MAX));
}

void Hub::removePeer(int id, std::string_view reason) {
  Peer *p = find(id);
  if (p == nullptr) return;
  if (p->registered) {
    networkQuit(*p, roomOf(*p) != nullptr ? roomOf(*p)->name : std::string(), "connection lost");
    leaveRoom(*p, "connection lost");
  }
  std::string extra;
  if (p->droppedPackets > 0) extra += "; " + std::to_string(p->droppedPackets) + " packets dropped for flooding";
  if (p->logSuppressed > 0) extra += "; " + std::to_string(p->logSuppressed) + " more log lines left out";
  log(describe(id, p->address) + " closed: " + std::string(reason) + extra, p);
  peers_.erase(id);
}

void Hub::handleLine(int id, std::string_view line) {
  Peer *p = find(id);
  if (p == nullptr || p->loggedOff || p->closing) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !admitPacket(*p)) return;
  if (line.size() + 1 > QB_PACKET_MAX) {
    refuseOversized(id, line.size() + 1);
    return;
  }
  if (line.find('\0') != std::string_view::npos) {
    peerLog(*p, "dropped a packet from " + describe(id, p->address) + ": it holds a NUL byte");
    return;
  }

  const std::string text(line);
  char **parts = nullptr;
  const int count = split(text.c_str(), '~', &parts);
  if (count < 7) {
    freeSplitResult(parts, count);
    peerLog(*p, "dropped a packet from " + describe(id, p->address) + ": " + std::to_string(count) +
                    " fields, fewer than seven");
    return;
  }
  // A body with '~' in it gives more fields; like the doors, only the first
  // seven count.
  const Fields f{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};

  if (!p->registered) {
    if (f.toUser == kServer && splitCommand(f.body).first == "IAMHERE") {
      registerPeer(*p, f);
    } else {
      peerLog(*p, "dropped a packet from " + describe(id, p->address) + ": sent before IAMHERE");
    }
  } else if (f.fromUser != p->name && (!p->alias || f.fromUser != *p->alias)) {
    peerLog(*p, "dropped a packet from " + describe(id, p->address) + ": it claims to be from '" +
                    printable(f.fromUser, kNameMax) + "'");
  } else if (f.toUser == kServer) {
    serverCommand(*p, f.body);
  } else if (f.fromRoom == kCtcpRoom && f.toRoom == kCtcpRoom) {
    relayCtcp(*p, f);
  } else if (f.toUser == kNotMe) {
    relayAnnouncement(*p, f);
  } else if (!f.toUser.empty()) {
    relayDirect(*p, f);
  } else if (f.toRoom.empty()) {
    relayBroadcast(*p, f);
  } else {
    relayRoom(*p, f);
  }
  freeSplitResult(parts, count);
}

void Hub::registerPeer(Peer &p, const Fields &f) {
  const std::string requested(f.fromUser);
  p.site = cleanSite(f.fromSite);
  const std::string name = freeVariant(cleanName(f.fromUser), p);
  p.registered = true;
  p.name = name;
  if (name != requested) p.alias = requested;
  log(describe(p.id, p.address) + " registered as " + name + " from " + (p.site.empty() ? "?" : p.site), &p);
  if (p.alias) {
    // The door keeps sending under the name it asked for until it has read
    // this; those packets are still its own (see the alias check).
    log("the name '" + printable(requested, kNameMax) + "' is in use or not allowed; told " +
            describe(p.id, p.address) + " to use " + name,
        &p);
    send(p.id, kServer, kServerSite, "", std::string(cut(f.fromUser, kNameMax)), "", "USERNICK:" + name);
  }
  networkGreet(p);
}

// ---------------------------------------------------------------------------
// Server commands.
// ---------------------------------------------------------------------------

void Hub::serverCommand(Peer &p, std::string_view body) {
  const auto [keyword, value] = splitCommand(body);
  if (keyword.empty()) return;

  if (keyword == "IAMHERE") {
    if (equalsIgnoreCase(value, "AWAY")) p.away = true;
    if (equalsIgnoreCase(value, "ACTIVE")) p.away = false;
  } else if (keyword == "MOTD") {
    for (const std::string &line : motd_) notice(p, "BANNER:" + line);
  } else if (keyword == "HELP") {
    static constexpr const char *kHelp[] = {
        "Commands of this chat server:",
        "/rooms - the rooms and who is in them",
        "/join room - go to another room (it is made when it does not exist)",
        "/topic text - set the topic of your room",
        "/users - who is in your room",
        "/whoon or /chatters - who is online, in every room",
        "/motd - the message of the day",
    };
    for (const char *line : kHelp) notice(p, std::string("NOTIFY:") + line);
  } else if (keyword == "LIST") {
    // Every room of the network: this bridge's, then those only other
    // bridges' callers are in.
    std::map<std::string, std::pair<std::string, std::size_t>> remoteOnly;
    for (const auto &[key, c] : remote_.callers) {
      if (c.room.empty()) continue;
      const std::string k = lower(c.room);
      if (rooms_.count(k) == 0) {
        auto &e = remoteOnly[k];
        e.first = c.room;
        ++e.second;
      }
    }
    notice(p, "NOTIFY:Rooms: " + std::to_string(rooms_.size() + remoteOnly.size()));
    for (const auto &[key, r] : rooms_) {
      const std::size_t n = r.members.size() + remoteIn(key).size();
      notice(p, "NOTIFY:" + r.name + " - " + std::to_string(n) + (n == 1 ? " user - " : " users - ") + r.topic);
    }
    for (const auto &[key, e] : remoteOnly) {
      auto t = remote_.topics.find(key);
      notice(p, "NOTIFY:" + e.first + " - " + std::to_string(e.second) + (e.second == 1 ? " user - " : " users - ") +
                    (t != remote_.topics.end() ? t->second : std::string("No topic set")));
    }
  } else if (keyword == "USERLIST") {
    sendUserList(p);
  } else if (keyword == "USERS") {
    Room *r = roomOf(p);
    if (r == nullptr) {
      notice(p, "NOTIFY:You are not in a room.");
      return;
    }
    const std::vector<const RemoteCaller *> remote = remoteIn(p.room);
    notice(p, "NOTIFY:In " + r->name + ": " + std::to_string(r->members.size() + remote.size()));
    for (int id : r->members) {
      const Peer *m = find(id);
      if (m != nullptr) notice(p, "NOTIFY:" + m->name + " (" + m->site + ")" + (m->away ? " away" : ""));
    }
    for (const RemoteCaller *c : remote) notice(p, "NOTIFY:" + c->name + " (" + c->site + ")" + (c->away ? " away" : ""));
  } else if (keyword == "WHOON" || keyword == "CHATTERS") {
    const std::vector<int> ids = registeredPeers();
    notice(p, "NOTIFY:Online: " + std::to_string(ids.size() + remote_.callers.size()));
    for (int id : ids) {
      const Peer *m = find(id);
      const Room *r = m->room.empty() ? nullptr : &rooms_.at(m->room);
      notice(p, "NOTIFY:" + m->name + " (" + m->site + ") in " + (r != nullptr ? r->name : std::string("no room")) +
                    (m->away ? " away" : ""));
    }
    for (const auto &[key, c] : remote_.callers) {
      notice(p, "NOTIFY:" + c.name + " (" + c.site + ") in " + (c.room.empty() ? std::string("no room") : c.room) +
                    (c.away ? " away" : ""));
    }
  } else if (keyword == "NEWROOM") {
    // "NEWROOM:old:new": the bridge knows the old room itself, so only the
    // text after the old room's ':' counts.
    const std::size_t colon = value.find(':');
    joinRoom(p, colon == std::string_view::npos ? value : value.substr(colon + 1));
  } else if (keyword == "NEWTOPIC") {
    changeTopic(p, value);
  } else if (keyword == "TERMSIZE") {
    p.termSize = cut(value, 11);
  } else if (keyword == "BBSMETA") {
    p.bbsMeta = cut(value, 200);
  } else if (keyword == "USERIP") {
    p.userIp = cut(value, 45);
  } else if (keyword == "NICKCHANGED") {
    if (value == p.name) p.alias.reset();
  } else if (keyword == "LOGOFF") {
    networkQuit(p, roomOf(p) != nullptr ? roomOf(p)->name : std::string(), "logged off");
    leaveRoom(p, "logged off");
    log(describe(p.id, p.address) + " logged off", &p);
    // The name is free again at once; the connection closes once what is
    // queued for it has gone out.
    p.registered = false;
    p.loggedOff = true;
    sink_.closeWhenSent(p.id, "logged off");
  } else {
    // Only the keyword comes back: the rest may be a password typed after
    // a command this server does not have.
    notice(p, "NOTIFY:Unknown command: " + std::string(cut(keyword, 20)));
  }
}

void Hub::leaveRoom(Peer &p, std::string_view why) {
  Room *r = roomOf(p);
  p.room.clear();
  if (r == nullptr) return;
  r->members.erase(std::remove(r->members.begin(), r->members.end(), p.id), r->members.end());
  if (r->members.empty()) {
    rooms_.erase(lower(r->name));
    return;
  }
  roomNotice(*r, "NOTIFY:" + p.name + " is Leaving " + r->name + (why.empty() ? "" : " (" + std::string(why) + ")"));
}

void Hub::joinRoom(Peer &p, std::string_view requested) {
  const std::string_view name = cut(requested, kRoomMax);
  if (const char *problem = roomProblem(name)) {
    notice(p, "NOTIFY:Cannot join " + std::string(name) + ": " + problem + ".");
    // The door has already switched to the room it asked for; put it back.
    sendRoomState(p);
    return;
  }
  const std::string key = lower(name);
  if (p.room == key) {
    sendRoomState(p);
    return;
  }
  const std::string from = roomOf(p) != nullptr ? roomOf(p)->name : std::string();
  leaveRoom(p, "");
  auto [it, created] = rooms_.try_emplace(key);
  Room &r = it->second;
  if (created) {
    r.name = name;
    r.topic = "No topic set";
    adoptNetworkRoom(r, key);
  }
  r.members.push_back(p.id);
  p.room = key;
  log(p.name + " joined " + r.name + (from.empty() ? "" : " from " + from), &p);
  sendRoomState(p);
  networkJoined(p, r);
  roomNotice(r, "NOTIFY:" + p.name + " (" + p.site + ") is Joining " + r.name);
  if (!p.heldAnnouncement.empty() && p.heldRoom == key) announce(p, r, p.heldAnnouncement);
  p.heldAnnouncement.clear();
  p.heldRoom.clear();
}

void Hub::changeTopic(Peer &p, std::string_view value) {
  const std::size_t colon = value.find(':');
  const std::string_view room = value.substr(0, colon);
  Room *r = roomOf(p);
  if (r == nullptr || !equalsIgnoreCase(room, r->name)) {
    notice(p, "NOTIFY:You are not in " + std::string(cut(room, kRoomMax)) + ".");
    return;
  }
  const std::string_view topic = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  if (topic.empty()) {
    notice(p, "NOTIFY:No topic given.");
    return;
  }
  r->topic = cut(topic, kTopicMax);
  log(p.name + " set the topic of " + r->name, &p);
  roomNotice(*r, "ROOMTOPIC:" + r->name + ":" + r->topic);
  roomNotice(*r, "NOTIFY:" + p.name + " set the topic of " + r->name + ": " + r->topic);
  networkPublish(eventOf({"T", p.name, r->name, r->topic}));
}

// ---------------------------------------------------------------------------
// Relaying. The sender's name and site are always the registered ones.
// ---------------------------------------------------------------------------

void Hub::relayCtcp(Peer &p, const Fields &f) {
  countActivity();
  if (f.toUser.empty()) {
    // To everyone else: a door answers every request addressed to nobody,
    // and asking oneself is not what "everyone" means.
    for (int id : registeredPeers()) {
      if (id != p.id) send(id, p.name, p.site, kCtcpRoom, "", kCtcpRoom, f.body);
    }
    networkPublish(eventOf({"C", p.name, p.site, "", f.body}));
    return;
  }
  Peer *target = findByName(f.toUser);
  if (target == nullptr) {
    if (networkRelayTo(p, f, true)) return;
    notice(p, "NOTIFY:No such user: " + std::string(cut(f.toUser, kNameMax)));
    return;
  }
  send(target->id, p.name, p.site, kCtcpRoom, target->name, kCtcpRoom, f.body);
}

void Hub::relayAnnouncement(Peer &p, const Fields &f) {
  Room *r = roomOf(p);
  if (r == nullptr) {
    // A door announces itself before it asks for its room. Nobody hears
    // from a door outside their room, so the announcement waits until the
    // door is in the room it names (the last one held counts).
    p.heldRoom = lower(cut(f.fromRoom, kRoomMax));
    p.heldAnnouncement = f.body;
    return;
  }
  announce(p, *r, f.body);
}

void Hub::announce(Peer &p, Room &r, std::string_view body) {
  networkPublish(eventOf({"A", p.name, p.site, r.name, body}));
  countActivity();
  const std::vector<int> members = r.members;
  const std::string name = r.name;
  for (int id : members) {
    if (id != p.id) send(id, p.name, p.site, name, kNotMe, name, body);
  }
}

void Hub::relayDirect(Peer &p, const Fields &f) {
  Peer *target = findByName(f.toUser);
  if (target == nullptr) {
    if (networkRelayTo(p, f, false)) return;
    notice(p, "NOTIFY:No such user: " + std::string(cut(f.toUser, kNameMax)));
    return;
  }
  countActivity();
  const Room *r = roomOf(p);
  send(target->id, p.name, p.site, r != nullptr ? r->name : std::string(), target->name, "", f.body);
}

void Hub::relayBroadcast(Peer &p, const Fields &f) {
  countActivity();
  const Room *r = roomOf(p);
  const std::string from = r != nullptr ? r->name : std::string();
  for (int id : registeredPeers()) send(id, p.name, p.site, from, "", "", f.body);
  networkPublish(eventOf({"B", p.name, p.site, from, f.body}));
}

void Hub::relayRoom(Peer &p, const Fields &f) {
  Room *r = roomOf(p);
  if (r == nullptr || !equalsIgnoreCase(f.toRoom, r->name)) {
    peerLog(p, "dropped a packet from " + describe(p.id, p.address) + ": it is for a room the sender is not in");
    notice(p, "NOTIFY:You are not in " + std::string(cut(f.toRoom, kRoomMax)) + ".");
    return;
  }
  countActivity();
  // Built once for the whole room: every member gets the same bytes.
  const std::string fu = p.name, fs = p.site, rn = r->name;
  const std::string body(f.body);
  const std::size_t head = fu.size() + fs.size() + 2 * rn.size() + 6;
  const std::string b(cut(body, QB_PACKET_MAX - head - 2));
  char *packet = createPacket(fu.c_str(), fs.c_str(), rn.c_str(), "", "", rn.c_str(), b.c_str());
  if (packet == nullptr) return;
  const std::vector<int> members = r->members;
  for (int id : members) sink_.deliver(id, packet);
  std::free(packet);
  networkPublish(eventOf({"L", fu, fs, rn, b}));
}

// ---------------------------------------------------------------------------
// Periodic notices and statistics.
// ---------------------------------------------------------------------------

void Hub::sendLatency(int id, unsigned milliseconds) {
  const Peer *p = find(id);
  if (p == nullptr || !p->registered) return;
  notice(*p, "LATENCY:" + std::to_string(std::min(milliseconds, 99999u)));
}

void Hub::sendStats(Clock::time_point now) {
  const std::string body = "STATS:" + statsLine(now);
  for (int id : registeredPeers()) notice(peers_.at(id), body);
}

void Hub::sendShutdownNotice() {
  for (int id : registeredPeers()) notice(peers_.at(id), "NOTIFY:The chat server is shutting down.");
}

NetworkStats Hub::stats(Clock::time_point now) const {
  NetworkStats s;
  std::vector<std::string> sites;
  for (const auto &[id, p] : peers_) {
    if (!p.registered) continue;
    ++s.users;
    std::string site = lower(p.site);
    if (std::find(sites.begin(), sites.end(), site) == sites.end()) sites.push_back(std::move(site));
  }
  std::vector<std::string> rooms;
  for (const auto &[key, r] : rooms_) rooms.push_back(key);
  for (const auto &[key, c] : remote_.callers) {
    ++s.users;
    std::string site = lower(c.site);
    if (std::find(sites.begin(), sites.end(), site) == sites.end()) sites.push_back(std::move(site));
    std::string room = lower(c.room);
    if (!room.empty() && std::find(rooms.begin(), rooms.end(), room) == rooms.end()) rooms.push_back(std::move(room));
  }
  s.bbses = static_cast<unsigned>(sites.size());
  s.rooms = static_cast<unsigned>(rooms.size());

  // Chat packets relayed in the last minute. Buckets older than a minute
  // (the clock moved on without traffic) do not count.
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  std::uint64_t perMinute = 0;
  if (second - activitySecond_ < 60) {
    for (std::int64_t s2 = std::max<std::int64_t>(0, second - 59); s2 <= activitySecond_; ++s2) {
      perMinute += activity_[static_cast<std::size_t>(s2 % 60)];
    }
  }
  s.activity = perMinute == 0 ? 0 : perMinute <= 10 ? 1 : perMinute <= 60 ? 2 : 3;
  return s;
}

std::string Hub::statsLine(Clock::time_point now) const {
  const NetworkStats s = stats(now);
  auto five = [](unsigned v) { return std::to_string(std::min(v, 99999u)); };
  return five(s.bbses) + " " + five(s.rooms) + " " + five(s.users) + " " + std::to_string(s.activity);
}

}  // namespace qbridge
