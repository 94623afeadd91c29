// Recovery of a distributed query: memory failures (learned threads, evacuation by bids, fetch on
// demand, hand-off, halves) and lost executors (re-scatter to the survivors).
#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/fetch/fetch.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/rates.h"
#include "lake/sql/scattercall.h"
#include "lake/sql/settings.h"
#include "xfer/fetch.h"

namespace vexil::lake {

namespace {
// Guards bidderOverride alone. An empty override makes bidFor use the real estimates, so passing
// an empty function to SetPeerBidder restores them.
std::mutex bidderMu;
PeerBidder bidderOverride;
}  // namespace

void SetPeerBidder(PeerBidder f) {
  std::lock_guard<std::mutex> l(bidderMu);
  bidderOverride = std::move(f);
}

// Asks how many of n members p would take within budgetMs; 0 is a refusal. The override is tried
// first, then a local estimate for this node, the reverse fetcher if it has the peer, and last a
// direct call. A peer that cannot be asked counts as refusing, so recovery moves on to the next
// candidate. With VEXIL_NEGOTIATE off the answer is 0 throughout, which leaves evacuate only its
// hand-off step.
int64_t bidFor(scatterCall& c, participant& p, int64_t n, int64_t budgetMs) {
  if (!settings::on("VEXIL_NEGOTIATE")) return 0;
  PeerBidder b;
  {
    std::lock_guard<std::mutex> l(bidderMu);
    b = bidderOverride;
  }
  if (b) return std::clamp<int64_t>(b(p, c.shape, n, budgetMs), 0, n);
  if (p.self) return EstimateOffer(c.r->Root(), c.shape, n, budgetMs).take;
  if (!p.peer) return 0;
  if (std::shared_ptr<ReverseFetcher> hub = Reverse.Get(); hub && hub->Has(p.peer->NodeID))
    return std::clamp<int64_t>(hub->EstimateReverse(p.peer->NodeID, c.shape, n, budgetMs, bidTimeout()), 0, n);
  std::optional<sync::SecCfg> sec = xfer::SecFor(*c.r, *p.peer);
  auto e = sync::EstimatePeer(p.peer->Host, p.peer->Port, c.env->Library, c.shape, n, budgetMs, bidTimeout(),
                              sec ? &*sec : nullptr);
  if (!e.ok()) return 0;
  return std::clamp<int64_t>(e->Take, 0, n);
}

std::vector<sync::ViewSpec> jobViews(const scatterCall& c, const std::map<std::string, std::vector<std::string>>& by,
                                     const std::map<std::string, std::string>& keys) {
  std::vector<sync::ViewSpec> out;
  for (const auto& [view, hashes] : by) {
    // A view without members is dropped, so a job meant to run over an empty view needs its spec
    // built by hand, as the first round does.
    if (hashes.empty()) continue;
    sync::ViewSpec v;
    v.View = view;
    v.Hashes = hashes;
    if (auto k = keys.find(view); k != keys.end()) v.Key = k->second;
    out.push_back(std::move(v));
  }
  // Broadcast tables go whole with the job, since a join against part of one would lose rows.
  out.insert(out.end(), c.broadcastSpecs.begin(), c.broadcastSpecs.end());
  return out;
}

namespace {

std::vector<sync::ViewSpec> withBroadcast(const scatterCall& c, std::vector<sync::ViewSpec> views) {
  views.insert(views.end(), c.broadcastSpecs.begin(), c.broadcastSpecs.end());
  return views;
}

bool canRunAll(const scatterCall& c, const participant& p, const std::vector<sync::ViewSpec>& views) {
  for (const auto& v : views) {
    if (c.bviews.count(v.View)) continue;
    for (const auto& h : v.Hashes)
      if (!c.st.canRun(p, v.View, h)) return false;
  }
  return true;
}

// Picks who runs views after from failed: the lowest predicted finish with one more member wins.
// Candidates must be alive, eligible, below the load cap, not overloaded and able to run the whole
// share; from competes too unless marked overloaded. With nobody suitable, or VEXIL_SPLIT_HANDOFF
// off, from comes back, so callers compare the result with from to see whether work moved.
participant* handOff(scatterCall& c, participant* from, const std::vector<sync::ViewSpec>& views) {
  if (!settings::on("VEXIL_SPLIT_HANDOFF")) return from;
  participant* pick = c.st.overloaded.count(from) ? nullptr : from;
  for (auto& e : c.st.execs) {
    participant* p = e.get();
    if (p == from || c.st.dead.count(p) || !c.st.eligible(*p) || !canRunAll(c, *p, views) ||
        c.st.overloaded.count(p) || p->load >= c.absorbCap)
      continue;
    if (pick == nullptr || p->etaFor(1) < pick->etaFor(1)) pick = p;
  }
  return pick ? pick : from;
}

std::string rateText(double r) { return fmt::format("{:.2f}", r); }

// Moves members of a failed share to other executors; false when none moved.
bool evacuate(scatterCall& c, participant* from, const std::vector<sync::ViewSpec>& V) {
  // Marked before anything is chosen, which shuts from out of open and handOff. A later success of
  // from clears the mark in the gather loop.
  c.st.overloaded.insert(from);
  // The bid budget: the mean seconds per member of the executors with a rate, times the base load.
  double sum = 0;
  int rated = 0;
  for (auto& e : c.st.execs) {
    double r = e->rate();
    if (r > 0) {
      sum += 1 / r;
      rated++;
    }
  }
  // Rates are members per second, so 1 / r is seconds per member. Rates 2 and 4 give a mean of
  // 0.375 s, and a base load of 8 then makes the budget 3000 ms. With no rate known it is 0.
  int64_t budgetMs = rated ? settings::saturate(sum / rated * static_cast<double>(c.baseLoad) * 1000) : 0;
  int64_t failedN = 0;
  for (const auto& v : V)
    if (!c.bviews.count(v.View)) failedN += static_cast<int64_t>(v.Hashes.size());
  // One bid takes at most half the failed share, rounded up: 5 failed members give a cap of 3. The
  // cap holds per bid, and an executor may win again on a later pass. VEXIL_PEER_SHARE_MAX
  // replaces it when above 0.
  int64_t shareCap = std::max<int64_t>(1, (failedN + 1) / 2);
  if (auto m = settings::intTrimmed("VEXIL_PEER_SHARE_MAX"); m && *m > 0) shareCap = *m;

  std::map<participant*, std::vector<sync::ViewSpec>> moved;
  std::vector<sync::ViewSpec> stuck;
  int64_t movedN = 0, fetched = 0, stuckN = 0, accepted = 0, declined = 0;

  auto open = [&](participant* p) {
    return p != from && !c.st.dead.count(p) && !c.st.overloaded.count(p) && c.st.eligible(*p) && p->load < c.absorbCap;
  };

  for (const auto& v : V) {
    if (c.bviews.count(v.View)) continue;
    std::vector<std::string> remaining = v.Hashes;
    while (!remaining.empty()) {
      struct candHold {
        participant* pt;
        std::vector<std::string> holds;
      };
      std::vector<candHold> cands;
      for (auto& e : c.st.execs) {
        if (!open(e.get())) continue;
        candHold ch{e.get(), {}};
        for (const auto& h : remaining)
          if (c.st.canRun(*e, v.View, h)) ch.holds.push_back(h);
        if (!ch.holds.empty()) cands.push_back(std::move(ch));
      }
      std::stable_sort(cands.begin(), cands.end(),
                       [](const candHold& a, const candHold& b) { return a.pt->etaFor(1) < b.pt->etaFor(1); });
      bool took = false;
      for (auto& ch : cands) {
        int64_t bid = bidFor(c, *ch.pt, static_cast<int64_t>(ch.holds.size()), budgetMs);
        if (bid <= 0) {
          declined++;
          continue;
        }
        int64_t n = std::min({bid, static_cast<int64_t>(ch.holds.size()), shareCap});
        // The load cap binds too: with a cap of 12 and a load of 10, a bid of 5 yields 2 members.
        n = std::min(n, c.absorbCap - ch.pt->load);
        if (n <= 0) {
          declined++;
          continue;
        }
        // The load goes up at once, so the next pass ranks and caps this executor with its new
        // share counted.
        ch.pt->load += n;
        sync::ViewSpec mv;
        mv.View = v.View;
        mv.Key = v.Key;
        mv.Hashes.assign(ch.holds.begin(), ch.holds.begin() + n);
        std::set<std::string> gone(mv.Hashes.begin(), mv.Hashes.end());
        remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                       [&](const std::string& h) { return gone.count(h) > 0; }),
                        remaining.end());
        moved[ch.pt].push_back(std::move(mv));
        movedN += n;
        accepted++;
        took = true;
        break;
      }
      if (took) continue;

      // Fetch on demand: an executor that does not hold the member pulls it from a peer that does.
      bool pulled = false;
      if (c.fetchOnDemand) {
        // Reached when no holder accepted a bid. One member is tried per pass, and from itself may
        // be its source, since running out of memory does not rule an executor out here as being
        // dead does.
        const std::string h = remaining.front();
        participant* source = nullptr;
        for (auto& e : c.st.execs) {
          if (e->self || !e->peer || c.st.dead.count(e.get()) || !c.st.canRun(*e, v.View, h)) continue;
          source = e.get();
          break;
        }
        if (source != nullptr) {
          std::vector<participant*> targets;
          for (auto& e : c.st.execs)
            if (open(e.get())) targets.push_back(e.get());
          std::stable_sort(targets.begin(), targets.end(),
                           [](participant* a, participant* b) { return a->etaFor(1) < b->etaFor(1); });
          for (participant* t : targets) {
            if (bidFor(c, *t, 1, budgetMs) <= 0) {
              declined++;
              continue;
            }
            t->load++;
            sync::ViewSpec mv;
            mv.View = v.View;
            mv.Key = v.Key;
            mv.Hashes = {h};
            mv.From[h] = fmt::format("{}:{}", source->peer->Host, source->peer->Port);
            moved[t].push_back(std::move(mv));
            remaining.erase(remaining.begin());
            movedN++;
            fetched++;
            accepted++;
            pulled = true;
            break;
          }
        }
      }
      if (pulled) continue;

      // Hand-off of the first member alone.
      sync::ViewSpec one;
      one.View = v.View;
      one.Key = v.Key;
      one.Hashes = {remaining.front()};
      // No bid is asked for this step. from is marked overloaded by now, so getting it back means
      // no other executor qualified.
      participant* to = handOff(c, from, {one});
      if (to != from && to->load < c.absorbCap) {
        to->load++;
        moved[to].push_back(std::move(one));
        remaining.erase(remaining.begin());
        movedN++;
        continue;
      }
      sync::ViewSpec rest;
      rest.View = v.View;
      rest.Key = v.Key;
      rest.Hashes = remaining;
      stuckN += static_cast<int64_t>(remaining.size());
      stuck.push_back(std::move(rest));
      break;
    }
  }
  // With nothing moved, no load has changed and no job is queued, so the caller can still fall
  // back to halves.
  if (movedN == 0) return false;

