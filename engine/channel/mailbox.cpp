// Messages and mailboxes: sending, taking in, holding for pullers, settling, reading inboxes,
// the pull cursors and the background recorder of delivery states.
#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/internal.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"
#include "lake/docs/put.h"

namespace vexil::channel {

using base::Json;

namespace {

// Moves messages through a node's outbox and inbox. Send numbers a message, stores it as queued
// and wakes the pullers waiting in Held, where a puller's cursor settles what it already has;
// Delivered settles by id instead. Accept stores arriving messages under this node's own rseq and
// wakes the readers in Wait. Settling changes memory at once, while a background thread writes the
// new status to storage later, in groups. mu_ guards the memory; writeOut_ and writeIn_ put the
// writes to each side in order and are taken before mu_.
bool allowed(const std::vector<std::string>& from, const std::string& node) {
  for (const std::string& f : from) {
    if (f == "any" || f == node) return true;
  }
  return false;
}

// Adds each attachment at its base64 length, four characters for every started three bytes, plus
// 12: a size of 4 gives (4 + 2) / 3 * 4 + 12 = 20.
int64_t wireBytes(const Message& m) {
  int64_t n = MessageBytes(m);
  for (const Attachment& a : m.Attachments) n += (a.Size + 2) / 3 * 4 + 12;
  return n;
}

}  // namespace

base::Result<Message> Hub::Send(const std::string& channel, const std::string& to, const Json& body,
                                const std::string& thread, const std::string& inReplyTo, const std::string& id,
                                std::vector<Attachment> attachments) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (channels_.count(channel) == 0) {
      // The console's route is how a channel is opened on a node; no command of the host program does it.
      return base::Errorf(
          "channel {} is not open on this node: open it with POST /api/channel/open {{\"channel\": {}, \"from\": "
          "[\"<node>\" or \"any\"]}}",
          base::Quote(channel), base::Quote(channel));
    }
  }
  ASSIGN_OR_RETURN(Resolved rcpt, Resolve(to));
  if (rcpt.ID == self_) return base::Error("that is this node: a message goes to another node");
  std::string msgID = id;
  if (!msgID.empty()) {
    // An id already in the outbox returns the stored message as it is: no new number, no wake, and
    // the new body and recipient are ignored. A caller can thus repeat a send whose outcome it
    // does not know.
    auto got = lake::DocGet(r_, Outbox(channel), msgID);
    if (got.ok() && !got->empty()) {
      auto v = base::ParseJson(*got);
      if (v.ok()) {
        auto m = MessageFrom(*v);
        if (m.ok() && !m->ID.empty()) return *m;
      }
    }
  } else {
    msgID = base::RandomHex(24);
  }
  ASSIGN_OR_RETURN(std::vector<Attachment> kept, keep(std::move(attachments)));
  // The recorder measures its quiet time from this moment, so status writes give way to sends.
  busy_ = nowMs();

  Message m;
  m.ID = msgID;
  m.Channel = channel;
  m.From = self_;
  m.FromName = selfName_;
  m.To = rcpt.ID;
  m.Thread = thread;
  m.InReplyTo = inReplyTo;
  m.Body = body;
  m.TS = nowMs();
  m.Status = "queued";
  m.Attachments = std::move(kept);
  // A message that could not travel alone in one request would wait for ever.
  if (wireBytes(m) + 24 > t_.BatchBytes) {
    return base::Errorf("a message may take {} MiB on the wire; put anything larger in the library and send its hash",
                        t_.BatchBytes >> 20);
  }
  // Outbox writes go in the order their numbers were drawn; sends that arrive while one is being
  // written are stored together by one put.
  auto put = std::make_shared<Put>();
  put->m = std::move(m);
  // Held while the number is drawn and the put is queued, so puts_ is in the order of the numbers.
  // Everything that can refuse the message came earlier, so a refusal uses up no number.
  std::unique_lock<std::mutex> ql(putMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    countersLocked(channel);
    put->m.Seq = ++seq_[channel];
  }
  puts_.push_back(put);
  // The first sender writes for all. If number 1 is being written when 2 and 3 arrive, those two
  // wait here and the leader stores both in its next round.
  if (putLeader_) {
    putCv_.wait(ql, [&] { return put->done; });
  } else {
    putLeader_ = true;
    while (!puts_.empty()) {
      std::vector<std::shared_ptr<Put>> batch(puts_.begin(), puts_.end());
      puts_.clear();
      // Released during the write, or no other sender could queue and there would be nothing to
      // store together.
      ql.unlock();
      writePuts(batch);
      ql.lock();
      for (auto& p : batch) p->done = true;
      putCv_.notify_all();
    }
    // Cleared under the same hold of putMu_ that found puts_ empty, so no put can be left queued
    // with nobody to write it.
    putLeader_ = false;
  }
  ql.unlock();
  if (!put->st.ok()) return put->st;
  // Comes after the message is stored and offered to the page; a puller woken earlier could look,
  // find nothing and sleep again.
  wakeOut();
  return put->m;
}

