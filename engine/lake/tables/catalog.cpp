/*
 * Builds the list of tables a node can query from its current file versions, and answers name
 * lookups, warming and manifest hydration. localTables drops files over the cap, parses manifest
 * blobs (fetching absent ones when allowed), copies alias targets in and then expands unions.
 * mergeCurrentVersions folds several versions of one name into one entry; mergedTable picks a name
 * from that result, and WarmTable reads that table's members. hydrateManifests is a separate path
 * that starts from recorded hashes instead of the file listing. Miss records, size notes and the
 * replaceable functions are process-wide state behind g_mu, which is released before a fetch, a
 * warm or a database query runs.
 */
#include "lake/tables/catalog.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/fetch/fetch.h"
#include "lake/docs/members.h"
#include "lake/tables/replicate.h"
#include "xfer/fetch.h"

namespace vexil::lake {

namespace {

// Upper-case digits are refused, so a blob has a single spelling and hashes can be compared as
// plain strings, as mergedHeads does.
bool isHash(const base::Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Null counts as an absent list. On false, out may already hold the strings before the bad
// element, so the caller has to discard it.
bool stringList(const base::Json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Reads member -> column -> values. ok tests each value before it is converted, so a single value
// of the wrong type refuses the whole map. As with stringList, out may be partly filled on false.
template <typename T, typename Check>
bool statsMap(const base::Json& v, std::map<std::string, std::map<std::string, std::vector<T>>>& out, Check ok) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [member, cols] : v.items()) {
    if (cols.is_null()) {
      // The lookup alone creates an empty entry, so a null member gives the same result as an
      // empty object.
      out[member];
      continue;
    }
    if (!cols.is_object()) return false;
    auto& m = out[member];
    for (const auto& [col, pair] : cols.items()) {
      if (pair.is_null()) {
        m[col];
        continue;
      }
      if (!pair.is_array()) return false;
      std::vector<T> vals;
      for (const auto& x : pair) {
        if (!ok(x)) return false;
        vals.push_back(x.template get<T>());
      }
      m[col] = std::move(vals);
    }
  }
  return true;
}

// Guards the globals below. It is not recursive: code that holds it must not call nowSeconds,
// missedManifest or another function that locks it.
std::mutex g_mu;
// Manifest hash to the Unix second of the last recorded attempt to get it.
std::map<std::string, int64_t> g_miss;
// Keyed by blob hash, so a new oversized version of the same table is noted again.
std::set<std::string> g_oversize_noted;
FetchManifestFunc g_fetch;
WarmBlobFunc g_warm;
std::function<int64_t()> g_now;

// A replaced clock runs while g_mu is held, so it must not call back into functions here that take
// the lock.
int64_t nowSeconds() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_now) return g_now();
  return static_cast<int64_t>(time(nullptr));
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}
bool isTableFile(std::string_view n) { return endsWith(n, ".table") || endsWith(n, ".collection"); }

// One element of a pattern at p matched against c; advances p past it. Returns -1 when the
// pattern is malformed there.
int matchOne(std::string_view pat, size_t& p, char c) {
  // Returns 1 on a match and 0 on a mismatch. p moves past the element in both cases, so a caller
  // that may retry passes a copy. The caller also ensures p is inside the pattern and handles "*"
  // itself, because here it would count as a plain character.
  char pc = pat[p];
  if (pc == '\\') {
    if (p + 1 >= pat.size()) return -1;
    p += 2;
    return pat[p - 1] == c;
  }
  if (pc == '?') {
    p++;
    return c != '/';
  }
  if (pc == '[') {
    size_t i = p + 1;
    bool neg = false;
    if (i < pat.size() && pat[i] == '^') neg = true, i++;
    // While first is set a "]" is an ordinary character, so "[]a]" matches "]" or "a", and "[]"
    // alone is malformed. The loop goes on after a hit because it still has to find the closing
    // bracket for p.
    bool matched = false, first = true;
    while (true) {
      if (i >= pat.size()) return -1;
      if (pat[i] == ']' && !first) break;
      first = false;
      char lo = pat[i];
      if (lo == '\\') {
        if (++i >= pat.size()) return -1;
        lo = pat[i];
      }
      i++;
      char hi = lo;
      // A "-" makes a range only when something other than "]" follows: "[a-c]" covers a, b and c,
      // while "[a-]" is the two characters "a" and "-".
      if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
        i++;
        hi = pat[i];
        if (hi == '\\') {
          if (++i >= pat.size()) return -1;
          hi = pat[i];
        }
        i++;
      }
      if (lo <= c && c <= hi) matched = true;
    }
    p = i + 1;
    // The slash test comes after the negation, so "[^a]" does not match "/" either.
    return (matched != neg) && c != '/';
  }
  p++;
  return pc == c;
}