  std::vector<std::string> receivers;
  for (auto& [p, views] : moved) {
    // One view per name: members in the order they were moved, the sources together.
    std::vector<sync::ViewSpec> merged;
    for (auto& v : views) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const sync::ViewSpec& m) { return m.View == v.View; });
      if (it == merged.end()) {
        merged.push_back(v);
        continue;
      }
      it->Hashes.insert(it->Hashes.end(), v.Hashes.begin(), v.Hashes.end());
      it->From.insert(v.From.begin(), v.From.end());
    }
    c.next.push_back(job{p, withBroadcast(c, std::move(merged))});
    double r = p->rate();
    receivers.push_back(r > 0 ? fmt::format("{}@{}/s", p->name, rateText(r)) : p->name + "@?");
  }
  std::sort(receivers.begin(), receivers.end());
  std::string recv;
  for (size_t i = 0; i < receivers.size(); i++) recv += (i ? "," : "") + receivers[i];
  c.env->logf("evacuate: {} ({}/s) ran out of memory — moved {} member(s){} to {}, {} stayed (bids {} ok / {} declined)",
              from->name, rateText(from->rate()), movedN, fetched > 0 ? fmt::format(", {} pulled", fetched) : "", recv,
              stuckN, accepted, declined);
  // May drop below 0, as the budget is tested only before an evacuation starts; from then on
  // failures go straight to halves.
  c.evacBudget -= movedN;
  if (stuckN > 0) {
    auto views = withBroadcast(c, stuck);
    auto [a, b] = splitJobViews(views, c.bviews);
    if (!a.empty() && !b.empty()) {
      c.next.push_back(job{from, a});
      c.next.push_back(job{from, b});
    } else {
      c.next.push_back(job{from, views});
    }
  }
  return true;
}

}  // namespace