// Each channel has an outbox of its own, hence one put per channel; a failure marks that channel's
// sends and leaves the others alone.
void Hub::writePuts(const std::vector<std::shared_ptr<Put>>& batch) {
  std::lock_guard<std::mutex> w(writeOut_);
  std::map<std::string, std::vector<std::shared_ptr<Put>>> byChannel;
  for (const auto& p : batch) byChannel[p->m.Channel].push_back(p);
  for (auto& [channel, puts] : byChannel) {
    std::vector<Json> docs;
    docs.reserve(puts.size());
    for (const auto& p : puts) docs.push_back(MessageJson(p->m));
    base::Status st = lake::DocPut(r_, Outbox(channel), docs).status();
    if (!st.ok()) {
      // The numbers stay used.
      for (auto& p : puts) p->st = st;
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    countersLocked(channel);
    Hot& h = *hot_[channel];
    for (const auto& p : puts) {
      const Message& m = p->m;
      // The page may have been loaded between the put and this lock, and then already covers the
      // message; adding it again would hand it out twice.
      if (m.Seq <= h.loadedTo) continue;
      const int64_t size = MessageBytes(m);
      // Past the page's bounds the message stays in storage; the next page brings it.
      if (!h.more && (h.pending.empty() || (h.pending.size() < t_.PendingMax && h.bytes + size <= t_.PendingBytes))) {
        h.pending.push_back(Pending{m, size});
        h.bytes += size;
        h.loadedTo = m.Seq;
        h.peak();
      } else {
        // Once set, later messages stay in storage even if room frees up, since appending one
        // would move loadedTo past those left behind. With PendingMax 4 and ten small sends, 1 to
        // 4 are kept, 5 sets this, and 6 to 10 wait for the next page.
        h.more = true;
      }
    }
  }
}

// Answers with the ids this node holds afterwards, newly stored or already there; whatever is
// missing from the answer was not taken.
base::Result<std::vector<std::string>> Hub::Accept(const std::string& fromNode, const std::string& channel,
                                                   const std::vector<Message>& msgs) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
      return base::Errorf("channel {} is not open on {}", base::Quote(channel), selfName_);
    }
    if (!allowed(it->second.From, fromNode)) {
      return base::Errorf("channel {} on {} does not accept messages from {}", base::Quote(channel), selfName_,
                          fromNode.substr(0, 12));
    }
  }
  busy_ = nowMs();
  // Held for the whole intake, so rseq numbers reach storage in the order drawn and two calls with
  // the same message cannot both store it.
  std::lock_guard<std::mutex> w(writeIn_);
  int64_t seen = 0;
  bool haveSeen = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    countersLocked(channel);
    Hot& h = *hot_[channel];
    if (auto it = h.seen.find(fromNode); it != h.seen.end()) {
      seen = it->second;
      haveSeen = true;
    } else {
      seen = lastSeqFrom(channel, fromNode);
    }
  }
  int64_t top = seen;
  std::vector<std::string> acked;
  std::vector<Message> stored;
  std::set<std::string> inBatch;
  base::Status refusal;
  for (const Message& in : msgs) {
    // Such a message is neither acknowledged nor counted as a refusal, so a batch of nothing else
    // returns an empty list, not an error.
    if (in.ID.empty() || in.From != fromNode || in.To != self_ || in.Channel != channel) continue;
    if (inBatch.count(in.ID) != 0) {
      acked.push_back(in.ID);
      continue;
    }
    // A number above the highest accepted from this sender is taken as new without a lookup. With
    // seen at 7, 8 is stored directly, while 5 is looked up and stored if it is missing, as after
    // an earlier refusal.
    if (in.Seq <= seen) {
      auto got = lake::DocGet(r_, Inbox(channel), in.ID);
      if (got.ok() && !got->empty()) {
        acked.push_back(in.ID);
        inBatch.insert(in.ID);
        continue;
      }
    }
    Message m = in;
    auto kept = keep(m.Attachments);
    if (!kept.ok()) {
      refusal = base::Errorf("message {}: {}", in.ID.substr(0, 12), kept.status().message());
      bool first = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Bounds the memory; after a clear, a message refused before may be logged once more.
        if (refusedLogged_.size() > 100'000) refusedLogged_.clear();
        first = refusedLogged_.insert(channel + "/" + in.ID).second;
      }
      if (first) logf(fmt::format("channel {}: mail from {} refused: {}", channel, fromNode.substr(0, 12), refusal.message()));
      continue;
    }
    m.Attachments = std::move(*kept);
    {
      std::lock_guard<std::mutex> l(mu_);
      m.RSeq = ++rseq_[channel];
    }
    // The status tracks delivery on the sender's side; inbox copies carry none.
    m.Status.clear();
    stored.push_back(std::move(m));
    acked.push_back(in.ID);
    inBatch.insert(in.ID);
    top = std::max(top, in.Seq);
  }
  if (!stored.empty()) {
    std::vector<Json> docs;
    docs.reserve(stored.size());
    for (const Message& m : stored) docs.push_back(MessageJson(m));
    auto put = lake::DocPut(r_, Inbox(channel), docs);
    if (!put.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      // The numbers drawn above were not stored. Clearing this makes countersLocked read them
      // again: with 5 stored and 6 and 7 drawn, the next message gets 6.
      loaded_[channel] = false;
      return put.status();
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      Hot& h = *hot_[channel];
      for (Message& m : stored) h.ring.push_back(std::move(m));
      // ringFrom follows the last message dropped, which keeps the ring complete above it. In a
      // ring of 512, arrivals 1 to 513 leave 2 to 513 and ringFrom 1.
      while (h.ring.size() > RingSize) {
        h.ringFrom = h.ring.front().RSeq;
        h.ring.pop_front();
      }
    }
    wakeIn();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (loaded_[channel]) {
      Hot& h = *hot_[channel];
      auto it = h.seen.find(fromNode);
      if (it == h.seen.end() || it->second < top) h.seen[fromNode] = top;
    }
  }
  (void)haveSeen;
  // A refusal is returned when nothing was acknowledged; otherwise the ids go back and the refusal
  // shows in the log alone.
  if (acked.empty() && !refusal.ok()) return refusal;
  return acked;
}