// A pattern is well formed when every element parses.
bool wellFormed(std::string_view pat) {
  // The probe character 'a' is arbitrary: matchOne parses an element to its end before it answers,
  // so whether it reports -1 depends on the pattern alone.
  size_t p = 0;
  while (p < pat.size()) {
    if (pat[p] == '*') {
      p++;
      continue;
    }
    if (matchOne(pat, p, 'a') < 0) return false;
  }
  return true;
}

}  // namespace

// Null is accepted as absent for the known keys other than "vexilTable". A wrong type gives up the
// whole manifest, so callers do not see a half-filled one.
std::optional<Manifest> ParseManifest(std::string_view blob) {
  auto parsed = base::ParseJson(blob);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  Manifest m;
  try {
    for (const auto& [k, v] : j.items()) {
      if (k == "vexilTable") {
        if (!v.is_number_integer()) return std::nullopt;
        m.VexilTable = v.get<int64_t>();
      } else if (k == "name") {
        if (!v.is_null() && !v.is_string()) return std::nullopt;
        if (v.is_string()) m.Name = v.get<std::string>();
      } else if (k == "members") {
        if (v.is_null()) continue;
        if (!v.is_array()) return std::nullopt;
        for (const auto& e : v) {
          if (!isHash(e)) return std::nullopt;
          m.Members.push_back(e.get<std::string>());
        }
      } else if (k == "stats") {
        if (!statsMap<double>(v, m.Stats, [](const base::Json& x) { return x.is_number(); })) return std::nullopt;
      } else if (k == "strStats") {
        if (!statsMap<std::string>(v, m.StrStats, [](const base::Json& x) { return x.is_string(); }))
          return std::nullopt;
      } else if (k == "schema") {
        if (v.is_null()) continue;
        if (!v.is_array()) return std::nullopt;
        for (const auto& c : v) {
          if (!c.is_object()) return std::nullopt;
          SchemaCol col;
          for (const auto& [ck, cv] : c.items()) {
            // Other keys of a column are skipped, whatever their type.
            if (ck != "name" && ck != "type") continue;
            if (!cv.is_null() && !cv.is_string()) return std::nullopt;
            if (cv.is_string()) (ck == "name" ? col.Name : col.Type) = cv.get<std::string>();
          }
          m.Schema.push_back(col);
        }
      } else if (k == "compacted") {
        if (!v.is_null() && !v.is_boolean()) return std::nullopt;
        m.Compacted = v.is_boolean() && v.get<bool>();
      } else if (k == "indexes") {
        if (!stringList(v, m.Indexes)) return std::nullopt;
      } else if (k == "textIndex") {
        if (!stringList(v, m.TextIndex)) return std::nullopt;
      } else if (k == "encrypted") {
        // Kept as raw JSON with no type check here, unlike the other known keys.
        m.Encrypted = v;
      } else if (k == "aliasFor") {
        if (!v.is_null() && !v.is_string()) return std::nullopt;
        if (v.is_string()) m.AliasFor = v.get<std::string>();
      } else if (k == "unionOf") {
        if (!v.is_null() && !v.is_string()) return std::nullopt;
        if (v.is_string()) m.UnionOf = v.get<std::string>();
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Checked after the loop since JSON keys come in no fixed order. A blob without "vexilTable"
  // still has the default 0 and fails here, which is how ordinary JSON files are told from
  // manifests.
  if (m.VexilTable != 1) return std::nullopt;
  if (m.Members.empty() && m.AliasFor.empty() && m.UnionOf.empty()) return std::nullopt;
  return m;
}

// An empty function brings back the default fetch.
void SetFetchManifestFn(FetchManifestFunc f) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_fetch = std::move(f);
}
void SetMissClock(std::function<int64_t()> now) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_now = std::move(now);
}
int64_t missClockNow() { return nowSeconds(); }
// Leaves the replaced fetch, warm and clock functions in place.
void ResetCatalogState() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_miss.clear();
  g_oversize_noted.clear();
}

