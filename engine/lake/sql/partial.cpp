/*
 * Runs one executor's share of a distributed query and writes its result to a Parquet file.
 * runOnePartial picks the route: this process, a peer's open reverse channel, or a direct dial. A
 * local run goes through RunPartialToFile, which fetches absent members and builds the sandbox and
 * view statements, takes a slot, types the query so that huge integers survive Parquet, and copies
 * the result out. Each local run with members leaves a time and group sample in selfrate.json
 * under the repo root. EstimateOffer and observedGroupsFit read those samples to decide how much
 * work to take and whether full threads fit in memory.
 */
#include "lake/sql/partial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "lake/sql/advice.h"
#include "lake/sql/clauses.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/tables/footers.h"
#include "lake/hooks.h"
#include "lake/sql/rates.h"
#include "lake/sql/settings.h"
#include "lake/stores/stores.h"
#include "lake/tables/views.h"
#include "xfer/fetch.h"

namespace vexil::lake {

namespace {

std::string shortHash(const std::string& h) { return h.substr(0, std::min<size_t>(10, h.size())); }

// Gives "/a" for "/a/b", "/" for "/b", and "." for a bare file name, so the result can always be
// passed to stat.
std::string dirOf(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

std::string withSlash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

// hardware_concurrency may return 0 when the count is unknown, so the result is held to at least
// 1. It is read once and kept for the life of the process.
int64_t cpusAtStart() {
  static const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
  return n;
}

// A DuckDB type as a manifest records it: names, sizes and list brackets, nothing else.
bool plainType(const std::string& t) {
  // partialStmts writes the type into a view statement without quotes, so only this narrow form
  // may pass. "DECIMAL(18, 3)" and "INTEGER[]" match; "STRUCT(a INTEGER)" does not, because
  // parentheses may hold only one or two numbers. A table with such a column gets the untyped
  // empty view instead.
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9_ ]*(\([0-9]+( *, *[0-9]+)?\))?(\[[0-9]*\])*$)");
  return t.size() <= 64 && RE2::FullMatch(t, re);
}

// Doubles each quote inside the name, so a"b becomes "a""b" and cannot end the identifier early.
std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Reads the count that widenHugeints adds to each row of its typing query; the first row that has
// it in a usable form decides. No such column, as when the typing query carried no file list,
// gives 0.
int64_t inRowsOf(const std::vector<nlohmann::ordered_json>& rows) {
  for (const auto& row : rows) {
    auto it = row.find("__in_rows");
    if (it == row.end()) continue;
    if (it->is_number_integer()) return it->get<int64_t>();
    // The count is a DuckDB sum, which may be printed as a float or a string as well as an
    // integer. From a string only the leading digits count: "1234.0" gives 1234.
    if (it->is_number()) return settings::saturate(it->get<double>());
    if (it->is_string()) {
      std::string s = it->get<std::string>();
      size_t d = 0;
      while (d < s.size() && isdigit(static_cast<unsigned char>(s[d]))) d++;
      return settings::parseInt(std::string_view(s).substr(0, d)).value_or(0);
    }
  }
  return 0;
}

}  // namespace

// ---- Settings -----------------------------------------------------------------------------------

int partialConcurrency(int n) {
  int64_t limit = defaultPartialConcurrency;
  if (auto v = settings::parseInt(settings::raw("VEXIL_SCATTER_CONCURRENCY")); v && *v > 0) limit = *v;
  if (n <= 0) return 1;
  return static_cast<int>(std::min<int64_t>(n, limit));
}

// An unset variable gives the built-in cap. Text that is no number, a negative one, or one above a
// million gives 0, which partialStmts takes as no cap.
int wideKeyThreads() {
  std::string v = settings::trimmed(settings::raw("VEXIL_WIDEKEY_THREADS"));
  if (v.empty()) return wideKeyPartialThreads;
  auto n = settings::parseInt(v);
  if (!n || *n < 0 || *n > 1'000'000) return 0;
  return static_cast<int>(*n);
}

// Only queries that group by wide strings get a cap; 0 leaves the thread count alone.
int partialThreads(const Plan* p, const std::vector<TableInfo>& tables) {
  if (!WideStringGroupKeys(p, tables).empty()) return wideKeyThreads();
  return 0;
}

// Matches on message text, since the status carries no kind that tells memory failures apart here.
// The message is lowered first because the phrases below are in lower case.
bool isMemoryFailure(const base::Status& err) {
  if (err.ok()) return false;
  std::string m = err.message();
  for (char& c : m) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return m.find("of private memory on this node") != std::string::npos || m.find("out of memory") != std::string::npos ||
         m.find("failed to allocate") != std::string::npos;
}

