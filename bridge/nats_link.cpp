// The NATS side of the network link; see nats_link.h.
#include "nats_link.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common.h"
#include "log.h"

namespace qbridge {

namespace {

constexpr const char *kStream = "QB_CHAT";
constexpr const char *kSubjects = "qb.ev.>";
constexpr std::string_view kSubjectPrefix = "qb.ev.";
constexpr const char *kBucket = "qb_names";
// Events read at start-up only to learn the rooms' recent lines.
constexpr std::uint64_t kHistoryScan = 5000;
// Time a JetStream request may take before it counts as failed.
constexpr std::int64_t kRequestWaitMs = 2000;
// An event whose acknowledgement has not come after this is sent again.
constexpr auto kResendAfter = std::chrono::milliseconds(3000);
// The stream drops a second copy of an event within this window.
constexpr std::int64_t kDuplicateWindowNs = 120LL * 1000 * 1000 * 1000;
// Events held while the link is switching nodes.
constexpr std::size_t kOutboxMax = 20000;
// How long the id of an event the stream brought is kept, to drop a copy
// that was published again and comes live a second time. Events are
// published again a few seconds after their first try at most.
constexpr auto kStreamSeenFor = std::chrono::seconds(30);
// How long, and how many, ids of events that came live are kept while the
// stream has not brought them (it lags behind only while it recovers).
constexpr auto kLiveOnlyFor = std::chrono::minutes(10);
constexpr std::size_t kLiveOnlyMax = 200000;

std::string eventId(natsMsg *msg) {
  const char *id = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) return id;
  return {};
}

natsConnection *conn(void *p) { return static_cast<natsConnection *>(p); }
jsCtx *jsc(void *p) { return static_cast<jsCtx *>(p); }
kvStore *kvs(void *p) { return static_cast<kvStore *>(p); }

std::string statusText(natsStatus s) { return natsStatus_GetText(s); }

}  // namespace

namespace {

// Client-thread callbacks: they only queue.
struct Callbacks {
  static void onMessage(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
      NatsLink::Raw r;
      r.kind = NatsLink::Raw::kMessage;
      r.sequence = meta->Sequence.Stream;
      r.subject = natsMsg_GetSubject(msg);
      r.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      r.id = eventId(msg);
      jsMsgMetaData_Destroy(meta);
      deliver(closure, std::move(r));
    }
    natsMsg_Destroy(msg);
  }
  static void onLive(natsConnection *, natsSubscription *, natsMsg *msg, void *closure) {
    NatsLink::Raw r;
    r.kind = NatsLink::Raw::kLive;
    r.id = eventId(msg);
    if (!r.id.empty()) {
      r.subject = natsMsg_GetSubject(msg);
      r.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
      deliver(closure, std::move(r));
    }
    natsMsg_Destroy(msg);
  }
  static void onAck(jsCtx *, natsMsg *msg, jsPubAck *pa, jsPubAckErr *pae, void *closure) {
    const char *id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      NatsLink::Raw r;
      r.kind = pa != nullptr && pae == nullptr ? NatsLink::Raw::kAck : NatsLink::Raw::kNack;
      r.data = id;
      deliver(closure, std::move(r));
    }
    natsMsg_Destroy(msg);
  }
  static void onConnected(natsConnection *, void *closure) {
    NatsLink::Raw r;
    r.kind = NatsLink::Raw::kConnected;
    deliver(closure, std::move(r));
  }
  static void onDisconnected(natsConnection *, void *closure) {
    NatsLink::Raw r;
    r.kind = NatsLink::Raw::kDisconnected;
    deliver(closure, std::move(r));
  }
  static void deliver(void *inbox, NatsLink::Raw r);
};

}  // namespace

// What the client's threads hand to the loop thread. It outlives the link:
// the client may still run a subscription's callback after the connection
// has closed and even after the link is gone, so a closed inbox stays
// allocated (and reachable, from the list below) and takes nothing more.
struct NatsLink::Inbox {
  std::mutex mutex;
  std::deque<Raw> queue;  // guarded by mutex
  int wakeWrite = -1;     // guarded by mutex
  bool closed = false;    // guarded by mutex

  void push(Raw r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    queue.push_back(std::move(r));
    const char byte = 1;
    (void)!::write(wakeWrite, &byte, 1);
  }
};

namespace {
// Never destroyed, so that what they hold stays reachable to the end, past
// the destructors of static objects.
std::mutex &gClosedInboxesLock = *new std::mutex;
std::vector<NatsLink::Inbox *> &gClosedInboxes = *new std::vector<NatsLink::Inbox *>;  // guarded by the lock
}  // namespace

