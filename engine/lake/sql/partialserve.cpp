/*
 * Answers partial queries and cost estimates that peers send through a sync server. A query first
 * passes the view checks, where any key sent along is dropped and an encrypted table's key is
 * looked up locally; it then gets its own spill directory and runs through RunPartialToFile into
 * out.parquet there. Refusals and failures travel back in the answer's Err, with a flag telling
 * whether another executor is worth trying. InstallPartialService hooks both functions into the
 * server, whose handlers keep a pointer to the repo, so the repo must outlive them.
 */
#include "lake/sql/partialserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/sql/partial.h"
#include "lake/sql/scatter.h"
#include "lake/tables/views.h"

namespace vexil::lake {

namespace {

sync::QueryAnswer refuse(std::string msg, bool retry = false) {
  sync::QueryAnswer a;
  a.Err = base::Error(std::move(msg));
  a.Retryable = retry;
  return a;
}

bool validHash(const std::string& h) { return h.size() == 64 && base::IsLowerHex(h); }

// A fresh private directory in the spill directory for one served partial: the run's sandbox
// holds it and the blob store, nothing of other runs.
base::Result<std::string> servedDir(repo::Repo& r) {
  sweepSpill(r);
  auto spill = spillDir(r);
  if (!spill.ok()) return spill.status();
  std::string tmpl = base::JoinPath(*spill, "served-XXXXXX");
  // mkdtemp rewrites the XXXXXX in place, so from here on tmpl holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errorf("partial spill dir: mkdtemp {}: {}", tmpl, std::strerror(errno));
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

// Matches on message text, so rewording either error where it is raised would silently turn it
// into a final refusal.
bool retryable(const base::Status& err) {
  if (isMemoryFailure(err)) return true;
  const std::string& m = err.message();
  return m.find("not local and no source given") != std::string::npos ||
         m.find(": fetching member ") != std::string::npos;
}

}  // namespace

sync::QueryAnswer servePartial(repo::Repo& r, const std::string& requester, bool keyHolder, const std::string& sql,
                               const std::vector<sync::ViewSpec>& viewsIn, int threads) {
  std::vector<sync::ViewSpec> views = viewsIn;
  std::vector<Table> tables;
  bool listed = false;
  for (auto& v : views) {
    if (!v.Paths.empty()) return refuse("paths are not served");
    for (const auto& h : v.Hashes)
      if (!validHash(h)) return refuse(fmt::format("view {}: {} is not a member hash", base::Quote(v.View), base::Quote(h)));
    // Cleared before the table lookup, so a key from the requester can't reach the run even when
    // no table matches the view.
    v.Key.clear();
    if (!listed) {
      auto t = localTables(r, true);
      if (t.ok()) tables = *t;
      listed = true;
    }
    for (const Table& t : tables) {
      if (ViewNameOf(t.Name) != v.View) continue;
      std::optional<base::Json> marker;
      if (!t.Man.Encrypted.is_null()) marker = t.Man.Encrypted;
      if (!markerSet(marker)) break;
      if (!keyHolder || requester.empty())
        return refuse(fmt::format("view {} is encrypted and served only to peers that hold the library key",
                                  base::Quote(v.View)));
      // The key resolved below belongs to this table, so each requested hash must be one of its
      // members first.
      std::set<std::string> members(t.Man.Members.begin(), t.Man.Members.end());
      for (const auto& h : v.Hashes)
        if (!members.count(h))
          return refuse(fmt::format("view {}: member {}… is not a member of that table", base::Quote(v.View),
                                    h.substr(0, 10)));
      auto k = ResolveDataKeyMarker(r, marker, t.Name);
      if (!k.ok()) return refuse(k.status().message());
      v.Key = *k;
      break;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. On 8 CPUs a
  // request for 64 threads becomes 8, and one for -2 becomes 0.
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  partialOptions opt;
  opt.threads = std::clamp(threads, 0, cpus);
  opt.fleetFallback = true;
  auto dir = servedDir(r);
  if (!dir.ok()) return refuse(dir.status().message(), true);
  const std::string out = base::JoinPath(*dir, "out.parquet");
  auto res = RunPartialToFile(r, views, sql, out, opt);
  // A refusal carries no Dir, so the caller could not remove the directory; it has to go here.
  if (!res.ok()) {
    (void)base::RemoveAll(*dir);
    return refuse(res.status().message(), retryable(res.status()));
  }
  sync::QueryAnswer a;
  a.Path = out;
  a.Dir = *dir;
  a.InRows = res->inRows;
  return a;
}

sync::EstimateAnswer serveEstimate(repo::Repo& r, const std::string& shape, int64_t n, int64_t budgetMs) {
  offer o = EstimateOffer(r.Root(), shape, n, budgetMs);
  return sync::EstimateAnswer{o.take, o.secs};
}

void InstallPartialService(sync::Server& srv, repo::Repo& r) {
  repo::Repo* rp = &r;
  srv.OnQueryFrom = [rp](const std::string& requester, bool keyHolder, const std::string& sql,
                         const std::vector<sync::ViewSpec>& views,
                         int threads) { return servePartial(*rp, requester, keyHolder, sql, views, threads); };
  srv.HolderKey = [rp] { return rp->EncryptionKey(); };
  srv.OnEstimate = [rp](const std::string& shape, int64_t n, int64_t budgetMs) {
    return serveEstimate(*rp, shape, n, budgetMs);
  };
}

}  // namespace vexil::lake