// Halves a job by its count of members over the views that are not broadcast. Broadcast views go
// whole into both halves, because each half still needs every row of them. With fewer than two
// members to divide, both results are empty, which tells the caller that the job cannot be split.
std::pair<std::vector<sync::ViewSpec>, std::vector<sync::ViewSpec>> splitJobViews(
    const std::vector<sync::ViewSpec>& views, const std::set<std::string>& broadcast) {
  int64_t total = 0;
  for (const auto& v : views)
    if (!broadcast.count(v.View)) total += static_cast<int64_t>(v.Hashes.size());
  std::vector<sync::ViewSpec> a, b;
  if (total < 2) return {a, b};
  // Counts members across all the divided views, not within one. With one view of 5 members, total
  // / 2 is 2, so the first half gets members 0 and 1 and the second gets the other 3.
  int64_t i = 0;
  for (const auto& v : views) {
    if (broadcast.count(v.View)) {
      a.push_back(v);
      b.push_back(v);
      continue;
    }
    sync::ViewSpec va, vb;
    va.View = vb.View = v.View;
    va.Key = vb.Key = v.Key;
    for (const auto& h : v.Hashes) {
      (i < total / 2 ? va : vb).Hashes.push_back(h);
      i++;
    }
    if (!va.Hashes.empty()) a.push_back(std::move(va));
    if (!vb.Hashes.empty()) b.push_back(std::move(vb));
  }
  return {a, b};
}

// ---- Slots and runs in flight ---------------------------------------------------------------------

