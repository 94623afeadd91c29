/*
 * Pulls absent member blobs from peers into the local store, either to satisfy a read, to fill a
 * table within the disk space or to keep followed tables filled. These paths meet in fetchOnce,
 * where concurrent requests for the same blob in one library join a single attempt. A collection
 * whose read still lacks members after a fetch is remembered with a time stamp, and that record
 * refuses further fetches until it ages out or is lifted by a peer that holds a member. Attempts,
 * misses and the follow list each have a mutex of their own; the first two are not held while
 * blobs are fetched.
 */
#include "lake/tables/replicate.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "lake/tables/catalog.h"
#include "lake/fetch/fetch.h"
#include "lake/human.h"
#include "lake/docs/members.h"
#include "lake/docs/notlocal.h"
#include "repo/catalog.h"

namespace vexil::lake {
namespace {

// ---- One attempt per library and blob -------------------------------------------------------

struct flight {
  // Read and written under g_flightMu, like the other fields; st and cancelled mean something only
  // once this is true.
  bool done = false;
  base::Status st;
  bool cancelled = false;  // the attempt ended because its caller's context did
};

std::mutex g_flightMu;
// Shared by the waiters of every blob, so a wake-up may concern another flight and each waiter
// must recheck its own.
std::condition_variable g_flightCv;
std::map<std::string, std::shared_ptr<flight>> g_flights;

// The first caller for a key leads and fetches; later ones wait on the same flight. Each pass of
// the loop either returns or, after a cancelled attempt, starts over as leader or as waiter on a
// newer flight.
base::Status fetchOnce(repo::Repo& r, const std::string& hash, const base::Context& ctx) {
  const std::string key = r.Root() + "\n" + hash;
  while (true) {
    std::shared_ptr<flight> f;
    bool lead = false;
    {
      std::unique_lock<std::mutex> lk(g_flightMu);
      auto it = g_flights.find(key);
      if (it == g_flights.end()) {
        f = std::make_shared<flight>();
        // Lookup and insert happen under one lock, so two callers cannot both become leader for a
        // key.
        g_flights[key] = f;
        lead = true;
      } else {
        f = it->second;
      }
    }
    if (lead) {
      // Runs without g_flightMu, so that other blobs can be fetched meanwhile and waiters can
      // reach their wait.
      MemberFetchFunc fn = replicateFetchFn.Get();
      base::Status st = fn ? fn(r, hash, ctx) : FetchBlob(r, hash, ctx);
      std::lock_guard<std::mutex> lk(g_flightMu);
      f->st = st;
      // Only a failure counts as cancelled: a fetch that succeeded just as the context ended is
      // still shared with the waiters.
      f->cancelled = !st.ok() && ctx.Done();
      f->done = true;
      // Waiters keep the flight alive through their shared_ptr. Removing it from the map lets the
      // next caller start afresh, so a failure is not remembered here.
      g_flights.erase(key);
      g_flightCv.notify_all();
      return st;
    }
    // Another caller is fetching this blob: wait for its outcome (or for this caller's end).
    auto reg = ctx.OnDone([] {
      // Taking the mutex keeps this wake-up from falling between a waiter's check of its context
      // and its sleep, where it would be lost.
      std::lock_guard<std::mutex> lk(g_flightMu);
      g_flightCv.notify_all();
    });
    std::unique_lock<std::mutex> lk(g_flightMu);
    g_flightCv.wait(lk, [&] { return f->done || ctx.Done(); });
    // An outcome that is already there wins over this caller's own ended context.
    if (!f->done) return ctx.Err();
    if (!f->cancelled) return f->st;
    // The first caller gave up; this one tries for itself.
  }
}

std::string followPath(repo::Repo& r) { return base::JoinPath(r.Root(), "follow.json"); }

// Held by SetFollow across its read and write, so that two changes in this process cannot
// overwrite each other.
std::mutex g_followMu;

// The listed names; isList tells a list (even an empty one) from a missing or null one.
std::vector<std::string> readFollow(repo::Repo& r, bool* isList = nullptr) {
  if (isList) *isList = false;
  auto text = base::ReadFile(followPath(r));
  if (!text.ok()) return {};
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return {};
  auto it = j->find("tables");
  if (it == j->end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One entry that is not a string discards the whole list, and isList stays false.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  if (isList) *isList = true;
  return out;
}

// The name with "main." and one type suffix dropped.
std::string followKey(const std::string& name) {
  std::string n = repo::NormalizeName(name);
  for (std::string_view suf : repo::TypeSuffixes) {
    if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0) {
      n.resize(n.size() - suf.size());
      // Stops after one suffix: with .table among them, x.table.table becomes x.table, not x.
      break;
    }
  }
  return n;
}

}  // namespace

int64_t diskFree(const std::string& path) {
  if (DiskFreeFunc f = diskFreeFn.Get()) return f(path);
  struct statvfs s {};
  // -1 stands for unknown, and ReplicateTableWithin then skips its space check.
  if (statvfs(path.c_str(), &s) != 0) return -1;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

std::vector<std::string> MembersOf(repo::Repo& r, const std::string& name) {
  // The collection reading wins over the table one. A failed lookup is treated like an absent one,
  // so an empty result does not prove that the name has no members.
  if (auto c = collectionMembers(r, name, false, true); c.ok() && c->has_value()) return (*c)->Members;
  if (auto t = mergedTable(r, name); t.ok() && t->has_value()) return (*t)->Man.Members;
  return {};
}

FetchCounts FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes, const base::Context& ctx) {
  FetchCounts c;
  for (const auto& h : hashes) {
    // Checked at each turn, not up front, so a hash listed twice is counted once if its first
    // fetch stored it.
    if (r.HasBlob(h)) continue;
    c.Missing++;
    base::Status st = fetchOnce(r, h, ctx);
    if (st.ok()) {
      // With three members missing and the second failing, the result is Missing 3, Fetched 2 and
      // Err naming the second.
      c.Fetched++;
    } else if (c.Err.ok()) {
      c.Err = base::Wrapf(st, "member {}", base::Short(h, 10));
    }
  }
  return c;
}

FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& name, const base::Context& ctx) {
  return FetchMembers(r, MembersOf(r, name), ctx);
}