void Callbacks::deliver(void *inbox, NatsLink::Raw r) { static_cast<NatsLink::Inbox *>(inbox)->push(std::move(r)); }

NatsLink::NatsLink(NatsSettings settings) : settings_(std::move(settings)), inbox_(new Inbox) {
  subject_ = std::string(kSubjectPrefix) + settings_.bridge;
  // Ids unique across restarts of this bridge: the stream compares them
  // for two minutes.
  idPrefix_ = settings_.bridge + "-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" +
              std::to_string(static_cast<long long>(::getpid())) + "-";
}

NatsLink::~NatsLink() {
  stop();
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->closed = true;
    inbox_->queue.clear();
    if (inbox_->wakeWrite >= 0) ::close(inbox_->wakeWrite);
    inbox_->wakeWrite = -1;
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  wakeRead_ = -1;
  std::lock_guard<std::mutex> lock(gClosedInboxesLock);
  gClosedInboxes.push_back(inbox_);
}

void NatsLink::log(const std::string &message) const { logWrite(LogLevel::info, message); }

bool NatsLink::start(std::string *why) {
  int wake[2];
  if (::pipe(wake) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  for (int fd : wake) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  wakeRead_ = wake[0];
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->wakeWrite = wake[1];
  }
  natsOptions *o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  opts_ = o;
  std::vector<const char *> urls;
  for (const std::string &u : settings_.urls) urls.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetName(o, ("quibbit-bridge " + settings_.bridge).c_str());
  if (s == NATS_OK && !settings_.credsFile.empty())
    s = natsOptions_SetUserCredentialsFromFiles(o, settings_.credsFile.c_str(), nullptr);
  if (s == NATS_OK && !settings_.user.empty())
    s = natsOptions_SetUserInfo(o, settings_.user.c_str(), settings_.password.c_str());
  if (s == NATS_OK && settings_.tls) s = natsOptions_SetSecure(o, true);
  if (s == NATS_OK && !settings_.caFile.empty()) s = natsOptions_LoadCATrustedCertificates(o, settings_.caFile.c_str());
  if (s == NATS_OK && !settings_.certFile.empty())
    s = natsOptions_LoadCertificatesChain(o, settings_.certFile.c_str(), settings_.keyFile.c_str());
  // The first node listed is this bridge's own; the others (and those the
  // cluster tells of) are where it goes when that one fails.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, 2000);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 5000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, 32 * 1024 * 1024);
  // The client would otherwise hold what is published for its flusher
  // thread, which waits about a millisecond to gather more: a chat line is
  // one publish and should not wait. A bridge publishes one event per line
  // whatever the number of doors, so a write each costs little.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(o, Callbacks::onDisconnected, inbox_);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, Callbacks::onConnected, inbox_);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(o, true, Callbacks::onConnected, inbox_);
  if (s != NATS_OK) {
    // Only the status: the client's own error text may quote a server URL,
    // and a URL may carry a password.
    *why = std::string("network settings: ") + statusText(s);
    return false;
  }
  natsConnection *nc = nullptr;
  s = natsConnection_Connect(&nc, o);
  nc_ = nc;
  if (s == NATS_OK) {
    Raw r;
    r.kind = Raw::kConnected;
    inbox_->push(std::move(r));
  } else if (s == NATS_NOT_YET_CONNECTED) {
    log("network: not reachable yet; trying in the background");
  } else {
    *why = std::string("network: ") + statusText(s);
    return false;
  }
  return true;
}

void NatsLink::stop() {
  if (js_ != nullptr && connected_) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 1000;
    js_PublishAsyncComplete(jsc(js_), &po);
  }
  // The connection closes first: until it has, the client's threads may be
  // handing a message to a subscription, and one destroyed under them has
  // left the client's reader waiting for good on a freed lock, the bridge
  // never ending. (A callback that still runs after this reaches only the
  // inbox, which stays.)
  if (nc_ != nullptr) natsConnection_Close(conn(nc_));
  for (void **sub : {&sub_, &liveSub_}) {
    if (*sub != nullptr) natsSubscription_Destroy(static_cast<natsSubscription *>(*sub));
    *sub = nullptr;
  }
  if (kv_ != nullptr) kvStore_Destroy(kvs(kv_));
  if (js_ != nullptr) jsCtx_Destroy(jsc(js_));
  if (nc_ != nullptr) natsConnection_Destroy(conn(nc_));
  if (opts_ != nullptr) natsOptions_Destroy(static_cast<natsOptions *>(opts_));
  kv_ = js_ = nc_ = opts_ = nullptr;
  up_ = false;
  connected_ = false;
}