namespace {
// Guards slotsFree, and is the mutex slotCv waits on.
std::mutex slotMu;
std::condition_variable slotCv;
int slotsFree = -1;  // made at first use

// Guards inFlight, and is also held by recordSelf while it rewrites the sample file. It is not
// recursive, so nothing that recordSelf calls may lock it.
std::mutex selfMu;
int64_t inFlight = 0;

// One lock per self-rate file.
std::mutex& selfFileLock(const std::string& path) {
  // The map's own lock is held only while the entry is looked up. Entries are never erased, so the
  // returned reference stays valid after that lock is gone.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> l(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}
}  // namespace

// Blocks until a slot is free or the context ends. The function returned gives the slot back and
// must be called exactly once: a second call would raise the count above the real number of slots.
base::Result<std::function<void()>> acquirePartialSlot(const base::Context& ctx) {
  std::unique_lock<std::mutex> l(slotMu);
  if (slotsFree < 0) slotsFree = partialSlots();
  auto reg = ctx.OnDone([] {
    // Taking slotMu before the notify closes the gap between a waiter's check of its condition and
    // its going to sleep; without it, a cancellation landing there would be missed.
    std::lock_guard<std::mutex> g(slotMu);
    slotCv.notify_all();
  });
  slotCv.wait(l, [&] { return slotsFree > 0 || ctx.Done(); });
  // The slot count is tested, not the context, so a caller whose context ended just as a slot came
  // free still gets the slot.
  if (slotsFree <= 0) return ctx.Err();
  slotsFree--;
  return std::function<void()>([] {
    std::lock_guard<std::mutex> g(slotMu);
    slotsFree++;
    // One freed slot can serve one waiter, so one wakeup is enough; a cancellation above has to
    // wake all of them, since it cannot pick out its own.
    slotCv.notify_one();
  });
}

// Must be paired with leavePartial. EstimateOffer multiplies its time per member by this count
// plus one, so a missed leave would shrink later offers for good.
void enterPartial() {
  std::lock_guard<std::mutex> l(selfMu);
  inFlight++;
}
void leavePartial() {
  std::lock_guard<std::mutex> l(selfMu);
  inFlight--;
}
int64_t partialsInFlight() {
  std::lock_guard<std::mutex> l(selfMu);
  return inFlight;
}

// ---- Self-rate samples ------------------------------------------------------------------------------

std::map<std::string, selfSample> loadSelf(const std::string& root) {
  // A file that is absent, unreadable or not a JSON object reads as no samples, and an entry that
  // is not an object is passed over. Callers therefore fall back to their answer for an unknown
  // shape instead of failing.
  std::map<std::string, selfSample> out;
  auto text = base::ReadFile(base::JoinPath(root, "selfrate.json"));
  if (!text.ok()) return out;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return out;
  // A missing or non-numeric field becomes 0, which the readers of a sample treat as unknown.
  auto inum = [](const base::Json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    if (it == o.end() || !it->is_number()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    return settings::saturate(it->get<double>());
  };
  for (const auto& [k, v] : j->items()) {
    if (!v.is_object()) continue;
    selfSample s;
    s.Members = inum(v, "m");
    if (auto it = v.find("s"); it != v.end() && it->is_number()) s.Seconds = it->get<double>();
    s.At = inum(v, "t");
    s.Groups = inum(v, "g");
    s.GroupsMembers = inum(v, "gm");
    out[k] = s;
  }
  return out;
}

// Folds one run into the shape's sample: the new run counts in full and the stored sample at half
// weight, so older runs fade. Runs without a root, members or elapsed time are ignored. A file
// that cannot be encoded or written is dropped silently, as samples are only hints.
void recordSelf(const std::string& root, const std::string& shape, int64_t members, double secs, int64_t groups) {
  if (root.empty() || members <= 0 || secs <= 0) return;
  const std::string path = base::JoinPath(root, "selfrate.json");
  // The whole read, change and write happens under the locks, or two runs ending together would
  // each load the old file and one sample would be lost. The file lock is taken before selfMu;
  // keep that order.
  std::lock_guard<std::mutex> fl(selfFileLock(path));
  std::lock_guard<std::mutex> l(selfMu);
  auto all = loadSelf(root);
  selfSample n;
  n.Members = members;
  n.Seconds = secs;
  n.At = std::chrono::duration_cast<std::chrono::seconds>(scatterClock().Now().time_since_epoch()).count();
  n.Groups = groups;
  n.GroupsMembers = members;
  if (auto it = all.find(shape); it != all.end() && it->second.Members > 0) {
    const selfSample& o = it->second;
    // Example: a stored sample of 100 members in 10 s and a new run of 20 members in 4 s give 70
    // members in 9 s.
    n.Members += o.Members / 2;
    n.Seconds += o.Seconds * 0.5;
    // The group count follows a rise at once but falls by at most half per run, so one run with
    // few groups does not make a heavy shape look light. With 1000 stored, a run of 300 leaves
    // 500, still paired with the member count it was seen at; a run of 600 is taken as it is.
    if (groups < o.Groups / 2) {
      n.Groups = o.Groups / 2;
      n.GroupsMembers = o.GroupsMembers;
    }
  }
  all[shape] = n;
  // Keeps the file to 32 shapes by dropping the one recorded longest ago. One run adds at most one
  // shape, so one removal is enough.
  if (all.size() > 32) {
    auto oldest = all.begin();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->second.At < oldest->second.At) oldest = it;
    all.erase(oldest);
  }
  base::Json doc = base::Json::object();
  for (const auto& [k, s] : all) {
    base::Json e = base::Json::object();
    e["m"] = s.Members;
    e["s"] = s.Seconds;
    e["t"] = s.At;
    if (s.Groups != 0) e["g"] = s.Groups;
    if (s.GroupsMembers != 0) e["gm"] = s.GroupsMembers;
    doc[k] = std::move(e);
  }
  base::JsonStyle st;
  st.sort_keys = true;
  auto text = base::EncodeJson(doc, st);
  if (!text.ok()) return;
  (void)base::WriteFileAtomic(path, *text, 0644);
}

// Says how many of n members this node would take and the seconds they should need. A shape never
// measured is offered one member with -1 for the time, which is how a first sample comes about.
// When not even one member fits the budget, the result is 0 with the time a single member would
// take.
offer EstimateOffer(const std::string& root, const std::string& shape, int64_t n, int64_t budgetMs) {
  if (n <= 0) return {0, 0};
  int64_t busy = partialsInFlight();
  auto all = loadSelf(root);
  auto it = all.find(shape);
  if (it == all.end() || it->second.Members <= 0 || it->second.Seconds <= 0) return {1, -1};
  const selfSample& s = it->second;
  // Assumes that runs in flight share the machine evenly. With 100 members in 10 s on record and
  // one run busy, a member costs 0.1 × 2 = 0.2 s, so a budget of 3000 ms takes 15 members, or n if
  // that is less.
  double per = s.Seconds / static_cast<double>(s.Members) * static_cast<double>(busy + 1);
  double budget;
  if (budgetMs > 0) {
    budget = static_cast<double>(budgetMs) / 1000;
  } else {
    // Without a budget from the caller, half of the shape's recorded seconds is used; the setting
    // replaces that share only when it is positive and finite.
    double share = 0.5;
    if (auto v = settings::floatTrimmed("VEXIL_SELF_BUDGET_SHARE"); v && *v > 0 && !std::isinf(*v)) share = *v;
    budget = s.Seconds * share;
  }
  int64_t take = std::min(n, settings::saturate(budget / per));
  if (take > 0) return {take, per * static_cast<double>(take)};
  return {0, per};
}

// Judges memory by the group count of earlier runs of the same shape. False means "not known to
// fit" as well as "too big": no sample, no groups on record and a sample past its lifetime all end
// there. A lifetime of zero or less turns the age check off.
bool observedGroupsFit(const std::string& root, const std::string& shape, int64_t members, int64_t threads,
                       int64_t total) {
  auto all = loadSelf(root);
  auto it = all.find(shape);
  if (it == all.end() || it->second.Groups <= 0 || it->second.GroupsMembers <= 0) return false;
  const selfSample& s = it->second;
  int64_t ttl = rateTTL().count();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(scatterClock().Now().time_since_epoch()).count();
  if (ttl > 0 && now - s.At > ttl) return false;
  // The products are taken in 128 bits, since groups times members can overflow 64. Groups are
  // scaled up in proportion, so 1000 groups at 10 members count as 3000 at 30, but never down,
  // because fewer members may still hold every group.
  __int128 g = s.Groups;
  if (members > s.GroupsMembers) g = g * members / s.GroupsMembers;
  __int128 lhs = g * std::max<int64_t>(threads, 1) * wideKeyBytesPerGroup / 8;
  return lhs < static_cast<__int128>(total) * 60 / 100;
}

// Decides whether partialStmts may leave out the thread cap. It first estimates from the row count
// of the blobs held here, then from the groups that earlier runs of the shape produced. An unknown
// memory size or row count gives false, which keeps the cap.
bool partialFitsAtFullThreads(repo::Repo& r, const std::string& shape, const std::vector<sync::ViewSpec>& views) {
  int64_t total = memTotalBytes();
  if (total <= 0) return false;
  std::vector<std::string> paths;
  int64_t members = 0;
  for (const auto& v : views) {
    members += static_cast<int64_t>(v.Hashes.size());
    for (const auto& h : v.Hashes)
      if (r.HasBlobLocal(h)) paths.push_back(r.BlobPath(h));
  }
  int64_t rows = mergeRows(paths);
  if (rows <= 0) return false;
  int64_t cpus = cpusAtStart();
  __int128 lhs = static_cast<__int128>(rows) * cpus * wideKeyBytesPerRow / 8;
  if (lhs < static_cast<__int128>(total) * 60 / 100) return true;
  return observedGroupsFit(r.Root(), shape, members, cpus, total);
}

// Splits "host:port" and the bracketed "[host]:port". Text with several colons and no brackets is
// kept whole as the host, since its last colon may belong to the address itself. A port that is
// not a number from 1 to 65535 is replaced by a default instead of being reported.
std::pair<std::string, int> splitSource(const std::string& source) {
  std::string host = source, port = "47801";
  size_t c = source.rfind(':');
  if (c != std::string::npos && source.find(':') == c) {
    host = source.substr(0, c);
    port = source.substr(c + 1);
  } else if (!source.empty() && source.front() == '[') {
    size_t e = source.find("]:");
    if (e != std::string::npos) {
      host = source.substr(1, e - 1);
      port = source.substr(e + 2);
    }
  }
  auto n = settings::parseInt(port);
  int p = (!n || *n <= 0 || *n > 65535) ? 47800 : static_cast<int>(*n);
  return {host, p};
}

// The known peer recorded at the source's host and port (its announced address or one it was
// seen or dialled at); none when no peer is recorded there. Several peers may share a host.
std::optional<repo::PeerInfo> peerAtSource(repo::Repo& r, const std::string& source) {
  auto [host, port] = splitSource(source);
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return std::nullopt;
  // Announced addresses of all peers are tried before any other recorded address, so a peer that
  // announces this host and port wins over one that was merely seen there.
  for (const auto& p : *peers)
    if (!p.Host.empty() && p.Host == host && p.Port == port) return p;
  for (const auto& p : *peers)
    for (const auto& a : r.PeerAddrs(p.NodeID))
      if (a.Host == host && a.Port == port) return p;
  return std::nullopt;
}

// Gives up after partialFetchTimeout. The endpoint carries a SecCfg only when a known peer is
// recorded at the source.
base::Status fetchForPartial(repo::Repo& r, const std::string& hash, const std::string& source) {
  auto [host, port] = splitSource(source);
  std::optional<sync::SecCfg> sec;
  if (auto p = peerAtSource(r, source)) sec = xfer::SecFor(r, *p);
  xfer::Endpoint ep;
  ep.Host = host;
  ep.Port = port;
  ep.Sec = sec;
  return xfer::WireFetchSwarm(r, hash, {ep}, partialFetchTimeout);
}

base::Result<std::string> spillDir(repo::Repo& r) {
  std::string d = base::JoinPath(r.Root(), "tmp");
  // The mode is set again after creation, because a directory that already existed may have
  // another one.
  if (auto st = base::MakeDirs(d, 0700); !st.ok()) return base::Errorf("partial spill dir: {}", st.message());
  ::chmod(d.c_str(), 0700);
  return d;
}

// ---- The run ----------------------------------------------------------------------------------

namespace {

bool knownPeerAt(repo::Repo& r, const std::string& source) { return peerAtSource(r, source).has_value(); }

}  // namespace

// Builds the statements that DuckDB runs ahead of the query, and fetches the members they name, so
// it may block on the network. The order matters: settings must come before the configuration is
// locked, and keys before the views that refer to them. refsOut receives the quoted paths of the
// files read, or nothing when any view has a key.
base::Result<std::vector<std::string>> partialStmts(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                                    const std::string& query, const std::string& outPath,
                                                    const partialOptions& opt, std::vector<std::string>* refsOut) {
  // The run reaches the blob store and its own directory (the output's), nothing of other runs:
  // the spill directory itself holds other runs' directories and is never the output's.
  const std::string blobs = base::JoinPath(r.Root(), "blobs");
  const std::string outDir = dirOf(outPath);
  {
    // Compares device and inode instead of path text, so a symbolic link or another spelling of
    // the spill directory is caught too. A directory that cannot be read by stat passes this
    // check.
    struct stat a {}, b {};
    std::string spill = base::JoinPath(r.Root(), "tmp");
    if (::stat(outDir.c_str(), &a) == 0 && ::stat(spill.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return base::Error("a partial's output needs a directory of its own, not the spill directory");
  }
  if (auto st = checkSandboxLinks({blobs, outDir}); !st.ok()) return st;
  std::vector<std::string> stmts = {"SET preserve_insertion_order=false;",
                                    "SET temp_directory=" + sqlQuote(outDir) + ";"};
  // The cap is added only if the caller asked for one, no general thread cap is set, and the run
  // is not known to fit at full threads. The estimate comes last because it may read file footers.
  if (opt.threads > 0 && ThreadCapStmt().empty() && !partialFitsAtFullThreads(r, shapeKey(query), views))
    stmts.push_back(fmt::format("SET threads={};", opt.threads));
  std::vector<std::string> allowed = {withSlash(blobs), withSlash(outDir)};
  std::string list;
  for (const auto& d : allowed) list += (list.empty() ? "" : ",") + sqlQuote(d);
  // The list has to be set while external access is still on: DuckDB refuses to change it
  // afterwards. With access off, these directories are the exception to the ban, and the lock
  // keeps the query from undoing any of it.
  stmts.push_back("SET allowed_directories=[" + list + "];");
  stmts.push_back("SET enable_external_access=false;");
  stmts.push_back("SET lock_configuration=true;");
  for (const auto& v : views) {
    if (!v.Paths.empty() && IsURI(v.Paths.front())) {
      auto pre = StoreLoadStmts(v.Paths.front());
      stmts.insert(stmts.end(), pre.begin(), pre.end());
      break;
    }
  }
  std::map<std::string, std::string> keyNames;
  for (const auto& v : views) {
    if (v.Key.empty() || keyNames.count(v.Key)) continue;
    std::string name = fmt::format("vexil_k{}", keyNames.size());
    keyNames[v.Key] = name;
    registerDuckSecret(v.Key);
    stmts.push_back(fmt::format("PRAGMA add_parquet_key({}, {});", sqlQuote(name), sqlQuote(v.Key)));
  }
  std::vector<std::string> allRefs;
  for (const auto& v : views) {
    std::vector<std::string> refs;
    for (const auto& h : v.Hashes) {
      if (!r.HasBlob(h)) {
        // With fleetFallback on, the named source is used only if a known peer is recorded there;
        // otherwise the member is sought in the fleet. With it off, any source that is not empty
        // is dialled, and its absence is an error.
        auto from = v.From.find(h);
        bool usable = from != v.From.end() && !from->second.empty() &&
                      (!opt.fleetFallback || knownPeerAt(r, from->second));
        if (usable) {
          if (auto st = fetchForPartial(r, h, from->second); !st.ok())
            return base::WrapAs(st, fmt::format("view {}: fetching member {}… from {}: {}", base::Quote(v.View),
                                                shortHash(h), from->second, st.message()));
        } else if (opt.fleetFallback) {
          if (auto st = fetchMemberFromFleet(r, h, opt.ctx); !st.ok())
            return base::WrapAs(st, fmt::format("view {}: fetching member {}… from the fleet: {}",
                                                base::Quote(v.View), shortHash(h), st.message()));
        } else {
          return base::Errorf("view {}: member {}… not local and no source given — vexil fetch it first",
                              base::Quote(v.View), shortHash(h));
        }
      }
      refs.push_back(sqlQuote(r.BlobPathEnsured(h)));
    }
    for (const auto& p : v.Paths) refs.push_back(sqlQuote(p));
    if (!refs.empty()) {
      std::string joined;
      for (size_t i = 0; i < refs.size(); i++) joined += (i ? "," : "") + refs[i];
      std::string enc;
      if (!v.Key.empty()) enc = fmt::format(", encryption_config={{footer_key: {}}}", sqlQuote(keyNames[v.Key]));
      stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}]{});",
                                  quoteIdent(v.View), joined, enc));
      allRefs.insert(allRefs.end(), refs.begin(), refs.end());
      continue;
    }
    // No members: typed from the table's schema when that is known, so aggregates keep their types.
    std::string cols;
    if (auto s = opt.emptySchemas.find(v.View); s != opt.emptySchemas.end() && !s->second.empty()) {
      for (const auto& c : s->second) {
        // A column without a name (a damaged or foreign manifest) cannot be spelled: untyped then.
        if (!plainType(c.Type) || c.Name.empty()) {
          cols.clear();
          break;
        }
        // Gives a column the right type and no rows, such as NULL::DECIMAL(18,2) AS "price". An
        // untyped NULL could change the type of a sum over it, and this partial's file would then
        // differ from the others'.
        cols += (cols.empty() ? "" : ", ") + fmt::format("NULL::{} AS {}", c.Type, quoteIdent(c.Name));
      }
    }
    if (cols.empty()) {
      stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT NULL WHERE false;", quoteIdent(v.View)));
    } else {
      stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT {} WHERE false;", quoteIdent(v.View), cols));
    }
  }
  if (refsOut) {
    refsOut->clear();
    // The empty list makes typePartial skip both ways of counting rows and its cache, so a run
    // with a keyed view reports 0 input rows.
    if (keyNames.empty()) *refsOut = allRefs;
  }
  return stmts;
}