// Takes the matching messages off the loaded page and queues one mark with the fields to write.
// match runs under mu_, so it must not call back into the hub. Queued messages beyond the page are
// not looked at.
void Hub::settle(const std::string& channel, const std::function<bool(const Message&)>& match, Json set) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(mu_);
    countersLocked(channel);
    Hot& h = *hot_[channel];
    std::deque<Pending> rest;
    for (Pending& p : h.pending) {
      if (match(p.m)) {
        ids.push_back(p.m.ID);
        h.bytes -= p.bytes;
      } else {
        rest.push_back(std::move(p));
      }
    }
    h.pending = std::move(rest);
    // A drained page brings the next one.
    if (h.pending.empty() && h.more) loadPageLocked(channel, h);
  }
  if (ids.empty()) return;
  auto m = std::make_shared<Mark>();
  m->channel = channel;
  m->ids = std::move(ids);
  m->set = std::move(set);
  record(std::move(m));
}

void Hub::Delivered(const std::string& channel, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::set<std::string> want(ids.begin(), ids.end());
  settle(channel, [&](const Message& m) { return want.count(m.ID) != 0; },
         Json{{"status", "delivered"}, {"delivered_ts", nowMs()}});
}

// The limits are tested after a message is added, so one oversized message still goes out. With
// BatchAttach 10 and attachments of 6 bytes each, the sum is 6, then 12, and two messages are
// returned.
std::vector<Message> Hub::pendingFor(const std::string& channel, const std::string& forNode, int64_t after) {
  std::lock_guard<std::mutex> l(mu_);
  countersLocked(channel);
  std::vector<Message> out;
  int64_t attach = 0, bytes = 0;
  for (const Pending& p : hot_[channel]->pending) {
    if (p.m.To != forNode || p.m.Seq <= after) continue;
    out.push_back(p.m);
    for (const Attachment& a : p.m.Attachments) attach += a.Size;
    bytes += p.bytes;
    // Enough for one batch; load cuts it to size.
    if (attach > t_.BatchAttach || bytes > t_.BatchBytes) break;
  }
  return out;
}