bool NatsLink::setUp(std::string *why) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = NATS_OK;
  if (js_ == nullptr) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kRequestWaitMs;
    jo.PublishAsync.AckHandler = Callbacks::onAck;
    jo.PublishAsync.AckHandlerClosure = inbox_;
    jo.PublishAsync.MaxPending = 65536;
    jsCtx *js = nullptr;
    s = natsConnection_JetStream(&js, conn(nc_), &jo);
    if (s != NATS_OK) {
      *why = "JetStream: " + statusText(s);
      return false;
    }
    js_ = js;
  }
  jsStreamInfo *si = nullptr;
  s = js_GetStreamInfo(&si, jsc(js_), kStream, nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    const char *subjects[] = {kSubjects};
    sc.Name = kStream;
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.Replicas = settings_.replicas;
    sc.MaxAge = 24LL * 3600 * 1000 * 1000 * 1000;
    sc.MaxBytes = 256LL * 1024 * 1024;
    sc.Duplicates = kDuplicateWindowNs;
    s = js_AddStream(&si, jsc(js_), &sc, nullptr, &jerr);
    if (s != NATS_OK) {
      // Another bridge may have made it at the same moment.
      s = js_GetStreamInfo(&si, jsc(js_), kStream, nullptr, &jerr);
    }
  }
  if (s != NATS_OK || si == nullptr) {
    *why = "stream " + std::string(kStream) + ": " + statusText(s) + " (" + std::to_string(jerr) + ")";
    return false;
  }
  const std::uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);

  if (kv_ == nullptr) {
    std::string lastError;
    kvStore *kv = nullptr;
    s = js_KeyValue(&kv, jsc(js_), kBucket);
    if (s != NATS_OK) {
      kvConfig kc;
      kvConfig_Init(&kc);
      kc.Bucket = kBucket;
      kc.History = 1;
      kc.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.nameTtl).count();
      kc.Replicas = settings_.replicas;
      kc.StorageType = js_FileStorage;
      s = js_CreateKeyValue(&kv, jsc(js_), &kc);
      if (s != NATS_OK) {
        lastError = nats_GetLastError(nullptr);
        s = js_KeyValue(&kv, jsc(js_), kBucket);
      }
    }
    if (s != NATS_OK) {
      *why = std::string("name store ") + kBucket + ": " + statusText(s) + (lastError.empty() ? "" : ": " + lastError);
      return false;
    }
    kv_ = kv;
  }

  if (liveSub_ == nullptr) {
    // Plain NATS: the client subscribes again by itself after a reconnect.
    // Where the network's permissions do not let a bridge read the events
    // this way, only the stream brings them.
    natsSubscription *live = nullptr;
    s = natsConnection_Subscribe(&live, conn(nc_), kSubjects, Callbacks::onLive, inbox_);
    if (s != NATS_OK) {
      *why = "reading events live: " + statusText(s);
      return false;
    }
    natsSubscription_SetPendingLimits(live, -1, -1);
    liveSub_ = live;
  }

  if (!everSetUp_) {
    // Live events are those after the stream's end now; a stretch before it
    // is read only for the rooms' recent lines.
    liveFrom_ = last + 1;
    const std::uint64_t from = last > kHistoryScan ? last - kHistoryScan + 1 : 1;
    lastSequence_ = std::max(from, first == 0 ? 1 : first) - 1;
    everSetUp_ = true;
  }
  // After a reconnect the stream's ordered consumer carries on by itself
  // (the client starts it again from the next sequence); destroying it in
  // the middle of that has made the client use memory it had just freed.
  // A gap or a silence still makes poll() read the stream again.
  if (sub_ != nullptr) return true;
  return subscribe(why);
}