// Returns true when jobs queued in c.next replace the failed one; false leaves the error to the
// gather loop. The remedies are tried in order: another thread count, evacuation while its budget
// lasts, then two halves. It runs after the round's threads are joined, so it changes c without a
// lock.
bool handleMemoryFailure(scatterCall& c, const result& res) {
  participant* from = res.j.pt;
  // learned is 0 until the first memory failure, then either the thread count for the coming
  // rounds or -1 for none, so this branch is entered once per query. A second failure in the same
  // round goes on to evacuation.
  if (c.learned == 0) {
    int t = wideKeyThreads();
    if (t > 0 && t != c.partThreads) {
      c.learned = t;
      c.env->logf("learned: {} ran out of memory — retrying the whole query at {} thread(s)", from->name, t);
      c.next.push_back(res.j);
      return true;
    }
    c.learned = -1;
  }
  if (c.evacBudget > 0 && evacuate(c, from, res.j.views)) return true;
  auto [A, B] = splitJobViews(res.j.views, c.bviews);
  if (A.empty() || B.empty()) return false;
  participant* a = handOff(c, from, A);
  participant* b = handOff(c, from, B);
  a->load++;
  b->load++;
  std::string to = (a == from && b == from) ? "" : fmt::format(" -> {}, {}", a->name, b->name);
  c.env->logf("split: {} ran out of memory — retrying its share as two halves{}", from->name, to);
  c.next.push_back(job{a, A});
  c.next.push_back(job{b, B});
  return true;
}