// Offers all reachable peers to one swarm transfer instead of trying them in turn.
bool fetchManifestFromPeers(repo::Repo& r, const std::string& hash) {
  std::vector<xfer::Endpoint> eps;
  for (const auto& p : ReachablePeers(r)) {
    xfer::Endpoint ep;
    ep.Host = p.Host;
    ep.Port = p.Port;
    ep.Sec = xfer::SecFor(r, p);
    eps.push_back(std::move(ep));
  }
  if (eps.empty()) return false;
  (void)xfer::WireFetchSwarm(r, hash, eps, manifestListFetchTimeout);
  // Whether the blob is held decides, not the transfer's status, so a copy that arrived some other
  // way meanwhile counts too.
  return r.HasBlob(hash);
}

// Copies the function under the lock and calls the copy outside it: a fetch can wait seconds on
// the network, and other threads need g_mu for their miss records.
bool fetchManifest(repo::Repo& r, const std::string& hash) {
  FetchManifestFunc fetch;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    fetch = g_fetch;
  }
  return fetch ? fetch(r, hash) : fetchManifestFromPeers(r, hash);
}

// A false answer is leave to try now, and the attempt is stamped before its outcome is known, so
// the caller clears it after a success. With the window of 300 seconds and an attempt at 1000, a
// call at 1299 returns true; one at 1300 returns false and stamps 1300. A true answer does not
// extend the window.
bool missedManifest(const std::string& hash) {
  // Read before locking because nowSeconds takes g_mu itself; the other way round would deadlock.
  int64_t now = nowSeconds();
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_miss.find(hash);
  if (it != g_miss.end() && now - it->second < manifestMissWindow.count()) return true;
  g_miss[hash] = now;
  return false;
}

void clearManifestMiss(const std::string& hash) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_miss.erase(hash);
}

// Works in three steps: copy the recent misses under the lock, ask the database without it, then
// lock again to erase.
MissesLifted forgetMissesHeldBy(repo::Repo& r, const std::string& nodeID) {
  MissesLifted lifted;
  if (nodeID.empty()) return lifted;
  // Done before the manifest misses are looked at, so held-back collections are lifted even when
  // no manifest was missed.
  lifted.collections = forgetWriteMissesHeldBy(r, nodeID);
  const int64_t now = nowSeconds();
  std::vector<std::string> recent;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto it = g_miss.begin(); it != g_miss.end();) {
      if (now - it->second >= manifestMissWindow.count()) {
        it = g_miss.erase(it);  // past the window: asked for again anyway
        continue;
      }
      recent.push_back(it->first);
      ++it;
    }
  }
  if (recent.empty()) return lifted;
  // Runs without g_mu, so other threads can add or clear misses meanwhile. The erase count below
  // therefore decides what is reported: a hash someone else cleared in between is left out.
  const std::set<std::string> held = heldByPeer(r, nodeID, recent);
  std::lock_guard<std::mutex> lk(g_mu);
  for (const std::string& h : held)
    if (g_miss.erase(h) > 0) lifted.manifests.push_back(h);
  return lifted;
}