namespace {

// A collection whose fetch left members missing: when (the miss windows' clock), which members, and
// what the fetch met.
struct writeMiss {
  int64_t at = 0;
  // Also holds the hashes of newest versions that could not be fetched, so a peer holding just one
  // of those can lift the miss.
  std::vector<std::string> members;
  std::string cause;
};

std::mutex g_writeMissMu;
// library root + "\n" + collection file name -> its last miss
std::map<std::string, writeMiss> g_writeMisses;

std::vector<std::string> missingOf(repo::Repo& r, const std::vector<std::string>& members) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (!r.HasBlob(m)) out.push_back(m);
  return out;
}

// The refusal of a write held back by a miss: the read's error, what the fetch met, and when the
// members are asked for again.
base::Status heldBack(const base::Status& read, const writeMiss& w, int64_t now) {
  // A miss at 1000 seen at 1120 leaves 1000 + 300 - 1120 = 180 seconds; the clamp keeps the wait
  // from going negative.
  const int64_t left = std::max<int64_t>(0, w.at + writeMissWindow.count() - now);
  std::string what = read.message();
  what += " (";
  if (!w.cause.empty()) what += "fetching them: " + w.cause + "; ";
  what += fmt::format("asked for again in {}, or as soon as a round with a peer that holds them succeeds)",
                      base::FormatDuration(std::chrono::seconds(left)));
  return base::WrapAs(ErrMembersNotLocal, what);
}

}  // namespace

void ResetWriteMisses() {
  std::lock_guard<std::mutex> lk(g_writeMissMu);
  g_writeMisses.clear();
}