bool NatsLink::subscribe(std::string *why) {
  if (sub_ != nullptr) {
    natsSubscription_Destroy(static_cast<natsSubscription *>(sub_));
    sub_ = nullptr;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = kStream;
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverByStartSequence;
  so.Config.OptStartSeq = lastSequence_ + 1;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsSubscription *sub = nullptr;
  const natsStatus s = js_Subscribe(&sub, jsc(js_), kSubjects, Callbacks::onMessage, inbox_, nullptr, &so, &jerr);
  if (s != NATS_OK) {
    *why = "reading the stream: " + statusText(s) + " (" + std::to_string(jerr) + ")";
    return false;
  }
  natsSubscription_SetPendingLimits(sub, -1, -1);
  sub_ = sub;
  needResubscribe_ = false;
  return true;
}

std::vector<NatsLink::Update> NatsLink::poll(Clock::time_point now) {
  char drain[256];
  while (::read(wakeRead_, drain, sizeof drain) > 0) {
  }
  std::deque<Raw> raws;
  {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    raws.swap(inbox_->queue);
  }
  std::vector<Update> out;
  for (Raw &r : raws) {
    switch (r.kind) {
      case Raw::kConnected:
        if (!connected_) log("network: connected");
        connected_ = true;
        needSetUp_ = true;
        retryAt_ = now;
        break;
      case Raw::kDisconnected:
        if (connected_) {
          log("network: connection lost; trying the other nodes");
          disconnectedAt_ = now;
        }
        connected_ = false;
        break;
      case Raw::kAck: outbox_.erase(r.data); break;
      case Raw::kNack: {
        auto it = outbox_.find(r.data);
        if (it != outbox_.end()) it->second.sent = false;
        break;
      }
      case Raw::kMessage: {
        if (r.sequence <= lastSequence_) break;  // seen already
        if (r.sequence != lastSequence_ + 1) {
          needResubscribe_ = true;  // a gap: read again from where we were
          break;
        }
        if (needResubscribe_) break;
        lastSequence_ = r.sequence;
        lastTraffic_ = now;
        if (r.subject.size() <= kSubjectPrefix.size() || r.subject.compare(0, kSubjectPrefix.size(), kSubjectPrefix) != 0)
          break;
        Update u;
        u.event.again = !r.id.empty() && !firstOnStream(r.id, now);
        u.event.id = std::move(r.id);
        u.event.sequence = r.sequence;
        u.event.bridge = r.subject.substr(kSubjectPrefix.size());
        u.event.text = std::move(r.data);
        u.event.live = r.sequence >= liveFrom_;
        out.push_back(std::move(u));
        break;
      }
      case Raw::kLive: {
        // Only while the stream is read live: otherwise the stream is
        // catching up and brings this event in its place, in order.
        if (!hearing()) break;
        if (r.subject.size() <= kSubjectPrefix.size() || r.subject.compare(0, kSubjectPrefix.size(), kSubjectPrefix) != 0)
          break;
        if (!firstLive(r.id, now)) break;
        Update u;
        u.event.bridge = r.subject.substr(kSubjectPrefix.size());
        u.event.text = std::move(r.data);
        u.event.id = std::move(r.id);
        u.event.early = true;
        out.push_back(std::move(u));
        break;
      }
    }
  }
  forgetOld(now);

  if (connected_ && needSetUp_ && now >= retryAt_) {
    std::string why;
    if (setUp(&why)) {
      needSetUp_ = false;
      lastTraffic_ = now;
      lastSetUpError_.clear();
      catchingUp_ = !up_;
    } else {
      // A cluster that has just started elects its leaders first.
      if (why != lastSetUpError_) log("network: " + why + "; trying again");
      lastSetUpError_ = why;
      retryAt_ = now + std::chrono::milliseconds(500);
    }
  }
  // Up once the rooms' recent lines have been read, so the first caller to
  // join a room already gets them.
  if (catchingUp_ && !needSetUp_ && lastSequence_ + 1 >= liveFrom_) {
    catchingUp_ = false;
    up_ = true;
    log("network: up as bridge " + settings_.bridge);
    Update u;
    u.kind = Update::kUp;
    out.push_back(std::move(u));
  }
  if (connected_ && !needSetUp_ && sub_ != nullptr) {
    if (needResubscribe_ || now - lastTraffic_ > settings_.silenceLimit) {
      std::string why;
      log(needResubscribe_ ? "network: a gap in the stream; reading again from " + std::to_string(lastSequence_ + 1)
                           : "network: the stream went silent; reading again from " + std::to_string(lastSequence_ + 1));
      if (!subscribe(&why)) {
        log("network: " + why);
        needSetUp_ = true;
        retryAt_ = now + std::chrono::milliseconds(500);
      }
      lastTraffic_ = now;
    }
  }
  if (up_ && !connected_ && now - disconnectedAt_ >= settings_.downAfter) {
    up_ = false;
    outbox_.clear();
    log("network: unavailable; serving this bridge's doors only");
    Update u;
    u.kind = Update::kDown;
    out.push_back(std::move(u));
  }
  if (connected_ && !needSetUp_) {
    for (auto &[id, p] : outbox_) {
      if (!p.sent || now - p.sentAt >= kResendAfter) send(id, p, now);
    }
  }
  return out;
}

bool NatsLink::firstOnStream(const std::string &id, Clock::time_point now) {
  const bool cameLive = liveOnly_.erase(id) != 0;
  if (streamSeen_.insert(id).second) streamSeenOrder_.emplace_back(now, id);
  return !cameLive;
}

bool NatsLink::firstLive(const std::string &id, Clock::time_point now) {
  if (streamSeen_.count(id) != 0) return false;
  return liveOnly_.emplace(id, now).second;
}

void NatsLink::forgetOld(Clock::time_point now) {
  while (!streamSeenOrder_.empty() && now - streamSeenOrder_.front().first > kStreamSeenFor) {
    streamSeen_.erase(streamSeenOrder_.front().second);
    streamSeenOrder_.pop_front();
  }
  if (now - liveOnlySweptAt_ < std::chrono::seconds(5) && liveOnly_.size() < kLiveOnlyMax) return;
  liveOnlySweptAt_ = now;
  auto limit = kLiveOnlyFor;
  // Over the cap, keep only the last minute's.
  if (liveOnly_.size() >= kLiveOnlyMax) limit = std::chrono::minutes(1);
  std::erase_if(liveOnly_, [&](const auto &entry) { return now - entry.second > limit; });
}

NatsLink::Clock::time_point NatsLink::nextDue(Clock::time_point now) const {
  Clock::time_point due = now + std::chrono::milliseconds(500);
  if (!outbox_.empty()) due = std::min(due, now + std::chrono::milliseconds(200));
  return due;
}

void NatsLink::send(const std::string &id, Pending &p, Clock::time_point now) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = id.c_str();
  po.MaxWait = kRequestWaitMs;
  const natsStatus s =
      js_PublishAsync(jsc(js_), p.subject.c_str(), p.text.data(), static_cast<int>(p.text.size()), &po);
  p.sent = s == NATS_OK;
  p.sentAt = now;
}