// Gives the members of a lost executor to survivors that can run them. One member without a holder
// fails the query, as the answer would miss its rows. Jobs are gathered in re and queued after the
// last member is placed, so an error adds none to c.next.
base::Status rescatter(scatterCall& c, const result& res) {
  participant* from = res.j.pt;
  c.st.dead.insert(from);
  std::map<participant*, std::map<std::string, std::vector<std::string>>> re;
  int64_t lostN = 0;
  for (const auto& v : res.j.views) {
    if (c.bviews.count(v.View)) continue;
    for (const auto& h : v.Hashes) {
      participant* best = nullptr;
      for (auto& e : c.st.execs) {
        participant* p = e.get();
        if (c.st.dead.count(p) || !c.st.eligible(*p) || !c.st.canRun(*p, v.View, h)) continue;
        if (best == nullptr) {
          best = p;
          continue;
        }
        double wp = p->weight > 0 ? p->weight : 1, wb = best->weight > 0 ? best->weight : 1;
        // Lowest load over weight wins, and a tie keeps the earlier executor: load 5 at weight 2
        // is 2.5 and beats load 3 at weight 1.
        if (static_cast<double>(p->load) / wp < static_cast<double>(best->load) / wb) best = p;
      }
      if (best == nullptr)
        return base::Errorf("member {} of {} was lost with {} — no surviving holder ({} failed: {})", h.substr(0, 10),
                            base::Quote(v.View), from->name, from->name, res.err.message());
      // Counted member by member, so a large lost share spreads over the survivors instead of
      // landing on the one least loaded at the start.
      best->load++;
      re[best][v.View].push_back(h);
    }
    lostN += static_cast<int64_t>(v.Hashes.size());
  }
  if (from->peer) notePeerTransportFailure(from->peer->NodeID);
  c.env->logf("re-scatter: {} failed ({}) — reassigning {} member(s)", from->name, res.err.message(), lostN);
  for (auto& [p, by] : re) c.next.push_back(job{p, jobViews(c, by)});
  return base::OkStatus();
}

}  // namespace vexil::lake