base::Result<std::vector<Message>> Hub::Held(const base::Context& ctx, const std::string& forNode,
                                             const std::string& channel, int64_t after, Duration wait) {
  {
    std::lock_guard<std::mutex> l(mu_);
    asked_[{forNode, channel}] = now();
    auto it = channels_.find(channel);
    if (it == channels_.end()) return base::Errorf("channel {} is not open on {}", base::Quote(channel), selfName_);
    if (!allowed(it->second.From, forNode)) {
      return base::Errorf("channel {} on {} is not open to {}", base::Quote(channel), selfName_, forNode.substr(0, 12));
    }
  }
  // The cursor confirms receipt: with 1 to 7 queued, after 5 settles 1 to 5 and returns 6 and 7.
  // Handing out settles nothing, so the same messages come again until the cursor passes them.
  if (after > 0) {
    settle(channel, [&](const Message& m) { return m.To == forNode && m.Seq <= after; },
           Json{{"status", "delivered"}, {"delivered_ts", nowMs()}});
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto sig = outSignal();
    std::vector<Message> msgs = pendingFor(channel, forNode, after);
    if (msgs.empty()) {
      // Tested after a look at the page, so a wait of zero still returns what is there.
      if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return std::vector<Message>{};
      sig->Wait(ctx, deadline);
      if (ctx.Done()) return std::vector<Message>{};
      continue;
    }
    Batch b = load(channel, msgs);
    if (!b.msgs.empty()) return std::move(b.msgs);
  }
}

std::map<std::string, std::vector<Message>> Hub::Queued(const std::string& channel) {
  std::lock_guard<std::mutex> l(mu_);
  countersLocked(channel);
  std::map<std::string, std::vector<Message>> out;
  for (const Pending& p : hot_[channel]->pending) out[p.m.To].push_back(p.m);
  return out;
}

base::Result<Hub::WaitResult> Hub::Wait(const base::Context& ctx, const std::string& channel, int64_t after,
                                        Duration wait) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (channels_.count(channel) == 0) {
      return base::Errorf("channel {} is not open on this node", base::Quote(channel));
    }
    // A negative cursor asks for the present position, from which a reader sees new arrivals and
    // skips the old ones.
    if (after < 0) {
      countersLocked(channel);
      return WaitResult{{}, rseq_[channel]};
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto sig = inSignal();
    std::vector<Message> found;
    bool fromRing = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      countersLocked(channel);
      Hot& h = *hot_[channel];
      // The ring is complete above ringFrom. A cursor below it may need messages already dropped,
      // so storage answers; with ringFrom 1, cursor 0 reads storage and cursor 1 the ring.
      if (after >= h.ringFrom) {
        fromRing = true;
        for (const Message& m : h.ring) {
          if (m.RSeq <= after) continue;
          found.push_back(m);
          if (found.size() >= WaitAnswerMax) break;
        }
      }
    }
    if (!fromRing) {
      lake::FindOpts o;
      o.Sort = {{"rseq", false}};
      o.Limit = int64_t(WaitAnswerMax);
      auto docs = lake::DocFindOpts(r_, Inbox(channel), Json{{"rseq", Json{{"$gt", after}}}}, o);
      if (!docs.ok()) return docs.status();
      found = fromDocs(*docs);
      std::stable_sort(found.begin(), found.end(), [](const Message& a, const Message& b) { return a.RSeq < b.RSeq; });
    }
    if (!found.empty()) {
      located(found);
      // Read before found is moved from. When an answer was cut at WaitAnswerMax, the next call
      // with this cursor goes on behind it.
      const int64_t cursor = found.back().RSeq;
      return WaitResult{std::move(found), cursor};
    }
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return WaitResult{{}, after};
    sig->Wait(ctx, deadline);
    if (ctx.Done()) return WaitResult{{}, after};
  }
}

int64_t Hub::Pulled(const std::string& channel, const std::string& peer) {
  std::lock_guard<std::mutex> l(mu_);
  auto c = pulled_.find(channel);
  if (c == pulled_.end()) return 0;
  auto p = c->second.find(peer);
  return p == c->second.end() ? 0 : p->second;
}

// Cursors move up and not back; an equal or lower seq changes nothing and costs no write.
void Hub::SetPulled(const std::string& channel, const std::string& peer, int64_t seq) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t& cur = pulled_[channel][peer];
  if (seq <= cur) return;
  cur = seq;
  saveLocked();
}

// ---- The status recorder ----------------------------------------------------------------------