void NatsLink::publish(std::string event) {
  if (!up_) return;
  if (outbox_.size() >= kOutboxMax) return;
  const std::string id = idPrefix_ + std::to_string(nextId_++);
  Pending &p = outbox_[id];
  p.subject = subject_;
  p.text = std::move(event);
  if (connected_ && !needSetUp_) send(id, p, Clock::now());
}

NetworkLink::Claim NatsLink::claimName(std::string_view name, std::string_view site) {
  if (!up_ || kv_ == nullptr || !connected_) return Claim::kUnavailable;
  const std::string key = nameKey(name);
  const std::string value = settings_.bridge + "~" + std::string(site);
  std::uint64_t rev = 0;
  if (kvStore_CreateString(&rev, kvs(kv_), key.c_str(), value.c_str()) == NATS_OK) return Claim::kClaimed;
  kvEntry *e = nullptr;
  const natsStatus s = kvStore_Get(&e, kvs(kv_), key.c_str());
  if (s != NATS_OK) return Claim::kUnavailable;
  const std::string held = kvEntry_ValueString(e) != nullptr ? kvEntry_ValueString(e) : "";
  const std::uint64_t at = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  if (held.substr(0, held.find('~')) != settings_.bridge) return Claim::kTaken;
  // Ours from before a restart or an outage: take it back.
  return kvStore_UpdateString(&rev, kvs(kv_), key.c_str(), value.c_str(), at) == NATS_OK ? Claim::kClaimed
                                                                                       : Claim::kTaken;
}

void NatsLink::renewName(std::string_view name, std::string_view site) {
  if (!up_ || kv_ == nullptr || !connected_) return;
  const std::string value = settings_.bridge + "~" + std::string(site);
  std::uint64_t rev = 0;
  kvStore_PutString(&rev, kvs(kv_), nameKey(name).c_str(), value.c_str());
}

void NatsLink::releaseName(std::string_view name) {
  if (!up_ || kv_ == nullptr || !connected_) return;
  kvStore_Delete(kvs(kv_), nameKey(name).c_str());
}

std::optional<std::string> NatsLink::nameOwner(std::string_view name) {
  if (kv_ == nullptr || !connected_) return std::nullopt;
  kvEntry *e = nullptr;
  const natsStatus s = kvStore_Get(&e, kvs(kv_), nameKey(name).c_str());
  if (s == NATS_NOT_FOUND) return std::string();
  if (s != NATS_OK) return std::nullopt;
  const std::string held = kvEntry_ValueString(e) != nullptr ? kvEntry_ValueString(e) : "";
  kvEntry_Destroy(e);
  return held.substr(0, held.find('~'));
}

}  // namespace qbridge
