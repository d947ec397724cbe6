// What the network adds to the hub: this bridge's callers told to the other
// bridges, and the other bridges' callers brought to this bridge's doors
// with the same packets and texts as callers of this machine. See network.h
// for the events.
//
// Trust: an event comes on the subject of the bridge that published it (the
// NATS permissions let a bridge publish on its own subject only). A caller's
// event is taken only when the shared name store says the caller's name
// belongs to that bridge, so a bridge cannot speak for another bridge's
// callers, and nothing from the network is ever sent to a door as "SERVER"
// except the notices this hub builds itself.
#include <algorithm>

#include "common.h"
#include "func.h"
#include "hub.h"
#include "text.h"

namespace qbridge {

namespace {

constexpr std::string_view kNotMe = "NOTME";
constexpr std::string_view kCtcpRoom = "ctcp_echo_channel";
constexpr std::string_view kUnavailable = "NOTIFY:Chat network unavailable - you are chatting with this BBS only for now.";

// Fields of an event: at least `n`, else the event is malformed.
bool hasFields(const std::vector<std::string_view> &f, std::size_t n) { return f.size() >= n; }

// Fields from the network are cut to what a door holds, and a caller's
// name to what a name may be, whatever another bridge sent.
std::string nameField(std::string_view s) {
  std::string n(cut(s, kNameMax));
  for (char &c : n) {
    const auto u = static_cast<unsigned char>(c);
    if (u < '!' || u > '}' || c == ',') c = '_';
  }
  return n;
}

std::string textField(std::string_view s, std::size_t max) {
  std::string t(cut(s, max));
  for (char &c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 127) c = ' ';
  }
  return t;
}

}  // namespace

void Hub::setNetwork(NetworkLink *link, NetworkTimes times) {
  net_ = link;
  netTimes_ = times;
}

bool Hub::networkOn() const { return net_ != nullptr && net_->online(); }

void Hub::networkPublish(std::string event) {
  if (networkOn()) net_->publish(std::move(event));
}

Hub::Room *Hub::localRoom(std::string_view room) {
  auto it = rooms_.find(lower(room));
  return it == rooms_.end() ? nullptr : &it->second;
}

