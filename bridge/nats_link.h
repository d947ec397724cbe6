// The bridge's link to the chat network: a NATS connection (any node of a
// cluster; the client moves to another node when one fails), a JetStream
// stream that holds every bridge's events in one order, and a key-value
// bucket that holds which bridge each chat name belongs to.
//
// The NATS client runs its own threads. Its callbacks only queue what they
// got and wake the event loop through a pipe; everything else - publishing,
// the name store, setting the stream up - runs on the event loop's thread,
// in poll() and the NetworkLink calls.
//
// Two paths in: every event is also read as it is published (plain NATS,
// no stream in between), which is how live lines reach the other bridges
// within a millisecond or so; the stream is the path that never loses an
// event. Whichever path brings an event first hands it over; the event's id
// tells the second copy apart: a second live copy is dropped, the stream's
// copy of an event handed over early is handed over marked `again`, for the
// hub to use if the early copy could not be used yet.
//
// Replay: the link remembers the stream sequence of the last event it
// handed over. After any interruption (a node failure, a reconnect, a
// consumer that went silent) it reads the stream again from the next
// sequence, and it drops any event at or below the one it already handed
// over, so an event is never lost and never handed over twice. Publishing
// gives each event an id the stream uses to drop a second copy, so an event
// published again because its acknowledgement was lost is stored once.
#ifndef QUIBBIT_BRIDGE_NATS_LINK_H
#define QUIBBIT_BRIDGE_NATS_LINK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network.h"

namespace qbridge {

struct NatsSettings {
  std::vector<std::string> urls;  // nats://host:port or tls://host:port
  std::string bridge;             // this bridge's network-wide name
  std::string credsFile;          // NATS credentials file, or empty
  std::string user;               // user name, or empty
  std::string password;           // never logged
  bool tls = false;               // require TLS
  std::string caFile, certFile, keyFile;
  int replicas = 1;  // copies of the stream and the names the cluster keeps
  // How long a name lasts when its bridge stops renewing it.
  std::chrono::milliseconds nameTtl{180000};
  // Disconnected this long: the network counts as unavailable.
  std::chrono::milliseconds downAfter{6000};
  // Connected but nothing read from the stream this long (every bridge
  // publishes a heartbeat more often): read it again from where we were.
  std::chrono::milliseconds silenceLimit{20000};
};

class NatsLink final : public NetworkLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NatsLink(NatsSettings settings);
  ~NatsLink() override;
  NatsLink(const NatsLink &) = delete;
  NatsLink &operator=(const NatsLink &) = delete;

  // Starts connecting (in the background: a network that is not there yet
  // is not an error). False, with the reason, for settings that cannot work.
  bool start(std::string *why);
  // Readable when poll() has something to do.
  int wakeFd() const { return wakeRead_; }

  struct Update {
    enum Kind { kEvent, kUp, kDown } kind = kEvent;
    NetworkEvent event;
  };
  // Takes what the client threads queued, keeps the link going (sets the
  // stream up after a connect, reads again after a gap or a silence,
  // publishes again what was not acknowledged) and returns, in order, the
  // events for the hub and the changes between up and down.
  std::vector<Update> poll(Clock::time_point now);
  // Latest time poll() should run even when nothing wakes it.
  Clock::time_point nextDue(Clock::time_point now) const;
  // Waits briefly for what is being published, then closes the connection.
  void stop();

  bool online() const override { return up_; }
  bool hearing() const override { return connected_ && !needSetUp_ && !needResubscribe_ && !catchingUp_; }
  const std::string &bridgeName() const override { return settings_.bridge; }
  void publish(std::string event) override;
  Claim claimName(std::string_view name, std::string_view site) override;
  void renewName(std::string_view name, std::string_view site) override;
  void releaseName(std::string_view name) override;
  std::optional<std::string> nameOwner(std::string_view name) override;

  // What a client thread queues for the loop thread.
  struct Raw {
    // kMessage comes from the stream, kLive as it was published.
    enum Kind { kMessage, kLive, kAck, kNack, kConnected, kDisconnected } kind = kMessage;
    std::uint64_t sequence = 0;
    std::string subject;
    std::string data;  // the event's text, or the id of an acknowledged event
    std::string id;    // the event's id (kMessage, kLive), empty if it has none
  };
  // Where the client's threads queue what they got (nats_link.cpp).
  struct Inbox;

 private:
  struct Pending {
    std::string subject;
    std::string text;
    Clock::time_point sentAt{};
    bool sent = false;
  };

  bool setUp(std::string *why);
  bool subscribe(std::string *why);
  // The two paths' ends: true when the event with this id is handed over
  // now, false when the other path already did.
  bool firstOnStream(const std::string &id, Clock::time_point now);
  bool firstLive(const std::string &id, Clock::time_point now);
  void forgetOld(Clock::time_point now);
  void send(const std::string &id, Pending &p, Clock::time_point now);
  void log(const std::string &message) const;

  NatsSettings settings_;
  std::string subject_;  // where this bridge publishes
  int wakeRead_ = -1;
  Inbox *inbox_;  // outlives the link, see nats_link.cpp

  // Loop thread only.
  void *nc_ = nullptr;    // natsConnection
  void *opts_ = nullptr;  // natsOptions
  void *js_ = nullptr;    // jsCtx
  void *kv_ = nullptr;    // kvStore
  void *sub_ = nullptr;   // natsSubscription, the stream's
  void *liveSub_ = nullptr;  // natsSubscription, events as published
  bool connected_ = false;
  bool up_ = false;
  bool needSetUp_ = false;
  bool everSetUp_ = false;
  bool needResubscribe_ = false;
  bool catchingUp_ = false;
  Clock::time_point disconnectedAt_{};
  Clock::time_point lastTraffic_{};
  Clock::time_point retryAt_{};
  std::uint64_t lastSequence_ = 0;
  std::uint64_t liveFrom_ = 0;
  std::string idPrefix_;
  std::uint64_t nextId_ = 1;
  std::map<std::string, Pending> outbox_;
  // Ids handed over from the live path that the stream has not brought
  // yet, with when.
  std::unordered_map<std::string, Clock::time_point> liveOnly_;
  // Ids the stream brought lately, oldest first: a copy published again
  // (its acknowledgement was lost) comes live once more and is dropped.
  std::unordered_set<std::string> streamSeen_;
  std::deque<std::pair<Clock::time_point, std::string>> streamSeenOrder_;
  Clock::time_point liveOnlySweptAt_{};
  std::string lastSetUpError_;
};

}  // namespace qbridge

#endif