// Works in three steps: copy this library's recent misses under the lock, ask what the peer holds
// without it, then lock again to erase. Returns collection file names with the library root cut
// off.
std::vector<std::string> forgetWriteMissesHeldBy(repo::Repo& r, const std::string& nodeID) {
  std::vector<std::string> lifted;
  if (nodeID.empty()) return lifted;
  const std::string prefix = r.Root() + "\n";
  const int64_t now = missClockNow();
  std::map<std::string, std::vector<std::string>> recent;
  {
    std::lock_guard<std::mutex> lk(g_writeMissMu);
    for (auto it = g_writeMisses.begin(); it != g_writeMisses.end();) {
      // Age is tested before the library, so expired misses of other libraries are dropped here
      // too.
      if (now - it->second.at >= writeMissWindow.count()) {
        it = g_writeMisses.erase(it);  // past the window: the next write fetches anyway
        continue;
      }
      // The prefix ends in a newline, so the root /a does not match the keys of /ab.
      if (it->first.compare(0, prefix.size(), prefix) == 0) recent[it->first] = it->second.members;
      ++it;
    }
  }
  if (recent.empty()) return lifted;
  std::set<std::string> missing;
  for (const auto& [key, members] : recent) missing.insert(members.begin(), members.end());
  const std::set<std::string> held = heldByPeer(r, nodeID, {missing.begin(), missing.end()});
  std::lock_guard<std::mutex> lk(g_writeMissMu);
  // One held member is enough to lift a collection. A key that another thread has already erased
  // is not reported.
  for (const auto& [key, members] : recent)
    if (std::any_of(members.begin(), members.end(), [&](const std::string& h) { return held.count(h) > 0; }) &&
        g_writeMisses.erase(key) > 0)
      lifted.push_back(key.substr(prefix.size()));
  return lifted;
}

namespace {

// Fetches the collection's newest versions that are not held, past any recent miss; the ones
// still missing.
std::vector<std::string> fetchHeads(repo::Repo& r, const std::string& file) {
  for (const std::string& h : missingHeads(r, file))
    if (fetchManifest(r, h)) clearManifestMiss(h);
  return missingHeads(r, file);
}

}  // namespace

void RefetchLifted(repo::Repo& r, const MissesLifted& lifted, const base::Context& ctx) {
  // Manifests come first because the member lists looked up below are drawn from them.
  for (const std::string& h : lifted.manifests) {
    if (ctx.Done()) return;
    if (!r.HasBlob(h) && fetchManifest(r, h)) clearManifestMiss(h);
  }
  for (const std::string& file : lifted.collections) {
    if (ctx.Done()) return;
    (void)fetchHeads(r, file);
    (void)FetchMembers(r, MembersOf(r, file), ctx);
  }
}

// Calls read once, or twice when a fetch was tried in between, so read must be repeatable. Errors
// other than ErrMembersNotLocal pass straight through.
base::Status FetchingMembers(repo::Repo& r, std::string_view collection, const std::function<base::Status()>& read) {
  base::Status st = read();
  if (st.ok() || !st.Is(ErrMembersNotLocal)) return st;
  const std::string file = CollectionName(collection);
  const std::string key = r.Root() + "\n" + file;
  {
    const int64_t now = missClockNow();
    std::lock_guard<std::mutex> lk(g_writeMissMu);
    auto it = g_writeMisses.find(key);
    // At an age of 299 seconds the write is refused without a fetch; at 300 it fetches again.
    if (it != g_writeMisses.end() && now - it->second.at < writeMissWindow.count()) return heldBack(st, it->second, now);
  }
  // The newest versions first: their manifests list members the older ones do not.
  const std::vector<std::string> heads = fetchHeads(r, file);
  const std::vector<std::string> members = MembersOf(r, file);
  FetchCounts c = FetchMembers(r, members);
  base::Status again = read();
  // A different error also clears the miss, since absent members are no longer what stops the
  // read.
  if (again.ok() || !again.Is(ErrMembersNotLocal)) {
    std::lock_guard<std::mutex> lk(g_writeMissMu);
    g_writeMisses.erase(key);
    return again;
  }
  writeMiss w;
  w.at = missClockNow();
  // Checked against the store again, so members that did arrive are left out of the miss.
  w.members = missingOf(r, members);
  w.members.insert(w.members.end(), heads.begin(), heads.end());
  if (!heads.empty() && c.Err.ok())
    c.Err = base::Errorf("newest version {}: no peer gave it", base::Short(heads[0], 10));
  if (!c.Err.ok()) w.cause = std::string(c.Err.message());
  // Built before w is moved into the map; passing w.at as the current time announces the full
  // window.
  base::Status refused = heldBack(again, w, w.at);
  std::lock_guard<std::mutex> lk(g_writeMissMu);
  g_writeMisses[key] = std::move(w);
  return refused;
}