void Hub::record(std::shared_ptr<Mark> m) {
  // The thread starts with the first mark, and call_once keeps two concurrent callers from
  // starting two.
  std::call_once(recOnce_, [this] { recThread_ = std::thread([this] { recorder(); }); });
  std::lock_guard<std::mutex> l(recMu_);
  recs_.push_back(std::move(m));
  recKick_ = true;
  recCv_.notify_all();
}

void Hub::recorder() {
  std::unique_lock<std::mutex> l(recMu_);
  for (;;) {
    recCv_.wait(l, [this] { return recKick_ || recStop_; });
    if (recStop_) return;
    recKick_ = false;
    // From here the write waits until no send or intake came for RecordQuiet, but at most
    // RecordMax, so steady traffic cannot put it off for ever. A mark from Flush ends the wait at
    // once.
    const base::WallTime kicked = now();
    for (;;) {
      if (recStop_) return;
      bool flush = false;
      for (const auto& m : recs_) flush = flush || m->done != nullptr;
      const base::WallTime quietSince =
          base::WallTime(std::chrono::milliseconds(busy_.load())) + std::chrono::duration_cast<base::WallTime::duration>(t_.RecordQuiet);
      const base::WallTime t = now();
      if (flush || t >= quietSince || t - kicked >= t_.RecordMax) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietSince - t);
      // The times compared come from the hub's clock, which a test may move by hand, while this
      // wait runs in real time; waking at least every 250 ms notices such a jump.
      recCv_.wait_for(l, std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250), left));
    }
    std::vector<std::shared_ptr<Mark>> marks;
    marks.swap(recs_);
    // record can add marks during the write; they set recKick_, and the next wait returns at once.
    l.unlock();
    writeMarks(std::move(marks));
    l.lock();
  }
}

// Marks with the same channel and status become one group that takes the fields of its last mark.
// Two marks made at 100 and 250 thus both store delivered_ts 250.
void Hub::writeMarks(std::vector<std::shared_ptr<Mark>> marks) {
  struct Group {
    std::string channel, status;
    std::vector<std::string> ids;
    Json set;
  };
  if (t_.BeforeMarks) t_.BeforeMarks();
  std::vector<Group> groups;
  for (const auto& m : marks) {
    // A mark from Flush has no ids; it joins no group and is answered at the end.
    if (m->ids.empty()) continue;
    const std::string status = base::JsonText(m->set, "status");
    Group* g = nullptr;
    for (Group& x : groups) {
      if (x.channel == m->channel && x.status == status) g = &x;
    }
    if (g == nullptr) {
      groups.push_back(Group{m->channel, status, {}, Json()});
      g = &groups.back();
    }
    g->ids.insert(g->ids.end(), m->ids.begin(), m->ids.end());
    g->set = m->set;
  }
  // "$set" of the group's keys on the outbox documents named, none made anew: read, change and
  // put back under the outbox write lock.
  constexpr size_t kChunk = 2000;
  for (const Group& g : groups) {
    std::lock_guard<std::mutex> w(writeOut_);
    // 4500 ids are handled as 2000, 2000 and 500.
    for (size_t at = 0; at < g.ids.size(); at += kChunk) {
      Json in = Json::array();
      for (size_t i = at; i < std::min(g.ids.size(), at + kChunk); ++i) in.push_back(g.ids[i]);
      auto docs = lake::DocFind(r_, Outbox(g.channel), Json{{"_id", Json{{"$in", std::move(in)}}}}, 0);
      if (!docs.ok() || docs->empty()) continue;
      std::vector<Json> out;
      for (const std::string& d : *docs) {
        auto v = base::ParseJson(d);
        if (!v.ok() || !v->is_object()) continue;
        for (const auto& [k, val] : g.set.items()) (*v)[k] = val;
        out.push_back(std::move(*v));
      }
      if (!out.empty()) (void)lake::DocPut(r_, Outbox(g.channel), out);
    }
  }
  // Fired after all groups were handled, so Flush does not return early on a write still running.
  for (const auto& m : marks) {
    if (m->done) m->done->Fire();
  }
}

// Queues an empty mark behind those already waiting; its signal makes the recorder skip the quiet
// time. The wait ends at FlushBound as well and its result is not passed on, so a return does not
// prove that the marks were written.
void Hub::Flush() {
  auto m = std::make_shared<Mark>();
  m->done = std::make_shared<Signal>();
  auto done = m->done;
  record(std::move(m));
  done->Wait(base::Context::Background(),
             std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(t_.FlushBound));
}

}  // namespace vexil::channel