// DuckDB writes HUGEINT to Parquet as DOUBLE, which loses digits above 2^53, and its sums of
// integers have that type. A column total becomes SELECT * REPLACE (CAST("total" AS DECIMAL(38,0))
// AS "total") FROM (query). A value of more than 38 digits fails the cast rather than being
// rounded. The query must not end in a semicolon, as it is put in parentheses.
std::string widenHugeintCols(const std::vector<nlohmann::ordered_json>& described, const std::string& query) {
  std::vector<std::string> reps;
  for (const auto& row : described) {
    auto t = row.find("column_type");
    auto n = row.find("column_name");
    if (t == row.end() || n == row.end() || !t->is_string() || !n->is_string()) continue;
    std::string type = t->get<std::string>();
    if (type != "HUGEINT" && type != "UHUGEINT") continue;
    std::string q = quoteIdent(n->get<std::string>());
    reps.push_back(fmt::format("CAST({} AS DECIMAL(38,0)) AS {}", q, q));
  }
  if (reps.empty()) return query;
  std::string joined;
  for (size_t i = 0; i < reps.size(); i++) joined += (i ? ", " : "") + reps[i];
  return fmt::format("SELECT * REPLACE ({}) FROM ({})", joined, query);
}

// Asks DuckDB for the result's column types with DESCRIBE, which plans the query without running
// it, and rewrites the query from the answer. When refs are given, the same call also sums the row
// counts in the files' footers, which saves a second DuckDB run.
base::Result<widened> widenHugeints(const std::string& bin, const std::vector<std::string>& stmts,
                                    const std::string& query, const std::vector<std::string>& refs,
                                    const base::Context& ctx) {
  std::string typing = fmt::format("DESCRIBE ({})", query);
  if (!refs.empty()) {
    std::string joined;
    for (size_t i = 0; i < refs.size(); i++) joined += (i ? "," : "") + refs[i];
    typing = fmt::format(
        "SELECT d.*, (SELECT sum(num_rows) FROM parquet_file_metadata([{}])) AS __in_rows FROM (DESCRIBE ({})) d",
        joined, query);
  }
  auto out = runDuckTimed(bin, stmts, typing, true, std::chrono::nanoseconds(0), ctx);
  if (!out.ok()) return base::Wrap(out.status(), "typing the partial");
  std::vector<nlohmann::ordered_json> rows;
  std::string last = lastJSONResult(*out);
  // Blank output counts as no columns and leaves the query unchanged; output that is not a JSON
  // array is an error.
  if (!settings::trimmed(last).empty()) {
    auto j = base::ParseJson(last);
    if (!j.ok() || !j->is_array())
      return base::Errorf("typing the partial: unexpected DuckDB output: {}", base::Short(*out, 200));
    for (const auto& row : *j) rows.push_back(row);
  }
  return widened{widenHugeintCols(rows, query), inRowsOf(rows)};
}

