// The hub record, the registry of open channels ("channels.json"), node names, per-channel
// counters and the wake signals.
#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "channel/internal.h"
#include "lake/docs/find.h"

namespace vexil::channel {

using base::Json;

void Hub::Signal::Fire() {
  std::lock_guard<std::mutex> l(mu);
  fired = true;
  cv.notify_all();
}

// The callback takes mu before notifying, so an end of ctx cannot fall between the predicate's
// check and the sleep and be lost. It is registered before this function locks mu, which the
// callback needs itself.
bool Hub::Signal::Wait(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  cv.wait_until(l, until, [&] { return fired || ctx.Done(); });
  return fired;
}

Hub::Hub(repo::Repo& r, base::Logger log, Tuning t) : r_(r), log_(std::move(log)), t_(std::move(t)) {
  if (!t_.Clock) t_.Clock = &base::SystemClock();
  self_ = r_.Config().NodeID;
  selfName_ = r_.Config().NodeName;
  inWake_ = std::make_shared<Signal>();
  outWake_ = std::make_shared<Signal>();
  auto text = base::ReadFile(base::JoinPath(r_.Root(), "channels.json"));
  if (!text.ok()) return;
  auto v = base::ParseJson(*text);
  if (!v.ok() || !v->is_object()) return;
  // Whatever decodes is kept.
  if (auto c = v->find("channels"); c != v->end() && c->is_object()) {
    for (const auto& [name, o] : c->items()) {
      if (!o.is_object()) continue;
      Opened op;
      auto strings = [](const Json& list, std::vector<std::string>& out) {
        if (!list.is_array()) return;
        for (const Json& s : list) {
          if (s.is_string()) out.push_back(s.get<std::string>());
        }
      };
      if (auto f = o.find("from"); f != o.end()) strings(*f, op.From);
      if (auto f = o.find("collect_from"); f != o.end()) strings(*f, op.CollectFrom);
      channels_[name] = std::move(op);
    }
  }
  if (auto p = v->find("pulled"); p != v->end() && p->is_object()) {
    for (const auto& [ch, peers] : p->items()) {
      if (!peers.is_object()) continue;
      for (const auto& [peer, seq] : peers.items()) {
        if (seq.is_number_integer() || seq.is_number_unsigned()) pulled_[ch][peer] = seq.get<int64_t>();
      }
    }
  }
}

Hub::~Hub() {
  {
    // Set under recMu_, so the recorder cannot check the flag and fall asleep without seeing the
    // change. The thread uses this object, so it is joined before the members go; it exists once
    // record has run.
    std::lock_guard<std::mutex> l(recMu_);
    recStop_ = true;
    recCv_.notify_all();
  }
  if (recThread_.joinable()) recThread_.join();
}

void Hub::logf(const std::string& line) const {
  if (log_) log_(line);
}

bool Hub::sleep(const base::Context& ctx, Duration d) const {
  if (t_.Sleep) return t_.Sleep(ctx, d);
  return ctx.SleepFor(d);
}

// For channel ops on a node whose id starts with 0123456789ab this gives
// channel.ops.out_0123456789ab.
std::string Hub::Outbox(const std::string& channel) const {
  return "channel." + channel + ".out_" + self_.substr(0, 12);
}

std::string Hub::Inbox(const std::string& channel) const {
  return "channel." + channel + ".in_" + self_.substr(0, 12);
}

void Hub::saveLocked() {
  // Written whole under a fresh name and renamed, so a crash never leaves a file that decodes to
  // fewer channels or cursors.
  (void)base::WriteFileAtomic(base::JoinPath(r_.Root(), "channels.json"), EncodeState(channels_, pulled_), 0600);
}

base::Status Hub::Open(const std::string& channel, const std::vector<std::string>& from,
                       const std::vector<std::string>& collectFrom) {
  if (!ValidName(channel)) {
    return base::Errorf("channel name {}: lower-case letters, digits, - and _, at most 48", base::Quote(channel));
  }
  if (from.empty()) return base::Error("say who may send here: node ids or names, or 'any'");
  Opened o;
  for (const std::string& f : from) {
    // The word any replaces what was gathered and ends the loop: alpha, any, x gives just any.
    // Here x is not looked up, but alpha still had to resolve.
    if (f == "any") {
      o.From = {"any"};
      break;
    }
    ASSIGN_OR_RETURN(Resolved r, Resolve(f));
    o.From.push_back(r.ID);
  }
  for (const std::string& c : collectFrom) {
    ASSIGN_OR_RETURN(Resolved r, Resolve(c));
    o.CollectFrom.push_back(r.ID);
  }
  {
    // Reached after all names resolved, so a failing name leaves the old entry as it was. An
    // existing entry is replaced, not merged. wakeOut takes mu_ itself and therefore follows this
    // block.
    std::lock_guard<std::mutex> l(mu_);
    channels_[channel] = std::move(o);
    saveLocked();
  }
  wakeOut();
  return base::Status();
}

// Removes the registry entry alone. Counters, the queued page, cursors and stored documents stay,
// so a channel opened again goes on with its numbers.
void Hub::Close(const std::string& channel) {
  std::lock_guard<std::mutex> l(mu_);
  channels_.erase(channel);
  saveLocked();
}

std::map<std::string, Opened> Hub::Channels() {
  std::lock_guard<std::mutex> l(mu_);
  return channels_;
}

base::Result<Hub::Resolved> Hub::Resolve(const std::string& whoIn) {
  std::string who = whoIn;
  while (!who.empty() && (who.front() == ' ' || who.front() == '\t' || who.front() == '\n' || who.front() == '\r'))
    who.erase(who.begin());
  while (!who.empty() && (who.back() == ' ' || who.back() == '\t' || who.back() == '\n' || who.back() == '\r'))
    who.pop_back();
  if (who.empty()) return base::Error("no node named");
  if (who == self_ || who == selfName_ || (who.size() >= 8 && self_.compare(0, who.size(), who) == 0)) {
    return Resolved{self_, selfName_};
  }
  auto peers = r_.KnownPeers(0);
  std::vector<repo::PeerInfo> list = peers.ok() ? *peers : std::vector<repo::PeerInfo>{};
  // A full id is accepted even when the peer table does not know it, with an empty name, so a node
  // not yet met can be named.
  if (who.size() == 64 && ValidDigest(who)) {
    for (const repo::PeerInfo& p : list) {
      if (p.NodeID == who) return Resolved{who, p.Name};
    }
    return Resolved{who, ""};
  }
  std::vector<std::pair<std::string, std::string>> hits;  // distinct ids, first name seen
  for (const repo::PeerInfo& p : list) {
    bool match = p.NodeID == who || p.Name == who || (who.size() >= 8 && p.NodeID.compare(0, who.size(), who) == 0);
    if (!match) continue;
    // Two rows with the same node id are one hit; two ids sharing a name are two, and the name is
    // then refused as ambiguous.
    bool seen = false;
    for (const auto& h : hits) seen = seen || h.first == p.NodeID;
    if (!seen) hits.emplace_back(p.NodeID, p.Name);
  }
  if (hits.size() == 1) return Resolved{hits[0].first, hits[0].second};
  if (hits.size() > 1) return base::Errorf("{} is {} different peers; use a node id", base::Quote(who), hits.size());
  return base::Errorf("no peer called {} in this node's peer table (a node id, its first 8+ characters, or a name)",
                      base::Quote(who));
}

namespace {

// The greatest value of an integer field over a collection; 0 when none or unreadable.
int64_t greatest(repo::Repo& r, const std::string& coll, const std::string& field, const Json& filter) {
  lake::FindOpts o;
  o.Sort = {{field, true}};
  o.Limit = 1;
  auto docs = lake::DocFindOpts(r, coll, filter, o);
  if (!docs.ok() || docs->empty()) return 0;
  auto v = base::ParseJson((*docs)[0]);
  if (!v.ok() || !v->is_object()) return 0;
  auto it = v->find(field);
  if (it == v->end() || !it->is_number()) return 0;
  return it->is_number_float() ? int64_t(it->get<double>()) : it->get<int64_t>();
}

}  // namespace

// Needs mu_ held. Loads a channel once, until Accept clears loaded_ after a failed put; the next
// call then reads storage again and replaces the Hot, so no reference to a Hot may outlive the
// lock. The ring starts empty with ringFrom at the greatest stored rseq: with 5 stored, Wait after
// 5 uses the ring and after 3 goes to storage.
void Hub::countersLocked(const std::string& channel) {
  if (loaded_[channel]) return;
  loaded_[channel] = true;
  seq_[channel] = greatest(r_, Outbox(channel), "seq", Json::object());
  rseq_[channel] = greatest(r_, Inbox(channel), "rseq", Json::object());
  auto h = std::make_unique<Hot>();
  h->ringFrom = rseq_[channel];
  loadPageLocked(channel, *h);
  hot_[channel] = std::move(h);
}

int64_t Hub::lastSeqFrom(const std::string& channel, const std::string& fromNode) {
  return greatest(r_, Inbox(channel), "seq", Json{{"from", fromNode}});
}

void Hub::loadPageLocked(const std::string& channel, Hot& h) {
  lake::FindOpts o;
  o.Sort = {{"seq", false}};
  // One more than a page, so that a remainder shows: with PendingMax 4 and ten small messages
  // queued, five are fetched, four kept, and the fifth sets more.
  o.Limit = int64_t(t_.PendingMax) + 1;
  Json filter{{"status", "queued"}, {"seq", Json{{"$gt", h.loadedTo}}}};
  auto docs = lake::DocFindOpts(r_, Outbox(channel), filter, o);
  h.more = false;
  if (!docs.ok()) return;
  std::vector<Message> page = fromDocs(*docs);
  std::stable_sort(page.begin(), page.end(), [](const Message& a, const Message& b) { return a.Seq < b.Seq; });
  for (Message& m : page) {
    if (m.Seq <= h.loadedTo) continue;
    const int64_t size = MessageBytes(m);
    // An empty page takes its first message whatever its size; otherwise one larger than
    // PendingBytes would block all behind it.
    if (!h.pending.empty() && (h.pending.size() >= t_.PendingMax || h.bytes + size > t_.PendingBytes)) {
      h.more = true;
      break;
    }
    h.loadedTo = m.Seq;
    h.bytes += size;
    h.pending.push_back(Pending{std::move(m), size});
  }
  h.peak();
}

std::shared_ptr<Hub::Signal> Hub::inSignal() {
  std::lock_guard<std::mutex> l(mu_);
  return inWake_;
}

std::shared_ptr<Hub::Signal> Hub::outSignal() {
  std::lock_guard<std::mutex> l(mu_);
  return outWake_;
}

// Callers must not hold mu_. Fire comes after its release so that woken waiters can take it at
// once, and the shared pointer keeps the old signal alive while a waiter still uses it.
void Hub::wakeIn() {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = std::move(inWake_);
    inWake_ = std::make_shared<Signal>();
  }
  s->Fire();
}

void Hub::wakeOut() {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = std::move(outWake_);
    outWake_ = std::make_shared<Signal>();
  }
  s->Fire();
}

PendingStats Hub::Stats(const std::string& channel) {
  std::lock_guard<std::mutex> l(mu_);
  countersLocked(channel);
  const Hot& h = *hot_[channel];
  return PendingStats{h.pending.size(), h.bytes, h.peakCount, h.peakBytes};
}

std::vector<Message> fromDocs(const std::vector<std::string>& docs) {
  std::vector<Message> out;
  out.reserve(docs.size());
  for (const std::string& d : docs) {
    auto v = base::ParseJson(d);
    if (!v.ok()) continue;
    auto m = MessageFrom(*v);
    if (!m.ok() || m->ID.empty()) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

int64_t MessageBytes(const Message& m) { return int64_t(base::CanonicalJson(MessageJson(m)).size()); }

}  // namespace vexil::channel