// A hash whose query fails counts as not held.
std::set<std::string> heldByPeer(repo::Repo& r, const std::string& nodeID, const std::vector<std::string>& hashes) {
  std::set<std::string> held;
  auto lease = r.DB().Acquire();
  if (!lease.ok()) return held;
  for (const std::string& h : hashes) {
    auto n = (*lease)->QueryInt("SELECT count(*) FROM peer_blobs WHERE node_id = ? AND hash = ?", nodeID, h);
    if (n.ok() && *n > 0) held.insert(h);
  }
  return held;
}

// The pattern is checked in full first, so an error near its end refuses the name even where an
// earlier part already differs.
bool unionMatch(std::string_view pat, std::string_view name) {
  if (!wellFormed(pat)) return false;
  size_t p = 0, n = 0;
  // star_p is the pattern position just after the last star, star_n the end of the name part that
  // star has taken. On a mismatch the star takes one more character and matching resumes at
  // star_p. For "a*c" and "abcc" the star first takes nothing, then "b", which leaves a "c" over,
  // then "bc", and the last "c" matches. "a*c" fails on "a/c" because the star may not take the
  // slash.
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pat.size()) {
      // A copy, since matchOne advances its position on a mismatch too.
      size_t q = p;
      if (matchOne(pat, q, name[n]) == 1) {
        p = q;
        n++;
        continue;
      }
    }
    // Let the last star take one more character, never a "/".
    if (star_p == std::string_view::npos || name[star_n] == '/') return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

// Members are joined in the order of stripes, without removing duplicates, and stripes that lookup
// does not know are skipped. The schema is the first non-empty one. UnionOf is kept so that the
// result is still recognised as a union; Indexes, TextIndex, Encrypted and Compacted stay at their
// defaults.
Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<const Manifest*(const std::string&)>& lookup) {
  Manifest out;
  out.VexilTable = 1;
  out.Name = u.Name;
  out.UnionOf = u.UnionOf;
  for (const auto& s : stripes) {
    const Manifest* m = lookup(s);
    if (!m) continue;
    out.Members.insert(out.Members.end(), m->Members.begin(), m->Members.end());
    if (out.Schema.empty()) out.Schema = m->Schema;
    for (const auto& [k, v] : m->Stats) out.Stats[k] = v;
    for (const auto& [k, v] : m->StrStats) out.StrStats[k] = v;
  }
  return out;
}

// Name, schema, indexes and encryption come from the first version; members are the union in order
// of first sight, so [a, b] and [a, c] give [a, b, c]. A single version is returned unchanged, but
// a real merge leaves AliasFor, UnionOf and Compacted at their defaults. The result is empty only
// for an empty list, so callers that dereference it must pass at least one version.
std::optional<Manifest> mergedHeads(const std::vector<Manifest>& ms) {
  if (ms.empty()) return std::nullopt;
  if (ms.size() == 1) return ms[0];
  Manifest out;
  out.VexilTable = 1;
  out.Name = ms[0].Name;
  out.Schema = ms[0].Schema;
  out.Indexes = ms[0].Indexes;
  out.TextIndex = ms[0].TextIndex;
  out.Encrypted = ms[0].Encrypted;
  std::set<std::string> seen;
  for (const auto& m : ms) {
    for (const auto& h : m.Members)
      if (seen.insert(h).second) out.Members.push_back(h);
    for (const auto& [k, v] : m.Stats) out.Stats[k] = v;
    for (const auto& [k, v] : m.StrStats) out.StrStats[k] = v;
  }
  return out;
}

base::Result<std::vector<Table>> LocalTables(repo::Repo& r) { return localTables(r, true); }