FetchCounts ReplicateTableWithin(const base::Context& ctx, repo::Repo& r, const std::string& name,
                                 const ProgressFunc& progress) {
  FetchCounts c;
  // Every current version's members: a collection written on several nodes lists some members in
  // one version only.
  auto found = mergedTable(r, name);
  if (!found.ok()) {
    c.Err = found.status();
    return c;
  }
  const std::optional<Table>& hit = *found;
  if (!hit) {
    c.Err = base::Errorf("no table named {}", base::Quote(name));
    return c;
  }
  std::vector<std::string> missing;
  int64_t need = 0;
  for (const auto& m : hit->Man.Members) {
    if (r.HasBlob(m)) continue;
    missing.push_back(m);
    // A member without a file record adds nothing to need, so the sum covers known lengths only.
    if (auto rec = r.FileRecord(m); rec.ok()) need += rec->Length;
  }
  c.Missing = static_cast<int64_t>(missing.size());
  int64_t free = diskFree(r.Root());
  // With 2048 MiB free and 512 MiB reserved, up to 1536 MiB of missing members may be fetched;
  // exactly 1536 still fits.
  if (free >= 0 && need > free - diskReserveBytes) {
    c.Err = base::Errorf("won't fit here: {} of missing members, {} free ({} reserve kept)", human(need), human(free),
                         human(diskReserveBytes));
    return c;
  }
  int64_t index = 0;
  for (const auto& h : missing) {
    // An earlier member's failure is kept in preference to the context's error.
    if (ctx.Done()) {
      if (c.Err.ok()) c.Err = ctx.Err();
      return c;
    }
    base::Status st = fetchOnce(r, h, ctx);
    index++;
    if (st.ok()) {
      c.Fetched++;
    } else if (c.Err.ok()) {
      c.Err = base::Wrapf(st, "member {}", base::Short(h, 10));
    }
    // Reports this attempt's own status, whereas c.Err keeps the first failure.
    if (progress) progress(ReplicateProgress{h, index, c.Missing, st});
  }
  return c;
}

base::Status SetFollow(repo::Repo& r, const std::string& table, bool on) {
  std::lock_guard<std::mutex> lk(g_followMu);
  bool isList = false;
  std::vector<std::string> cur = readFollow(r, &isList);
  base::Json list = base::Json::array();
  // Drops the name in this exact spelling before it is appended, so following it again moves it to
  // the end instead of listing it twice.
  for (const auto& t : cur)
    if (t != table) list.push_back(t);
  if (on) list.push_back(table);
  // A missing or null list that gains nothing stays null; a list, even emptied, stays a list.
  base::Json doc = base::Json::object();
  doc["tables"] = isList || on ? list : base::Json(nullptr);
  base::JsonStyle style;
  style.indent = 1;
  style.escape_html = true;
  auto text = base::EncodeJson(doc, style);
  if (!text.ok()) return text.status();
  // Replaced whole: a crash leaves the old list or the new one, never half a file.
  return base::WriteFileAtomic(followPath(r), *text, 0644);
}

std::vector<std::string> Followed(repo::Repo& r) {
  std::lock_guard<std::mutex> lk(g_followMu);
  return readFollow(r);
}

bool IsFollowed(repo::Repo& r, const std::string& name) {
  // Both sides go through followKey, so the spellings are compared in reduced form.
  std::string want = followKey(name);
  for (const auto& f : Followed(r))
    if (followKey(f) == want) return true;
  return false;
}

int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Logger& log) {
  int64_t total = 0;
  // Loops over a copy, so g_followMu is free during the fetches and a change to the list takes
  // effect in the next round. One table's failure does not stop the others.
  for (const auto& name : Followed(r)) {
    if (ctx.Done()) break;
    FetchCounts c = ReplicateTableWithin(ctx, r, name);
    if (!c.Err.ok()) {
      if (log) log(fmt::format("follow {}: {} of {} fetched, stopped: {}", name, c.Fetched, c.Missing, c.Err.message()));
    } else if (c.Fetched > 0 && log) {
      log(fmt::format("follow {}: {} new member(s) fetched", name, c.Fetched));
    }
    // Depends on what arrived, not on success: a table that fetched some members and then failed
    // is warmed as well.
    if (c.Fetched > 0) {
      auto w = WarmTable(r, name);
      if (w.ok() && log && w->Members > 0)
        log(fmt::format("follow {}: warmed {} member(s), {}", name, w->Members, human(w->Bytes)));
    }
    total += c.Fetched;
  }
  return total;
}

}  // namespace vexil::lake