namespace {

// Typings of partials already run: the widened query text by a digest of the DuckDB binary, the
// query and the statements that define its views. Members are content-addressed and the view
// statements name them all, so the same key always types the same; runs with data keys or store
// paths are never kept (their statements hold keys, or name files that change).
class typingCache {
 public:
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, const std::string& query) {
    std::lock_guard<std::mutex> l(mu_);
    // A key already present is left alone and not queued again. Each key thus stands in order_
    // exactly once, which the eviction below depends on to keep the two containers in step.
    if (!byKey_.emplace(key, query).second) return;
    order_.push_back(key);
    // The oldest insertion goes first; get does not renew an entry.
    while (order_.size() > kKept) {
      byKey_.erase(order_.front());
      order_.pop_front();
    }
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    byKey_.clear();
    order_.clear();
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mu_;
  std::map<std::string, std::string> byKey_;
  std::deque<std::string> order_;
};

typingCache& typings() {
  static typingCache c;
  return c;
}

// The input rows of the views' members read from their footers here; none when a view reads
// store paths or any footer cannot be read so (DuckDB counts them then).
std::optional<int64_t> footerInRows(repo::Repo& r, const std::vector<sync::ViewSpec>& views) {
  int64_t total = 0;
  for (const auto& v : views) {
    if (!v.Paths.empty() || !v.Key.empty()) return std::nullopt;
    for (const auto& h : v.Hashes) {
      auto n = fileRowCount(r.BlobPath(h));
      // The bound is tested before the addition, because signed overflow would be undefined.
      if (!n || *n > INT64_MAX - total) return std::nullopt;
      total += *n;
    }
  }
  return total;
}

// The zero bytes keep neighbouring parts from running together, so "ab" with "c" and "a" with "bc"
// get different digests. Only view statements are included: the settings name the run's own output
// directory, and would make every key unique without changing a type.
std::string typingKey(const std::string& bin, const std::vector<std::string>& stmts, const std::string& query) {
  std::string k = bin + '\0' + query;
  for (const auto& s : stmts)
    if (s.rfind("CREATE OR REPLACE VIEW ", 0) == 0) k += '\0' + s;
  return base::Sha256Hex(k);
}

}  // namespace

