/*
 * Turns each sharded or grouped workload into one in-memory spec per collection and shard, and
 * passes other workloads through as they are. ExpandLanes drives this: it resolves the group to
 * collection names, asks for a lane count per collection and has laneSpec rewrite a copy of the
 * spec for each lane. LaneOf goes the other way, from a lane id to its parts. The only shared
 * state is a process-wide cache of collection names behind a mutex.
 */
#include "pipespec/lanes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "lake/tables/catalog.h"
#include "pipespec/glob.h"
#include "pipespec/validate.h"

namespace vexil::pipespec {

namespace {

// Accepts "k/n" only when 0 <= k < n, so "2/4" gives (2, 4) while "4/4", "0/0" and "2" give none.
// As k is below n, checking n against the int range covers both casts.
std::optional<std::pair<int, int>> parseShard(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto k = parseInt(s.substr(0, slash));
  auto n = parseInt(s.substr(slash + 1));
  if (!k || !n || *n <= 0 || *k < 0 || *k >= *n || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return std::make_pair(static_cast<int>(*k), static_cast<int>(*n));
}

struct groupNames {
  int64_t high = 0;
  std::vector<std::string> names;
};

struct GroupCatalog {
  std::mutex mu;
  std::map<std::string, groupNames> byRoot;
  std::atomic<int64_t> reads{0};
};

// Never freed, so it stays usable while other static objects are destroyed at exit.
GroupCatalog& groupCatalog() {
  static GroupCatalog* c = new GroupCatalog();
  return *c;
}

}  // namespace

// Splits from the right, so a workload may itself contain '#' but a collection may not:
// "a#b#docs#1/4" gives workload "a#b", collection "docs", shard 1 of 4. An empty workload or
// collection gives none.
std::optional<Lane> LaneOf(const std::string& id) {
  size_t j = id.rfind('#');
  if (j == std::string::npos || j < 1) return std::nullopt;
  auto shard = parseShard(id.substr(j + 1));
  if (!shard) return std::nullopt;
  size_t i = id.rfind('#', j - 1);
  if (i == std::string::npos || i < 1 || i + 1 == j) return std::nullopt;
  Lane l;
  l.Workload = id.substr(0, i);
  l.Collection = id.substr(i + 1, j - i - 1);
  l.Shard = shard->first;
  l.Shards = shard->second;
  return l;
}

std::string WorkloadOf(const std::string& id) {
  auto l = LaneOf(id);
  return l ? l->Workload : id;
}

// An unreadable shard setting or a missing source leaves the default of one fixed lane. Only a
// JSON object whose "auto" is the boolean true makes the bounds automatic.
Bounds ShardBounds(const Spec& s) {
  Bounds b;
  auto sh = SourceShards(s);
  if (!sh.ok() || sh->source == nullptr) return b;
  const std::string v = trim(sh->source->Attr("shards"));
  if (!v.empty() && v[0] == '{') {
    auto j = base::ParseJson(v);
    if (j.ok() && j->is_object()) {
      auto it = j->find("auto");
      if (it != j->end() && it->is_boolean() && it->get<bool>()) {
        auto num = [&](const char* k) {
          auto f = j->find(k);
          return f != j->end() && f->is_number_integer() ? static_cast<int>(f->get<int64_t>()) : 0;
        };
        b.min = num("min");
        b.max = num("max");
        b.automatic = true;
        return b;
      }
    }
  }
  b.min = b.max = sh->count;
  return b;
}

std::string SourceGroup(const Spec& s) {
  for (const auto& n : s.Nodes)
    if (n.Type == "source") return trim(n.Attr("group"));
  return "";
}

// A stored count outside the automatic bounds is dropped, not clamped: with bounds 2 to 8, a
// stored 4 gives 4 but a stored 12 gives 2.
int laneCount(const Spec& s, const std::string& collection) {
  Bounds b = ShardBounds(s);
  if (!b.automatic) return b.min;
  auto it = s.LaneShards.find(collection);
  if (it != s.LaneShards.end() && it->second >= b.min && it->second <= b.max) return static_cast<int>(it->second);
  return b.min;
}

bool groupExcluded(const std::string& name) {
  return name == "pipelines" || name.rfind("pipelines.", 0) == 0 || name.rfind("subscribers.", 0) == 0 ||
         name.rfind("_", 0) == 0;
}

std::vector<std::string> collectionNames(repo::Repo& r) {
  // Read before the listing: if the log grows in between, the names are cached under the older
  // position and the next call lists again, rather than stale names passing as current.
  const int64_t high = r.OpsHigh();
  auto& c = groupCatalog();
  std::lock_guard<std::mutex> lk(c.mu);
  auto it = c.byRoot.find(r.Root());
  if (it != c.byRoot.end() && it->second.high == high) return it->second.names;
  auto names = r.CollectionNames();
  c.reads++;
  // A failed listing is not cached, so the next call tries again.
  if (!names.ok()) return {};
  c.byRoot[r.Root()] = groupNames{high, *names};
  return *names;
}

void ResetGroupCatalog() {
  auto& c = groupCatalog();
  std::lock_guard<std::mutex> lk(c.mu);
  c.byRoot.clear();
  c.reads = 0;
}

int64_t GroupCatalogReads() { return groupCatalog().reads.load(); }

std::vector<std::string> ResolveGroup(repo::Repo* r, const std::string& group) {
  auto pats = splitPatterns(group);
  if (r == nullptr || pats.empty()) return {};
  std::set<std::string> out;
  for (const auto& name : collectionNames(*r)) {
    if (groupExcluded(name)) continue;
    for (const auto& p : pats) {
      auto m = GlobMatch(p, name);
      if (m.ok() && *m) {
        out.insert(name);
        break;
      }
    }
  }
  return {out.begin(), out.end()};
}

// Works in one pass, so a '$' inside an inserted collection name is not expanded again, and a '$'
// that starts no token is copied. For shard 1 of 4, "out_$lane" becomes "out_1/4".
std::string SubstLane(const std::string& text, const Lane& lane) {
  if (text.find('$') == std::string::npos) return text;
  // "$shards" must come before "$shard", which would otherwise match first and leave a stray "s".
  static const std::pair<std::string_view, int> tokens[] = {{"$shards", 0}, {"$shard", 1}, {"$lane", 2}, {"$collection", 3}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    if (text[i] == '$') {
      for (const auto& [tok, which] : tokens) {
        if (text.compare(i, tok.size(), tok) != 0) continue;
        switch (which) {
          case 0: out += std::to_string(lane.Shards); break;
          case 1: out += std::to_string(lane.Shard); break;
          case 2: out += std::to_string(lane.Shard) + "/" + std::to_string(lane.Shards); break;
          default: out += lane.Collection; break;
        }
        i += tok.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

Spec laneSpec(const Spec& s, const Lane& lane) {
  Spec out = s;
  out.Name = lane.ID();
  for (auto& n : out.Nodes) {
    const std::map<std::string, std::string> orig = n.Attrs;
    std::map<std::string, std::string> attrs;
    for (const auto& [k, v] : orig) attrs[k] = SubstLane(v, lane);
    auto get = [&](const char* k) {
      auto it = orig.find(k);
      return it == orig.end() ? std::string() : it->second;
    };
    if (n.Type == "source" && !trim(get("group")).empty()) {
      attrs["collection"] = lane.Collection;
      attrs.erase("group");
    }
    // Without a '$' the table name would be the same in every lane, so each lane gets its own
    // stripe name and laneTarget keeps the plain one. The test reads orig because attrs is already
    // substituted.
    if (n.Type == "target" && trim(get("kind")) == "table" && get("collection").find('$') == std::string::npos &&
        !trim(get("collection")).empty()) {
      const std::string target = trim(get("collection"));
      attrs["laneTarget"] = target;
      attrs["collection"] = lake::StripeTableName(target, lane.Collection, lane.Shard);
    }
    n.Attrs = std::move(attrs);
  }
  out.Lanes.clear();
  out.Lane = lane;
  // Looked up in s because out.Lanes was just cleared. StateBy and StateAt are taken only together
  // with a state, so they describe the one in force.
  auto it = s.Lanes.find(out.Name);
  if (it != s.Lanes.end()) {
    const LanePlan& p = it->second;
    if (!p.Pin.empty()) out.Pin = p.Pin;
    if (p.PinStrict) out.PinStrict = *p.PinStrict;
    if (!p.State.empty()) {
      out.State = p.State;
      out.StateBy = p.StateBy;
      out.StateAt = p.StateAt;
    }
  }
  return out;
}

Expanded ExpandLanes(repo::Repo* r, const std::map<std::string, Spec>& specs, const std::map<std::string, int64_t>& stamps) {
  Expanded out;
  for (const auto& [name, spec] : specs) {
    const int64_t stamp = stamps.count(name) ? stamps.at(name) : 0;
    auto sh = SourceShards(spec);
    const std::string group = SourceGroup(spec);
    auto part = SourcePartition(spec);
    const Bounds b = ShardBounds(spec);
    // A lane is bound to a collection: a source naming neither a group nor a collection (an
    // automatic "shards" of min 1 passes validation without one) makes no lane whose id would not
    // read back; the workload stays whole.
    const bool bound = !group.empty() || (sh.ok() && sh->source != nullptr && !trim(sh->source->Attr("collection")).empty());
    // Validate comes last, so it runs only for workloads that would otherwise split.
    const bool expand =
        sh.ok() && part.ok() && (sh->count > 1 || !group.empty() || b.automatic) && bound && Validate(spec).OK;
    if (!expand) {
      out.specs[name] = spec;
      out.stamps[name] = stamp;
      continue;
    }
    std::vector<std::string> colls;
    if (!group.empty()) colls = ResolveGroup(r, group);
    else colls.push_back(trim(sh->source->Attr("collection")));
    // Made before the loop, so a group that matches nothing still has an entry, with no ids and no
    // specs.
    auto& ids = out.lanes[name];
    for (const auto& c : colls) {
      const int n = laneCount(spec, c);
      for (int k = 0; k < n; ++k) {
        Lane lane{name, c, k, n, *part};
        Spec ls = laneSpec(spec, lane);
        out.specs[ls.Name] = std::move(ls);
        out.stamps[lane.ID()] = stamp;
        ids.push_back(lane.ID());
      }
    }
  }
  return out;
}

}  // namespace vexil::pipespec