std::vector<const RemoteCaller *> Hub::remoteIn(const std::string &roomKey) const {
  std::vector<const RemoteCaller *> out;
  if (roomKey.empty()) return out;
  for (const auto &[key, c] : remote_.callers) {
    if (!c.room.empty() && lower(c.room) == roomKey) out.push_back(&c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// This bridge's callers, told to the network.
// ---------------------------------------------------------------------------

bool Hub::claimOnNetwork(Peer &p, const std::string &name) {
  if (!networkOn()) return true;
  switch (net_->claimName(name, p.site)) {
    case NetworkLink::Claim::kClaimed: return true;
    case NetworkLink::Claim::kTaken:
      log("the name '" + name + "' belongs to a caller of another bridge", &p);
      return false;
    case NetworkLink::Claim::kUnavailable:
      // The store cannot answer now; the name is unique here, and it is
      // claimed again when the network is back.
      return true;
  }
  return true;
}

void Hub::networkGreet(Peer &p) {
  // A door that arrives while the network is away is told so once; it
  // hears RECONNECT when the network is back.
  if (net_ == nullptr || net_->online()) return;
  notice(p, kUnavailable);
  toldDown_ = true;
}

void Hub::adoptNetworkRoom(Room &r, const std::string &key) {
  // A room other bridges already have keeps their spelling and topic.
  for (const RemoteCaller *c : remoteIn(key)) {
    r.name = c->room;
    break;
  }
  auto t = remote_.topics.find(key);
  if (t != remote_.topics.end()) r.topic = t->second;
}

void Hub::networkJoined(Peer &p, Room &r) {
  if (net_ == nullptr) return;
  // The room's recent lines, between two notices that say what they are,
  // before anything said from now on.
  auto h = remote_.history.find(p.room);
  if (h != remote_.history.end() && !h->second.empty()) {
    notice(p, "NOTIFY:Earlier lines in " + r.name + ":");
    for (const HistoryLine &line : h->second) send(p.id, line.user, line.site, r.name, "", r.name, line.body);
    notice(p, "NOTIFY:End of the earlier lines in " + r.name + ".");
  }
  networkPublish(eventOf({"J", p.name, p.site, r.name}));
}

void Hub::networkQuit(Peer &p, std::string_view room, std::string_view why) {
  if (!networkOn()) return;
  net_->publish(eventOf({"Q", p.name, room, why}));
  net_->releaseName(p.name);
}

bool Hub::networkRelayTo(Peer &p, const Fields &f, bool ctcp) {
  if (!networkOn()) return false;
  const RemoteCaller *c = remote_.find(f.toUser);
  if (c == nullptr) return false;
  countActivity();
  if (ctcp) {
    net_->publish(eventOf({"C", p.name, p.site, c->name, f.body}));
  } else {
    const Room *r = roomOf(p);
    net_->publish(eventOf({"D", p.name, p.site, r != nullptr ? std::string_view(r->name) : "", c->name, f.body}));
  }
  return true;
}

void Hub::publishRoster() {
  std::string text = "R";
  for (int id : registeredPeers()) {
    const Peer &p = peers_.at(id);
    const Room *r = p.room.empty() ? nullptr : &rooms_.at(p.room);
    text += "\n" + eventOf({"u", p.name, p.site, r != nullptr ? std::string_view(r->name) : "", p.away ? "1" : "0"});
  }
  for (const auto &[key, r] : rooms_) text += "\n" + eventOf({"t", r.name, r.topic});
  net_->publish(std::move(text));
}

void Hub::reRegister(Peer &p) {
  // Names taken while this bridge was away from the network are claimed
  // again; one now held elsewhere is changed as at a clash on logging in.
  if (!claimOnNetwork(p, p.name)) {
    const std::string old = p.name;
    p.name = freeVariant(old, p);
    p.alias = old;
    log("the name '" + old + "' was taken on the network meanwhile; told " + p.name + " to use it", &p);
    send(p.id, "SERVER", "quibbit-bridge", "", old, "", "USERNICK:" + p.name);
    if (Room *r = roomOf(p)) roomNotice(*r, "NOTIFY:" + old + " is now " + p.name + " (Rename)");
  }
  if (Room *r = roomOf(p)) net_->publish(eventOf({"J", p.name, p.site, r->name}));
}

void Hub::networkUp(Clock::time_point now) {
  if (net_ == nullptr) return;
  for (auto &[b, heard] : remote_.bridges) heard = now;
  for (int id : registeredPeers()) reRegister(peers_.at(id));
  net_->publish("W");
  publishRoster();
  nextHeartbeat_ = now + netTimes_.heartbeat;
  nextRoster_ = now + netTimes_.roster;
  nextRenew_ = now + netTimes_.renew;
  if (toldDown_) {
    // The doors' own notice for a host connection that is back; they
    // announce themselves again in answer.
    for (int id : registeredPeers()) notice(peers_.at(id), "RECONNECT");
    toldDown_ = false;
  }
}

void Hub::networkDown() {
  // Callers elsewhere can no longer be reached: they leave this bridge's
  // lists quietly and come back with their bridges' rosters.
  remote_.callers.clear();
  remote_.bridges.clear();
  if (!toldDown_) {
    for (int id : registeredPeers()) {
      Peer &p = peers_.at(id);
      notice(p, kUnavailable);
      sendUserList(p);
    }
    toldDown_ = true;
  }
}

void Hub::networkGoodbye() {
  if (!networkOn()) return;
  for (int id : registeredPeers()) net_->releaseName(peers_.at(id).name);
  net_->publish("G");
}

void Hub::networkTick(Clock::time_point now) {
  if (!networkOn()) return;
  // An event the stream never brought (its bridge failed before it was
  // stored) is not waited for for ever.
  std::erase_if(waitingForStream_, [&](const auto &w) { return now - w.second > std::chrono::minutes(10); });
  if (now >= nextHeartbeat_) {
    net_->publish("H");
    nextHeartbeat_ = now + netTimes_.heartbeat;
  }
  if (now >= nextRoster_) {
    publishRoster();
    nextRoster_ = now + netTimes_.roster;
  }
  if (now >= nextRenew_) {
    for (int id : registeredPeers()) net_->renewName(peers_.at(id).name, peers_.at(id).site);
    nextRenew_ = now + netTimes_.renew;
  }
  // A bridge not heard from for the presence time is gone (killed, or its
  // machine cut off): its callers time out here as a silent door would.
  // Only time this bridge could hear counts: while its own link switches
  // nodes, everyone else is merely out of earshot, and timing them out
  // would drop their lines as coming from unknown senders once it is back.
  if (!net_->hearing()) {
    for (auto &[b, heard] : remote_.bridges) heard = now;
    return;
  }
  std::vector<std::string> gone;
  for (const auto &[b, heard] : remote_.bridges) {
    if (now - heard > netTimes_.presence) gone.push_back(b);
  }
  for (const std::string &b : gone) {
    log("bridge " + b + " has not been heard from; its callers time out", nullptr);
    for (const std::string &key : remote_.callersOf(b)) remoteLeaves(key, "Timeout");
    remote_.bridges.erase(b);
  }
}

// ---------------------------------------------------------------------------
// The other bridges' callers, brought to this bridge's doors.
// ---------------------------------------------------------------------------

void Hub::refreshUserLists(const std::string &roomKey) {
  auto it = rooms_.find(roomKey);
  if (it == rooms_.end()) return;
  const std::vector<int> members = it->second.members;
  for (int id : members) {
    if (Peer *m = find(id)) sendUserList(*m);
  }
}

void Hub::remoteLeaves(const std::string &key, std::string_view why) {
  auto it = remote_.callers.find(key);
  if (it == remote_.callers.end()) return;
  const RemoteCaller c = it->second;
  remote_.callers.erase(it);
  if (Room *r = localRoom(c.room)) {
    roomNotice(*r, "NOTIFY:" + c.name + " is Leaving " + r->name + (why.empty() ? "" : " (" + std::string(why) + ")"));
  }
}

void Hub::remoteMoves(RemoteCaller &c, std::string_view room, bool tell) {
  if (equalsIgnoreCase(c.room, room)) return;
  const std::string from = c.room;
  c.room = cut(room, kRoomMax);
  if (!tell) {
    refreshUserLists(lower(from));
    refreshUserLists(lower(c.room));
    return;
  }
  if (Room *r = localRoom(from)) roomNotice(*r, "NOTIFY:" + c.name + " is Leaving " + r->name);
  if (Room *r = localRoom(c.room)) roomNotice(*r, "NOTIFY:" + c.name + " (" + c.site + ") is Joining " + r->name);
}

bool Hub::verifiedSender(const std::string &bridge, std::string_view name, bool live, bool early) {
  if (name.empty()) return false;
  auto refuse = [&](const std::string &why) {
    if (!early) log("dropped an event from bridge " + bridge + ": " + why, nullptr);
    return false;
  };
  auto shown = [&] { return "'" + textField(name, kNameMax) + "'"; };
  if (const RemoteCaller *c = remote_.find(name)) {
    if (c->bridge == bridge) return true;
    // Still a caller of another bridge: whatever the name store says now
    // (every bridge can write it), a second bridge cannot speak for them.
    // A caller who really moves leaves the first bridge before the name is
    // free to take.
    if (live) return refuse(shown() + " is a caller of bridge " + c->bridge);
  }
  if (live && findByName(name) != nullptr) return refuse(shown() + " is a caller of this bridge");
  const std::optional<std::string> owner = net_->nameOwner(name);
  // Lines read back for the rooms' history may be from callers long gone.
  if (owner && (*owner == bridge || (!live && owner->empty()))) return true;
  return refuse("the name " + shown() + " is not registered to it");
}

bool Hub::applyRoster(const std::string &bridge, std::string_view text, bool early) {
  std::vector<std::vector<std::string_view>> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(eventFields(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
  }
  // Every caller is checked before anything changes: a caller left out is
  // taken as gone.
  std::vector<bool> verified(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string_view> &f = lines[i];
    if (f[0] != "u" || !hasFields(f, 5)) continue;
    verified[i] = verifiedSender(bridge, nameField(f[1]), true, early);
    if (!verified[i] && early) return false;
  }

  std::vector<std::string> listed;
  std::vector<std::string> touched;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string_view> &f = lines[i];
    if (f[0] == "t" && hasFields(f, 3)) {
      const std::string key = lower(cut(f[1], kRoomMax));
      remote_.topics[key] = textField(f[2], kTopicMax);
      if (Room *r = localRoom(key)) r->topic = remote_.topics[key];
    } else if (verified[i]) {
      const std::string name = nameField(f[1]);
      const std::string key = lower(name);
      listed.push_back(key);
      auto [it, added] = remote_.callers.try_emplace(key);
      RemoteCaller &c = it->second;
      if (added) {
        c.name = name;
        c.bridge = bridge;
      }
      c.site = textField(f[2], kSiteMax);
      c.away = f[4] == "1";
      const std::string room(cut(f[3], kRoomMax));
      if (added) {
        c.room = room;
        touched.push_back(lower(room));
      } else {
        remoteMoves(c, room, false);
      }
    }
  }
  for (const std::string &key : remote_.callersOf(bridge)) {
    if (std::find(listed.begin(), listed.end(), key) == listed.end()) remoteLeaves(key, "connection lost");
  }
  for (const std::string &room : touched) refreshUserLists(room);
  return true;
}

void Hub::networkEvent(const NetworkEvent &e, Clock::time_point now) {
  if (net_ == nullptr || e.bridge.empty()) return;
  // The stream's copy of an event that came early: served then, unless it
  // had to wait for the stream.
  if (e.again && waitingForStream_.erase(e.id) == 0) return;
  const bool own = e.bridge == net_->bridgeName();
  if (!own && e.live) remote_.bridges[e.bridge] = now;
  if (e.text.empty()) return;
  const std::vector<std::string_view> f = eventFields(std::string_view(e.text).substr(0, e.text.find('\n')));
  const std::string_view kind = f[0];

  // What every bridge keeps from the stream, its own events included: the
  // rooms' recent lines and topics.
  if (kind == "L" && hasFields(f, 5) && (own || (!e.live && verifiedSender(e.bridge, f[1], false)))) {
    remote_.remember({nameField(f[1]), textField(f[2], kSiteMax), std::string(cut(f[3], kRoomMax)),
                      textField(f[4], QB_PACKET_MAX)});
  }
  if (kind == "T" && hasFields(f, 4)) remote_.topics[lower(cut(f[2], kRoomMax))] = textField(f[3], kTopicMax);
  // This bridge's own events were served here when they happened; old
  // events only fill the history.
  if (own || !e.live) return;

  if (kind == "H") return;
  if (kind == "W") {
    publishRoster();
    return;
  }
  if (kind == "G") {
    for (const std::string &key : remote_.callersOf(e.bridge)) remoteLeaves(key, "connection lost");
    remote_.bridges.erase(e.bridge);
    return;
  }
  if (kind == "R") {
    const std::size_t nl = e.text.find('\n');
    if (!applyRoster(e.bridge, nl == std::string::npos ? std::string_view() : std::string_view(e.text).substr(nl + 1),
                     e.early))
      waitingForStream_[e.id] = now;
    return;
  }
  if (!hasFields(f, 2)) return;
  const std::string name = nameField(f[1]);
  if (!verifiedSender(e.bridge, name, true, e.early)) {
    // The name store may not show a name its bridge has only just claimed
    // (its copies can lag the publisher by a moment); the stream's copy,
    // which comes later, is checked again.
    if (e.early) waitingForStream_[e.id] = now;
    return;
  }
  const std::string key = lower(name);

  if (kind == "J" && hasFields(f, 4)) {
    auto [it, added] = remote_.callers.try_emplace(key);
    RemoteCaller &c = it->second;
    c.name = name;
    c.bridge = e.bridge;
    c.site = textField(f[2], kSiteMax);
    if (added) c.room.clear();
    remoteMoves(c, f[3], true);
    return;
  }
  if (kind == "Q" && hasFields(f, 4)) {
    remoteLeaves(key, textField(f[3], 40));
    return;
  }

  RemoteCaller *c = nullptr;
  if (auto it = remote_.callers.find(key); it != remote_.callers.end()) c = &it->second;
  // A caller first heard of through a line (its roster not yet read).
  if (c == nullptr) {
    RemoteCaller &added = remote_.callers[key];
    added.name = name;
    added.bridge = e.bridge;
    c = &added;
  }
  if (hasFields(f, 3)) c->site = textField(f[2], kSiteMax);

  if (kind == "L" && hasFields(f, 5)) {
    Room *r = localRoom(f[3]);
    if (c->room.empty()) c->room = cut(f[3], kRoomMax);
    const std::string body = textField(f[4], QB_PACKET_MAX);
    remote_.remember({c->name, c->site, std::string(cut(f[3], kRoomMax)), body});
    countActivity();
    if (r == nullptr) return;
    const std::vector<int> members = r->members;
    for (int id : members) send(id, c->name, c->site, r->name, "", r->name, body);
  } else if (kind == "A" && hasFields(f, 5)) {
    Room *r = localRoom(f[3]);
    countActivity();
    if (r == nullptr) return;
    const std::vector<int> members = r->members;
    for (int id : members) send(id, c->name, c->site, r->name, kNotMe, r->name, textField(f[4], QB_PACKET_MAX));
  } else if (kind == "D" && hasFields(f, 6)) {
    Peer *target = findByName(f[4]);
    if (target == nullptr) return;
    countActivity();
    send(target->id, c->name, c->site, cut(f[3], kRoomMax), target->name, "", textField(f[5], QB_PACKET_MAX));
  } else if (kind == "B" && hasFields(f, 5)) {
    countActivity();
    for (int id : registeredPeers()) send(id, c->name, c->site, cut(f[3], kRoomMax), "", "", textField(f[4], QB_PACKET_MAX));
  } else if (kind == "C" && hasFields(f, 5)) {
    countActivity();
    const std::string body = textField(f[4], QB_PACKET_MAX);
    if (f[3].empty()) {
      for (int id : registeredPeers()) send(id, c->name, c->site, kCtcpRoom, "", kCtcpRoom, body);
    } else if (Peer *target = findByName(f[3])) {
      send(target->id, c->name, c->site, kCtcpRoom, target->name, kCtcpRoom, body);
    }
  } else if (kind == "T" && hasFields(f, 4)) {
    Room *r = localRoom(f[2]);
    if (r == nullptr) return;
    r->topic = textField(f[3], kTopicMax);
    roomNotice(*r, "ROOMTOPIC:" + r->name + ":" + r->topic);
    roomNotice(*r, "NOTIFY:" + c->name + " set the topic of " + r->name + ": " + r->topic);
  }
}

}  // namespace qbridge
