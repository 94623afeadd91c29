/*
 * Decides which executor reads which member of the scattered tables. buildExecutors lists this
 * node and the live peers, broadcastGaps finds the broadcast members that peers lack and this node
 * could send, and assignMembers gives each target member to one executor able to run it. All three
 * work on one scatterState, whose holders and shipped maps answer what a peer has. Shipments must
 * therefore be recorded in shipped before assignMembers runs, or the peers that received them
 * still count as ineligible.
 */
#include "lake/sql/assign.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/rates.h"

namespace vexil::lake {

bool scatterState::holdsMember(const participant& p, const std::string& hash) const {
  if (p.self) {
    auto it = selfHas_.find(hash);
    // The first answer for this node is kept, a negative one too, so a blob that arrives later is
    // not noticed by the same state.
    if (it != selfHas_.end()) return it->second;
    bool has = r != nullptr && r->HasBlob(hash);
    selfHas_[hash] = has;
    return has;
  }
  if (!p.peer) return false;
  if (auto it = holders.find(hash); it != holders.end() && it->second.count(p.peer->NodeID)) return true;
  if (auto it = shipped.find(p.peer->NodeID); it != shipped.end() && it->second.count(hash)) return true;
  return false;
}

// A peer counts as a key holder only when KeyHolder is exactly 1; any other value is treated as
// having no key.
bool scatterState::holdsKey(const participant& p) const {
  if (p.self) return r != nullptr && !r->EncryptionKey().empty();
  return p.peer && p.peer->KeyHolder == 1;
}

bool scatterState::canRun(const participant& p, const std::string& view, const std::string& hash) const {
  if (!holdsMember(p, hash)) return false;
  return !encViews.count(view) || holdsKey(p);
}

// One missing broadcast member rules the executor out for all targets, because joining against
// part of a broadcast table would lose rows. With no broadcast tables everyone is eligible.
bool scatterState::eligible(const participant& p) const {
  for (const TableInfo& t : broadcast)
    for (const std::string& h : t.Members)
      if (!canRun(p, t.View, h)) return false;
  return true;
}

std::set<std::string> scatterState::broadcastViews() const {
  std::set<std::string> out;
  for (const TableInfo& t : broadcast) out.insert(t.View);
  return out;
}

// This node must stay first, as broadcastGaps takes the front entry for it. Entries are appended,
// so the list should be empty beforehand.
void buildExecutors(scatterState& s, const ScatterEnv& env, const std::vector<repo::PeerInfo>& live) {
  auto self = std::make_unique<participant>();
  self->self = true;
  self->name = "local";
  self->weight = weightFor(env.Identity.NodeName, true);
  s.execs.push_back(std::move(self));
  for (const repo::PeerInfo& p : live) {
    auto e = std::make_unique<participant>();
    e->peer = p;
    e->name = executorName(p);
    e->weight = weightFor(e->name, false);
    s.execs.push_back(std::move(e));
  }
}

// Maps each hash to the node ids recorded as holding it. If the database cannot be leased or
// queried the map is empty, which looks the same as no records.
std::map<std::string, std::set<std::string>> recordedHoldings(repo::Repo& r) {
  std::map<std::string, std::set<std::string>> out;
  auto lease = r.DB().Acquire();
  if (!lease.ok()) return out;
  auto st = (*lease)->Query("SELECT node_id, hash FROM peer_blobs");
  if (!st.ok()) return out;
  (void)st->ForEachRow([&](const auto& row) { out[row.Text(1)].insert(row.Text(0)); });
  return out;
}

int64_t memberBytes(repo::Repo& r, const std::vector<std::string>& hashes) {
  int64_t n = 0;
  // A hash without a file record adds nothing, so the sum can be lower than the real size.
  for (const auto& h : hashes)
    if (auto rec = r.FileRecord(h); rec.ok()) n += rec->Length;
  return n;
}

std::vector<broadcastGap> broadcastGaps(scatterState& s) {
  std::vector<broadcastGap> gaps;
  const participant* self = s.execs.empty() ? nullptr : s.execs.front().get();
  for (auto& e : s.execs) {
    if (e->self || !e->peer) continue;
    broadcastGap g;
    // Points at the participant owned by s.execs, so a gap must not outlive that entry.
    g.pt = e.get();
    for (const TableInfo& t : s.broadcast) {
      bool any = false;
      for (const std::string& h : t.Members) {
        if (s.holdsMember(*e, h)) continue;
        // Only members held here can be sent. One that neither side holds is left out, so filling
        // a peer's gap does not by itself make it eligible.
        if (self == nullptr || !s.holdsMember(*self, h)) continue;
        // Without the key the peer could not read an encrypted member even after receiving it, so
        // sending it would be wasted.
        if (s.encViews.count(t.View) && !s.holdsKey(*e)) continue;
        g.hashes.push_back(h);
        any = true;
      }
      if (any) g.views.push_back(t.View);
    }
    if (g.hashes.empty()) continue;
    g.bytes = memberBytes(*s.r, g.hashes);
    gaps.push_back(std::move(g));
  }
  return gaps;
}

namespace {

// Borrows the table from the targets and the holders from s.execs; it lives only within one
// assignMembers call.
struct memberJob {
  const TableInfo* t;
  std::string h;
  std::vector<participant*> holders;
};

// Needs at least one holder, which assignMembers ensures. The first candidate keeps the member
// unless takesNextMember prefers a later one, and load counts members, not bytes.
void place(const memberJob& m) {
  std::vector<participant*> cands = liveFirst(m.holders);
  participant* best = cands.front();
  for (size_t i = 1; i < cands.size(); i++)
    if (takesNextMember(*cands[i], *best)) best = cands[i];
  best->assigned[m.t->View].push_back(m.h);
  best->load++;
}

}  // namespace

// Collects the holders of every member before placing any, so an error return leaves the
// assignments and loads untouched.
base::Status assignMembers(scatterState& s, const std::vector<TableInfo>& targets) {
  std::vector<memberJob> single, contested;
  for (const TableInfo& t : targets) {
    for (const std::string& h : t.Members) {
      memberJob m{&t, h, {}};
      for (auto& e : s.execs)
        if (s.eligible(*e) && s.canRun(*e, t.View, h)) m.holders.push_back(e.get());
      if (m.holders.empty()) {
        std::string suffix;
        // Separates a member no executor holds from one that is held, but only by executors that
        // cannot run it.
        if (std::none_of(s.execs.begin(), s.execs.end(), [&](const auto& e) { return s.holdsMember(*e, h); })) {
          // Nobody this node can ask holds it: a node that joined through another and never met
          // the holder knows of the member, not of where it is.
          size_t recorded = 0;  // known peers recorded as holding it (none is an executor)
          if (auto it = s.holders.find(h); it != s.holders.end() && s.r != nullptr)
            if (auto known = s.r->KnownPeers(0); known.ok())
              for (const auto& p : *known) recorded += it->second.count(p.NodeID);
          suffix = recorded == 0
                       ? " — this node does not hold it, and its holders are not among this node's known peers "
                         "(sync with a node that knows them, or join one of them)"
                       : fmt::format(" — this node does not hold it, and the {} known peer(s) recorded as holding it "
                                     "are not reachable executors (no address, or no secure wire)",
                                     recorded);
        } else {
          // Here some executor does hold the member. The text names the requirements in force,
          // broadcast tables and key, without telling which one failed.
          if (!s.broadcast.empty()) {
            std::string views;
            for (size_t i = 0; i < s.broadcast.size(); i++) views += (i ? ", " : "") + s.broadcast[i].View;
            suffix = " — an executor also needs the broadcast table(s) " + views +
                     ", which could not be sent (see the broadcast: lines above)";
          }
          if (s.encViews.count(t.View)) suffix += " AND the library key (encrypted table)";
        }
        return base::Errorf("member {} of {} has no reachable participant holding it{}", h.substr(0, 10),
                            base::Quote(t.Name), suffix);
      }
      (m.holders.size() == 1 ? single : contested).push_back(std::move(m));
    }
  }
  // Members with a single holder have no choice, so their load is counted first. If A alone holds
  // m1 and both A and B hold m2, A already has load 1 when m2 is placed.
  for (const auto& m : single) place(m);
  for (const auto& m : contested) place(m);
  // Taken after all placement, and only for executors that received work.
  for (auto& e : s.execs)
    if (e->load > 0) e->assignBasis = e->costBasis();
  return base::OkStatus();
}

}  // namespace vexil::lake