void resetPartialTypings() { typings().clear(); }

// Yields the widened query and its input rows by the cheapest way open. If the footers can be
// counted here, only the typing may need DuckDB, and a repeated query takes that from the cache.
// Otherwise DuckDB does both and nothing is cached. Rows are counted afresh even on a cache hit,
// as the cache holds only query text.
base::Result<widened> typePartial(repo::Repo& r, const std::string& bin, const std::vector<std::string>& stmts,
                                  const std::vector<sync::ViewSpec>& views, const std::string& query,
                                  const std::vector<std::string>& refs, const base::Context& ctx) {
  std::optional<int64_t> rows;
  if (!refs.empty()) rows = footerInRows(r, views);
  if (!rows) return widenHugeints(bin, stmts, query, refs, ctx);
  const std::string key = typingKey(bin, stmts, query);
  if (auto q = typings().get(key)) return widened{*q, *rows};
  auto w = widenHugeints(bin, stmts, query, {}, ctx);
  if (!w.ok()) return w.status();
  typings().put(key, w->query);
  return widened{w->query, *rows};
}

// Runs a partial on this node from query text to a Parquet file at outPath. The text is expanded
// before it is checked, so the check sees what will really run.
base::Result<partialResult> RunPartialToFile(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                             const std::string& queryIn, const std::string& outPath,
                                             const partialOptions& opt) {
  std::string query = queryIn;
  if (SQLExpandFunc f = SQLExpand.Get()) {
    auto ex = f(r, query);
    if (!ex.ok()) return ex.status();
    query = *ex;
  }
  if (auto st = checkPartialText(query); !st.ok()) return st;
  std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("peer has no DuckDB");
  std::vector<std::string> refs;
  auto stmts = partialStmts(r, views, query, outPath, opt, &refs);
  if (!stmts.ok()) return stmts.status();

  // The slot is taken only after partialStmts has fetched the members, so a slow download does not
  // hold up runs that are ready to use DuckDB.
  auto slot = acquirePartialSlot(opt.ctx);
  if (!slot.ok()) return slot.status();
  // Gives back both the count and the slot on every return below. Nothing may return between this
  // guard and enterPartial, or the count would be lowered without having been raised.
  struct Leave {
    std::function<void()> release;
    ~Leave() {
      leavePartial();
      release();
    }
  } leave{*slot};
  enterPartial();

  int64_t members = 0;
  for (const auto& v : views) members += static_cast<int64_t>(v.Hashes.size());
  // Taken from the expanded query, as in partialStmts, so samples are stored under the key by
  // which they are looked up there.
  const std::string shape = shapeKey(query);
  const auto start = std::chrono::steady_clock::now();
  int64_t groups = 0;
  // Records the sample on whichever return ends the run. It holds groups by reference because the
  // value is known only at the end, and being declared after the other guard it is destroyed
  // first, while the slot is still held.
  struct Record {
    repo::Repo& r;
    const std::string& shape;
    int64_t members;
    std::chrono::steady_clock::time_point start;
    int64_t& groups;
    ~Record() {
      if (members <= 0) return;
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      recordSelf(r.Root(), shape, members, secs, groups);
    }
  } record{r, shape, members, start, groups};

  // The query is placed inside parentheses by DESCRIBE and COPY, where a trailing semicolon would
  // be a syntax error. The loop also handles several, with blanks between them.
  std::string q(trimSpace(query));
  while (!q.empty() && q.back() == ';') q = std::string(trimSpace(std::string_view(q).substr(0, q.size() - 1)));
  auto w = typePartial(r, bin, *stmts, views, q, refs, opt.ctx);
  if (!w.ok()) return w.status();
  auto out = runDuckTimed(bin, *stmts, fmt::format("COPY ({}) TO {} (FORMAT parquet)", w->query, sqlQuote(outPath)),
                          false, QueryTimeout(), opt.ctx);
  if (!out.ok()) return out.status();
  struct stat sb {};
  if (::stat(outPath.c_str(), &sb) != 0) return base::Error("partial produced no output file");
  ::chmod(outPath.c_str(), 0600);
  // The rows of the output stand for the groups the run produced; later memory estimates for this
  // shape rest on them.
  groups = mergeRows({outPath});
  return partialResult{static_cast<int64_t>(sb.st_size), w->inRows};
}