base::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetchManifests) {
  auto files = r.ListFiles(false);
  if (!files.ok()) return files.status();
  std::vector<Table> out;
  for (const auto& f : *files) {
    // Judged by the recorded length, before a blob is read or fetched.
    if (f.Length > manifestListCap) {
      if (isTableFile(f.Name)) {
        bool first;
        {
          std::lock_guard<std::mutex> lk(g_mu);
          first = g_oversize_noted.insert(f.Hash).second;
        }
        if (first)
          fprintf(stderr,
                  "tables: %s manifest is %lld bytes, over the 1 MiB listing cap — not listed until folded (doc "
                  "compact)\n",
                  f.Name.c_str(), static_cast<long long>(f.Length));
      }
      continue;
    }
    if (!r.HasBlob(f.Hash)) {
      // missedManifest must come last: it records an attempt, and a file that will not be fetched
      // must not start a miss window.
      if (!isTableFile(f.Name) || !fetchManifests || missedManifest(f.Hash)) continue;
      FetchManifestFunc fetch;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        fetch = g_fetch;
      }
      bool ok = fetch ? fetch(r, f.Hash) : fetchManifestFromPeers(r, f.Hash);
      // The miss record stays after a failure, which keeps the next listings from asking again
      // until the window ends.
      if (!ok) continue;
      clearManifestMiss(f.Hash);
    }
    auto body = r.ReadBlob(f.Hash);
    if (!body.ok()) continue;
    auto m = ParseManifest(*body);
    // Held files are tried whatever their name, so a failed parse just means the file is not a
    // table.
    if (!m) continue;
    out.push_back(Table{f.Name, f.Hash, std::move(*m), "", {}, ""});
  }
  // Aliases.
  std::map<std::string, Manifest> byName;
  // Aliases are left out as targets, so an alias of an alias stays unresolved and a cycle cannot
  // arise. When a name has several versions, the last one listed is used.
  for (const auto& t : out)
    if (t.Man.AliasFor.empty()) byName[t.Name] = t.Man;
  for (auto& t : out) {
    if (t.Man.AliasFor.empty()) continue;
    t.Alias = t.Man.AliasFor;
    auto it = byName.find(t.Alias);
    // An alias without a target keeps AliasFor set in its manifest, and the union pass skips it.
    if (it == byName.end()) continue;
    // The entry keeps its own file name, hash and manifest name and takes the rest from the
    // target. If the target is a union, UnionOf comes along, so the alias is expanded by the pass
    // below; aliases must therefore be resolved first.
    Manifest m = it->second;
    m.AliasFor.clear();
    m.Name = t.Man.Name;
    t.Man = std::move(m);
  }
  // Unions.
  for (auto& t : out) {
    if (t.Man.UnionOf.empty()) continue;
    t.Union = t.Man.UnionOf;
    std::map<std::string, std::vector<Manifest>> cands;
    for (const auto& o : out) {
      // An alias would bring its target's members in a second time. Leaving out other unions,
      // which keep UnionOf after they are resolved, makes the result independent of the order of
      // this loop.
      if (&o == &t || !o.Alias.empty() || !o.Man.AliasFor.empty() || !o.Man.UnionOf.empty()) continue;
      if (unionMatch(t.Union, o.Name)) cands[o.Name].push_back(o.Man);
    }
    std::map<std::string, Manifest> merged;
    // cands is a sorted map, so stripes come in name order. Each entry has at least one manifest,
    // which makes the dereference of mergedHeads valid.
    for (auto& [name, ms] : cands) {
      t.Stripes.push_back(name);
      merged[name] = *mergedHeads(ms);
    }
    t.Man = unionManifest(t.Man, t.Stripes, [&](const std::string& n) -> const Manifest* {
      auto it = merged.find(n);
      return it == merged.end() ? nullptr : &it->second;
    });
  }
  return out;
}