// ---- One job ------------------------------------------------------------------------------------

partialOutcome runOnePartial(repo::Repo& r, const ScatterEnv& env, const participant& pt,
                             const std::vector<sync::ViewSpec>& views, const std::string& query,
                             const std::string& outPath, const std::vector<Table>& tables,
                             const std::set<std::string>& encViews, int threads,
                             const std::map<std::string, std::vector<repo::SchemaCol>>& emptySchemas) {
  partialOutcome out;
  if (pt.self) {
    // Keys are filled into a copy, so the caller's views, which may also go to peers, never carry
    // them.
    std::vector<sync::ViewSpec> copies = views;
    for (auto& v : copies) {
      if (!encViews.count(v.View)) continue;
      for (const Table& t : tables) {
        if (ViewNameOf(t.Name) != v.View) continue;
        std::optional<base::Json> marker;
        if (!t.Man.Encrypted.is_null()) marker = t.Man.Encrypted;
        auto k = ResolveDataKeyMarker(r, marker, t.Name);
        if (k.ok()) v.Key = *k;
        break;
      }
    }
    partialOptions opt;
    opt.threads = threads;
    opt.ctx = env.Ctx;
    opt.emptySchemas = emptySchemas;
    auto res = RunPartialToFile(r, copies, query, outPath, opt);
    if (!res.ok()) {
      out.err = res.status();
      return out;
    }
    out.inRows = res->inRows;
    return out;
  }
  if (!pt.peer) {
    out.err = base::Error("executor without a peer");
    return out;
  }
  // A peer that keeps a reverse channel open here runs its partial over the channel: it may be
  // reachable no other way. A key holder's proof does not travel on a channel, so a job with an
  // encrypted view is not sent there; its members go to the other executors.
  if (std::shared_ptr<ReverseFetcher> hub = Reverse.Get(); hub && hub->Has(pt.peer->NodeID)) {
    for (const auto& v : views) {
      if (encViews.count(v.View)) {
        out.err = base::Errorf("view {} is encrypted and not sent over a reverse channel", base::Quote(v.View));
        out.retryable = true;
        return out;
      }
    }
    auto res = hub->QueryReverse(pt.peer->NodeID, query, views, outPath, QueryTimeout(), threads);
    if (res.ok()) {
      out.inRows = res->InRows;
      return out;
    }
    // Null when the failure is not a QueryError; such a failure does not by itself rule out the
    // direct dial. The dial also needs a live context, a closed channel and a recorded host and
    // port.
    const sync::QueryError* d = res.status().As<sync::QueryError>();
    // A node drops its channel once this node can dial it, and the drop ends the requests still
    // on it. A job cut off that way runs again by direct dial; any other failure (the channel is
    // still there, or the node answered with an error of its own) stays the job's.
    if (env.Ctx.Done() || hub->Has(pt.peer->NodeID) || (d != nullptr && !d->Retryable) ||
        pt.peer->Host.empty() || pt.peer->Port <= 0) {
      out.err = res.status();
      if (d != nullptr) out.retryable = d->Retryable;
      return out;
    }
    env.logf("reverse: {}'s channel closed during its share ({}) — running it by direct dial", pt.name,
             res.status().message());
  }
  std::optional<sync::SecCfg> sec = xfer::SecFor(r, *pt.peer);
  // The executor serves encrypted views only to a requester that proves it holds the key.
  if (sec) sec->HolderKey = r.EncryptionKey();
  auto res = sync::QueryPeer(pt.peer->Host, pt.peer->Port, env.Library, query, views, outPath, QueryTimeout(),
                             threads, sec ? &*sec : nullptr, env.Ctx);
  if (!res.ok()) {
    out.err = res.status();
    // Only the peer protocol's own error says whether another executor may try; any other failure
    // leaves retryable unchanged.
    if (auto d = res.status().As<sync::QueryError>()) out.retryable = d->Retryable;
    return out;
  }
  out.inRows = res->InRows;
  return out;
}

}  // namespace vexil::lake