// Indexes are collected before anything is moved. Only the first entry of a name is moved out, so
// the later versions are still intact when they are merged into it.
std::vector<Table> mergeCurrentVersions(repo::Repo& r, std::vector<Table> tables) {
  std::map<std::string, std::vector<size_t>> byName;
  for (size_t i = 0; i < tables.size(); i++) byName[tables[i].Name].push_back(i);
  std::vector<Table> out;
  out.reserve(byName.size());
  for (size_t i = 0; i < tables.size(); i++) {
    const std::vector<size_t>& same = byName[tables[i].Name];
    if (same.front() != i) continue;  // merged into the name's first entry
    Table t = std::move(tables[i]);
    if (same.size() > 1) {
      std::vector<Manifest> ms{t.Man};
      for (size_t k = 1; k < same.size(); k++) ms.push_back(tables[same[k]].Man);
      t.Man = *mergedHeads(ms);
      // mergedHeads does not carry these two over, so they are set again from the first version.
      t.Man.AliasFor = ms[0].AliasFor;
      t.Man.UnionOf = ms[0].UnionOf;
      // Only plain collections are asked for their merged member list; 11 is the length of
      // ".collection". If that list fails or is absent, the members from mergedHeads stand.
      if (t.Alias.empty() && t.Union.empty() && t.Name.size() > 11 &&
          t.Name.compare(t.Name.size() - 11, 11, ".collection") == 0)
        if (auto cm = collectionMembers(r, t.Name, false, true); cm.ok() && cm->has_value())
          t.Man.Members = (*cm)->Members;
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::optional<Table>> mergedTable(repo::Repo& r, std::string_view name, bool fetchManifests) {
  ASSIGN_OR_RETURN(auto listed, localTables(r, fetchManifests));
  const std::string n(name);
  std::vector<Table> same;
  // Filtering comes after the full listing, because aliases and unions need the other tables, but
  // before the merge, so collection member lists are read just for the names that match.
  for (auto& t : listed)
    if (t.Name == n || t.Name == n + ".table" || t.Name == n + ".collection" || t.Name == TableName(n) ||
        t.Name == CollectionName(n))
      same.push_back(std::move(t));
  std::vector<Table> merged = mergeCurrentVersions(r, std::move(same));
  if (merged.empty()) return std::optional<Table>();
  // The name as given wins, then its table form, then its collection form.
  for (const std::string& want : {n, TableName(n), CollectionName(n)})
    for (auto& t : merged)
      if (t.Name == want) return std::optional<Table>(std::move(t));
  return std::optional<Table>(std::move(merged.front()));
}

// Uses the same size and name test as localTables, so it gives the tables that listing leaves out
// for size. A failed file listing also gives an empty result.
std::vector<OversizedTable> OversizedTables(repo::Repo& r) {
  std::vector<OversizedTable> out;
  auto files = r.ListFiles(false);
  if (!files.ok()) return out;
  for (const auto& f : *files)
    if (f.Length > manifestListCap && isTableFile(f.Name)) out.push_back({f.Name, f.Length});
  return out;
}

// A name that already ends in ".table" or ".collection" gets no second suffix.
std::string TableName(std::string_view name) {
  std::string n(name);
  if (!isTableFile(n)) n += ".table";
  return repo::NormalizeName(n);
}

// Applies no size cap, so a table too large for the listing can still exist here.
bool TableExists(repo::Repo& r, std::string_view name) { return currentTable(r, TableName(name)).has_value(); }

// Gives the manifest as stored: aliases and unions are not resolved and forks are not merged.
std::optional<Manifest> currentTable(repo::Repo& r, const std::string& name) {
  auto h = r.ResolveRef(name);
  if (!h.ok()) return std::nullopt;
  auto body = r.ReadBlob(*h);
  if (!body.ok()) return std::nullopt;
  return ParseManifest(*body);
}

// Goes by metadata rows instead of blobs, so it also names versions whose blob is not held, which
// is what hydrateManifests looks for. A database failure gives an empty list.
std::vector<std::string> manifestHashes(repo::Repo& r) {
  std::vector<std::string> out;
  auto lease = r.DB().Acquire();
  if (!lease.ok()) return out;
  auto st = (*lease)->Query("SELECT DISTINCT hash FROM meta WHERE key = 'members'");
  if (!st.ok()) return out;
  (void)st->ForEachRow([&](const auto& row) {
    if (!row.IsNull(0)) out.push_back(row.Text(0));
  });
  return out;
}

int hydrateManifests(const CatalogLog& log, repo::Repo& r) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  struct Want {
    std::string hash, name;
  };
  std::vector<Want> wanted;
  for (const auto& h : manifestHashes(r)) {
    if (r.HasBlob(h)) continue;
    auto rec = r.FileRecord(h);
    if (!rec.ok() || rec->Deleted || rec->Length > manifestListCap) continue;
    // Last of the filters, because it stamps the attempt. The stamp is set before peers are looked
    // up, so a call that finds none alive starts the window as well; forgetMissesHeldBy can lift
    // it early.
    if (missedManifest(h)) continue;
    wanted.push_back({h, rec->Name});
  }
  if (wanted.empty()) return 0;
  auto known = r.KnownPeers(0);
  if (!known.ok()) return 0;
  std::vector<repo::PeerInfo> live;
  for (const auto& p : *known) {
    if (p.Host.empty() || p.Port <= 0) continue;
    if (peerDown(candidateAddrs(r, p).front())) continue;
    live.push_back(p);
  }
  if (live.empty()) {
    say(fmt::format("catalog: {} manifest(s) named but not held, and no known peer to ask", wanted.size()));
    return 0;
  }
  std::map<std::string, std::set<std::string>> holders;  // hash -> node ids
  // If the database cannot be read, holders stays empty and the live peers are simply asked in
  // their listed order.
  if (auto lease = r.DB().Acquire(); lease.ok()) {
    if (auto st = (*lease)->Query("SELECT node_id, hash FROM peer_blobs"); st.ok()) {
      (void)st->ForEachRow([&](const auto& row) { holders[row.Text(1)].insert(row.Text(0)); });
    }
  }
  std::shared_ptr<ReverseFetcher> hub = Reverse.Get();
  int fetched = 0;
  for (const auto& w : wanted) {
    // Holder records are used as a hint: peers without one are still asked, after those with one.
    std::vector<const repo::PeerInfo*> order;
    const auto& hs = holders[w.hash];
    for (const auto& p : live)
      if (hs.count(p.NodeID)) order.push_back(&p);
    for (const auto& p : live)
      if (!hs.count(p.NodeID)) order.push_back(&p);
    for (const repo::PeerInfo* p : order) {
      base::Status st;
      // A peer connected through the reverse hub is asked over that link instead of being dialled.
      // The data lands in a part file, and the fetch counts only once AdoptBlob has accepted it.
      if (hub && hub->Has(p->NodeID)) {
        std::string part = r.PartPath(w.hash);
        st = hub->FetchReverse(p->NodeID, w.hash, part, manifestFetchTimeout);
        if (st.ok()) st = r.AdoptBlob(w.hash, part);
      } else {
        std::optional<sync::SecCfg> sec = xfer::SecFor(r, *p);
        st = WithRankedDial(r, *p, [&](const std::string& host, int port) {
          xfer::Endpoint ep;
          ep.Host = host;
          ep.Port = port;
          ep.Sec = sec;
          return xfer::WireFetchSwarm(r, w.hash, {ep}, manifestFetchTimeout);
        });
      }
      // A failure moves on to the next peer; the first success ends the search for this manifest.
      if (!st.ok()) continue;
      say(fmt::format("catalog: fetched manifest {} from {}", w.name, p->Name.empty() ? p->Host : p->Name));
      clearManifestMiss(w.hash);
      fetched++;
      break;
    }
  }
  if (fetched < static_cast<int>(wanted.size()))
    say(fmt::format(
        "catalog: {} of {} missing manifest(s) could not be fetched — those tables stay invisible to the planner",
        wanted.size() - fetched, wanted.size()));
  return fetched;
}

// Differs from the union pass of localTables in that versions of one name are not merged: the last
// one listed stands.
Manifest resolveUnionWith(repo::Repo&, const Manifest& u,
                          const std::function<base::Result<std::vector<Table>>()>& list) {
  auto ts = list();
  if (!ts.ok()) return u;
  // The pointers refer into ts, which lives until the return; unionManifest copies what it needs
  // from them.
  std::map<std::string, const Manifest*> last;
  for (const auto& t : *ts) {
    if (!t.Alias.empty() || !t.Union.empty() || !t.Man.AliasFor.empty() || !t.Man.UnionOf.empty()) continue;
    if (unionMatch(u.UnionOf, t.Name)) last[t.Name] = &t.Man;
  }
  std::vector<std::string> names;
  for (const auto& [n, m] : last) names.push_back(n);
  return unionManifest(u, names, [&](const std::string& n) -> const Manifest* {
    auto it = last.find(n);
    return it == last.end() ? nullptr : it->second;
  });
}

// An empty function brings back warmBlob.
void SetWarmBlobFn(WarmBlobFunc f) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_warm = std::move(f);
}

// Reads in pieces of 1 MiB into one reused buffer and drops the data, so memory use does not grow
// with the file.
base::Result<int64_t> warmBlob(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return base::Errorf("open {}: {}", path, strerror(errno));
  std::vector<char> buf(1 << 20);
  int64_t n = 0;
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), f)) > 0) n += static_cast<int64_t>(got);
  // fread returns 0 both at the end and on an error, so the flag tells them apart. It has to be
  // read before fclose, after which f is invalid.
  bool bad = ferror(f);
  fclose(f);
  if (bad) return base::Errorf("read {}: failed", path);
  return n;
}

// The lookup may fetch missing manifests from peers, but members are not fetched. Those not held
// locally or failing to read are skipped without an error, so compare Members with the table's own
// count to see whether all were warmed.
base::Result<Warmed> WarmTable(repo::Repo& r, const std::string& table) {
  ASSIGN_OR_RETURN(const std::optional<Table> hit, mergedTable(r, table));
  if (!hit) return base::Errorf("no table named {}", base::Quote(table));
  WarmBlobFunc warm;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    warm = g_warm;
  }
  Warmed w;
  for (const auto& m : hit->Man.Members) {
    if (!r.HasBlobLocal(m)) continue;
    auto n = warm ? warm(r.BlobPath(m)) : warmBlob(r.BlobPath(m));
    if (!n.ok()) continue;
    w.Members++;
    w.Bytes += *n;
  }
  return w;
}

// Target "sales", collection "eu-west.orders" and shard 3 give "sales__lane__eu_west_orders__3".
// Only the collection part is rewritten; the target is used as given and no file suffix is added.
std::string StripeTableName(std::string_view target, std::string_view collection, int shard) {
  std::string c(collection);
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 127 can be.
  for (auto& ch : c)
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '_') ch = '_';
  return std::string(target) + "__lane__" + c + "__" + std::to_string(shard);
}

// Takes the target back out of a StripeTableName: "sales__lane__eu__3.table" gives "sales". The
// cut is at the first marker; a name without one, or with nothing before it, gives an empty
// string.
std::string StripeOf(std::string_view name) {
  std::string n(name);
  if (endsWith(n, ".table")) n.resize(n.size() - 6);
  size_t p = n.find("__lane__");
  if (p == std::string::npos || p == 0) return "";
  return n.substr(0, p);
}

}  // namespace vexil::lake
