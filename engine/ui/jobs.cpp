// Background jobs of the console: pushing a blob to the known peers, fetching a blob this node
// lacks, and joining a library from an invitation link. A request starts a job (or finds the one
// running under the same key) and answers at once; the page follows it through /api/jobs.
//
// Every job runs on a thread of its own under the console's jobs context; the console's shutdown
// ends that context and waits for the threads, so no job touches a closed repository.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/net.h"
#include "invite/invite.h"
#include "lake/tables/replicate.h"
#include "invite/join.h"
#include "invite/rendezvous.h"
#include "sync/revhub.h"
#include "ui/server.h"
#include "xfer/fetch.h"
#include "xfer/push.h"

namespace vexil::ui {

namespace {

// Runs the console's transfers and joins in the background and reports on them. A route checks the
// request and calls startJob, which records the job in jobs_ and gives its task a thread; the task
// changes that record only through updateJob, and /api/jobs and transferRows read it back. The
// mutex mu_ guards jobs_, while jobThreadsMu_ guards the thread list, and the two are not held
// together here. Tasks poll or pass on jobsCtx_, which has to end before waitJobs can be expected
// to return soon.
std::string first10(const std::string& s) { return s.substr(0, std::min<size_t>(10, s.size())); }

}  // namespace

// Units are powers of 1024, and kilobytes are rounded to whole numbers: 1536 gives "2 KB", and
// 1048575, one byte short of a megabyte, gives "1024 KB". Values below 1024 are printed as plain
// bytes.
std::string humanBytes(int64_t n) {
  constexpr double kGB = 1024.0 * 1024 * 1024, kMB = 1024.0 * 1024;
  if (n >= int64_t(1) << 30) return fmt::format("{:.1f} GB", double(n) / kGB);
  if (n >= int64_t(1) << 20) return fmt::format("{:.1f} MB", double(n) / kMB);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", double(n) / 1024.0);
}

// ---- The job table -----------------------------------------------------------------------------

std::optional<Job> Server::jobCopy(const std::string& key) {
  // The caller gets a copy taken under the lock, so it can read it freely but won't see later
  // updates.
  std::lock_guard<std::mutex> l(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

// The change runs while mu_ is held, and that mutex is not recursive, so the callback must not
// call updateJob, jobCopy or startJob. An unknown key is ignored.
void Server::updateJob(const std::string& key, const std::function<void(Job&)>& change) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  change(it->second);
  // The end time is stamped once, by the first update that leaves the "running" state. Zero means
  // not ended yet, and later updates keep the first stamp.
  if (it->second.Status != "running" && it->second.EndedAt == 0) it->second.EndedAt = Clock->UnixMillis();
}

// At most one job runs under a key: a second request gets a copy of the running record, and its
// own init and task are dropped. A key whose job has ended starts afresh. Init runs under mu_ and
// so must not call back into the job table.
Job Server::startJob(const std::string& key, const std::function<void(Job&)>& init, std::function<void()> task) {
  Job copy;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = jobs_.find(key);
    if (it != jobs_.end() && it->second.Status == "running") return it->second;
    Job j;
    j.Status = "running";
    j.StartedAt = Clock->UnixMillis();
    if (init) init(j);
    if (jobsCtx_.Done()) {
      // The console is stopping: the job ends at once instead of starting.
      j.Status = "error";
      j.Error = "the console is stopping";
      j.EndedAt = j.StartedAt;
      jobs_[key] = j;
      return j;
    }
    // The record goes in before the thread exists, replacing an ended one, because updateJob
    // ignores keys it can't find and the task's first updates would otherwise be lost.
    jobs_[key] = j;
    copy = j;
  }
  auto rec = std::make_shared<JobThread>();
  std::lock_guard<std::mutex> l(jobThreadsMu_);
  // Threads of ended jobs are joined as new ones start.
  for (auto it = jobThreads_.begin(); it != jobThreads_.end();) {
    if ((*it)->done) {
      // Joining with the mutex held can't deadlock: done is set under this same mutex, so a thread
      // seen as done has already released it and needs it no more.
      if ((*it)->t.joinable()) (*it)->t.join();
      it = jobThreads_.erase(it);
    } else {
      ++it;
    }
  }
  jobThreads_.push_back(rec);
  // The lock is still held here, so even a task that ends at once can't set done before rec->t has
  // been assigned. The lambda holds its own reference to rec, which keeps the record alive until
  // the thread is finished with it.
  rec->t = std::thread([this, rec, task = std::move(task)] {
    // An exception that left the thread function would terminate the process. Catching it also
    // lets done be set, which waitJobs depends on.
    try {
      task();
    } catch (...) {
    }
    std::lock_guard<std::mutex> l2(jobThreadsMu_);
    rec->done = true;
    jobThreadsCv_.notify_all();
  });
  return copy;
}

// Returns true when no job thread remains. With a deadline it may return false, leaving unfinished
// threads in the list for a later call; without one it waits as long as the tasks take. It doesn't
// stop the jobs itself.
bool Server::waitJobs(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> l(jobThreadsMu_);
  auto allDone = [&] {
    return std::all_of(jobThreads_.begin(), jobThreads_.end(), [](const auto& j) { return j->done; });
  };
  if (deadline) {
    jobThreadsCv_.wait_until(l, *deadline, allDone);
  } else {
    jobThreadsCv_.wait(l, allDone);
  }
  // Only threads marked done are joined, so this loop doesn't hold the caller past the deadline
  // waiting for a running task.
  for (auto it = jobThreads_.begin(); it != jobThreads_.end();) {
    if ((*it)->done) {
      if ((*it)->t.joinable()) (*it)->t.join();
      it = jobThreads_.erase(it);
    } else {
      ++it;
    }
  }
  return jobThreads_.empty();
}

// ---- Routes ------------------------------------------------------------------------------------

bool Server::routeJobs(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  if (post && p == "/api/push") return servePush(r, w), true;
  if (post && p == "/api/fetch") return serveFetch(r, w), true;
  if (get && p == "/api/transfers") return sendJSON(w, 200, transferRows()), true;
  if (get && p == "/api/jobs") {
    base::Json out = base::Json::object();
    // Held until the reply is built, so the listing shows all jobs at one moment.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, j] : jobs_) out[k] = JobJson(j);
    sendJSONOrdered(w, 200, out);
    return true;
  }
  return false;
}

void Server::servePush(Request& r, Response& w) {
  base::Json body = readObject(r);
  std::string hash = base::JsonText(body, "hash");
  auto f = Repo->FileRecord(hash);
  if (hash.empty() || !f.ok()) return sendError(w, 404, "unknown file");
  if (!Repo->HasBlob(hash)) return sendError(w, 400, "bytes not local");
  auto peers = Repo->KnownPeers(0);
  if (!peers.ok() || peers->empty()) return sendError(w, 400, "no peers known");
  const std::string key = "push:" + hash;
  const int64_t total = static_cast<int64_t>(peers->size());
  // Init may capture by reference because startJob runs it before returning. The task outlives
  // this request, so it takes its own copies of the key, peers, hash and record.
  Job j = startJob(
      key, [&](Job& n) { n.Total = total; },
      [this, key, list = *peers, hash, rec = *f] { pushTask(key, list, hash, rec); });
  sendJSONOrdered(w, 200, JobJson(j));
}

void Server::serveFetch(Request& r, Response& w) {
  base::Json body = readObject(r);
  if (const std::string table = base::JsonText(body, "table"); !table.empty()) {
    // A table's or collection's missing members, one job for all of them.
    std::vector<std::string> missing;
    int64_t bytes = 0;
    for (const auto& m : lake::MembersOf(*Repo, table)) {
      // A member listed twice is counted once, so the byte total and the member count agree with
      // what membersTask will fetch.
      if (Repo->HasBlob(m) || std::find(missing.begin(), missing.end(), m) != missing.end()) continue;
      missing.push_back(m);
      // A member without a readable record is still fetched but adds nothing to the byte total.
      if (auto rec = Repo->FileRecord(m); rec.ok()) bytes += rec->Length;
    }
    if (missing.empty()) {
      base::Json done = base::Json::object();
      done["status"] = "done";
      return sendJSON(w, 200, done);
    }
    // The prefix keeps this key apart from a single blob's, which is the bare hash. transferRows
    // tests for the same prefix, so the two must change together.
    const std::string key = "members:" + table;
    Job j = startJob(
        key,
        [&](Job& n) {
          // For this kind of job Total and Done are measured in bytes; a single-file fetch
          // measures them in pieces.
          n.Total = bytes;
          n.Bytes = bytes;
          n.TransferName = fmt::format("{} ({} member{})", table, missing.size(), missing.size() == 1 ? "" : "s");
          n.Note = fmt::format("0 of {} member(s) fetched", missing.size());
        },
        [this, key, table, missing] { membersTask(key, table, missing); });
    return sendJSONOrdered(w, 200, JobJson(j));
  }
  std::string hash = base::JsonText(body, "hash");
  auto f = Repo->FileRecord(hash);
  if (hash.empty() || !f.ok()) return sendError(w, 404, "unknown file");
  if (Repo->HasBlob(hash)) {
    base::Json done = base::Json::object();
    done["status"] = "done";
    return sendJSON(w, 200, done);
  }
  // Rounds up so that a short last piece counts: length 10 with pieces of 4 gives 13 / 4 = 3. A
  // record without a positive piece length gives 0 instead of dividing by zero.
  const int64_t pieces = f->PieceLength > 0 ? (f->Length + f->PieceLength - 1) / f->PieceLength : 0;
  Job j = startJob(
      hash,
      [&](Job& n) {
        n.Total = pieces;
        // Pieces kept from an earlier attempt count from the start, so a resumed fetch doesn't
        // begin at zero.
        n.Done = std::min<int64_t>(Repo->PartialPieceCount(hash), pieces);
        n.TransferName = f->Name;
        n.Bytes = f->Length;
      },
      [this, hash, rec = *f] { fetchTask(hash, hash, rec); });
  sendJSONOrdered(w, 200, JobJson(j));
}

// ---- Tasks ---------------------------------------------------------------------------------------

void Server::pushTask(const std::string& key, const std::vector<repo::PeerInfo>& peers, const std::string& hash,
                      const repo::FileRec& f) {
  std::vector<std::string> failures;
  for (const repo::PeerInfo& p : peers) {
    // A peer with port 0 can't be dialled and is passed over without being listed as a failure.
    if (p.Port == 0) continue;
    if (jobsCtx_.Done()) {
      failures.push_back(p.Host + ": the console is stopping");
      // The loop goes on instead of breaking, so each remaining peer that has a port gets its own
      // entry in the error text.
      continue;
    }
    auto progress = [&](int64_t sent, int64_t total) {
      updateJob(key, [&](Job& j) {
        j.Note = "streaming " + humanBytes(sent) + " of " + humanBytes(total) + " to " + p.Host;
      });
    };
    base::Status st = xfer::PushBlobWith(*Repo, Library, Identity, hash, p.Host, p.Port, progress);
    if (!st.ok()) {
      failures.push_back(p.Host + ": " + st.message());
      continue;
    }
    updateJob(key, [](Job& j) { ++j.Done; });
    logf(fmt::format("ui: pushed {} to {}", f.Name, p.Host));
  }
  updateJob(key, [&](Job& j) {
    // One successful peer is enough for "done". With three peers and one refusal, the job ends
    // "done" with Done at 2, and Error still names the peer that failed.
    j.Status = j.Done > 0 ? "done" : "error";
    if (!failures.empty()) {
      std::string joined;
      for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
      j.Error = joined;
    }
  });
}

// hosts and texts run in parallel, so index i must describe the same endpoint in both. A holder
// named "ada" turns its text into "ada at " followed by that text; an endpoint without a known
// name keeps its text alone.
std::string Server::holderNames(const std::string& hash, const std::vector<std::string>& hosts,
                                const std::vector<std::string>& texts) {
  std::map<std::string, std::string> names;
  for (const repo::Holder& h : Repo->BlobHolders(hash)) {
    if (!h.Name.empty()) names[h.Host] = h.Name;
  }
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    auto it = names.find(hosts[i]);
    out += it != names.end() ? it->second + " at " + texts[i] : texts[i];
  }
  return out;
}

// Tries the direct routes first and then the reverse channel, while a watcher thread reports
// progress. The variable last carries the latest attempt's status into the job's final error.
void Server::fetchTask(const std::string& key, const std::string& hash, const repo::FileRec& f) {
  std::vector<xfer::Endpoint> eps;
  std::set<std::string> taken;    // "host:port"
  std::set<std::string> remembered;  // hosts
  for (const repo::Holder& h : Repo->BlobHolders(hash)) {
    if (h.Host.empty() || h.Port <= 0) continue;
    xfer::Endpoint ep{h.Host, static_cast<int>(h.Port), xfer::SecForNodeID(*Repo, h.NodeID)};
    // The same endpoint may be listed by several holders; the first one wins, along with its
    // security settings.
    if (!taken.insert(ep.String()).second) continue;
    eps.push_back(std::move(ep));
    remembered.insert(h.Host);
  }
  auto peers = Repo->KnownPeers(0);
  std::vector<repo::PeerInfo> known = peers.ok() ? *peers : std::vector<repo::PeerInfo>{};
  // Known peers are only a fallback for when no recorded holder has a usable address, since
  // nothing says that they have the blob.
  if (eps.empty()) {
    for (const repo::PeerInfo& p : known) {
      if (p.Port < 1) continue;
      xfer::Endpoint ep{p.Host, p.Port, xfer::SecFor(*Repo, p)};
      if (!taken.insert(ep.String()).second) continue;
      eps.push_back(std::move(ep));
      remembered.insert(p.Host);
    }
  }
  std::vector<std::string> toolHosts;
  int toolPort = 0;
  for (const repo::PeerInfo& p : known) {
    if (p.XferPort <= 0 || remembered.count(p.Host) == 0) continue;
    // The outside tool takes one port for all its hosts, so the first usable one decides. With
    // tool ports 9000, 9100 and 9000, the first and third hosts are kept. Hosts that aren't among
    // the endpoints chosen above are left out.
    if (toolPort == 0) toolPort = p.XferPort;
    if (p.XferPort == toolPort) toolHosts.push_back(p.Host);
  }
  std::vector<std::string> hosts, texts;
  for (const auto& ep : eps) {
    hosts.push_back(ep.Host);
    texts.push_back(ep.String());
  }

  // Verified pieces are recorded as they arrive: a watcher turns them into the job's progress
  // (pieces done of total, and bytes) while the transfer runs.
  const int64_t pieceCount = f.PieceLength > 0 ? (f.Length + f.PieceLength - 1) / f.PieceLength : 0;
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchEnd = false;
  auto report = [&] {
    const int64_t got = std::min<int64_t>(Repo->PartialPieceCount(hash), pieceCount);
    updateJob(key, [&](Job& j) {
      // A count lower than the one already shown is ignored, so the progress doesn't step
      // backwards.
      if (got < j.Done) return;
      j.Done = got;
      // The last piece may be short: 3 pieces of 4 for a file of 10 would give 12, so the value is
      // capped at the length.
      j.BytesDone = std::min<int64_t>(got * f.PieceLength, f.Length);
    });
  };
  std::thread watcher([&] {
    std::unique_lock<std::mutex> l(watchMu);
    // A timeout gives false and leads to another report; the end flag gives true and leaves the
    // loop. The flag is tested before each wait, so a stop that arrives during a report isn't
    // missed.
    while (!watchCv.wait_for(l, std::chrono::milliseconds(250), [&] { return watchEnd; })) {
      // The lock is dropped during the report, so the stopping side can set the flag without
      // waiting for the repository or the job table.
      l.unlock();
      report();
      l.lock();
    }
  });
  // Stops the watcher on every way out, exceptions included, because destroying a std::thread that
  // is still joinable terminates the process. It is declared after the watcher and its mutex, so
  // it is destroyed before them.
  struct StopWatch {
    std::function<void()> f;
    ~StopWatch() { f(); }
  } stopWatch{[&] {
    {
      std::lock_guard<std::mutex> l(watchMu);
      watchEnd = true;
    }
    watchCv.notify_all();
    if (watcher.joinable()) watcher.join();
  }};

  base::Status last;
  bool fetched = false;
  if (eps.empty()) {
    last = base::Error("no peer known to fetch from");
  } else if (f.PieceLength <= 0) {
    // The piece count cannot be computed: the record is refused rather than guessed at.
    last = base::Error("bad catalog record: piece length 0");
  } else {
    updateJob(key, [&](Job& j) { j.Note = "asking " + holderNames(hash, hosts, texts); });
    const int64_t pieces = (f.Length + f.PieceLength - 1) / f.PieceLength;
    // A blob of two or more pieces can be drawn from several peers at once; a smaller one is asked
    // of one endpoint after another.
    if (pieces >= 2) {
      bool viaTool = false;
      if (!XferBin.empty() && !toolHosts.empty()) {
        last = xfer::Fetch(*Repo, XferBin, hash, toolHosts, toolPort, xfer::AutoParallel(pieces));
        viaTool = last.ok();
      }
      // If the outside tool is missing, has no hosts or fails, the built-in swarm runs with the
      // full endpoint list.
      if (!viaTool) {
        xfer::SwarmOptions opts;
        opts.Ctx = &jobsCtx_;
        last = xfer::WireFetchSwarmWith(*Repo, hash, eps, std::chrono::seconds(120), opts);
      }
    } else {
      // Each endpoint keeps its secure settings: a known peer that speaks the secure wire is
      // dialled over it and must prove its node id.
      for (const auto& ep : eps) {
        if (jobsCtx_.Done()) break;
        last = xfer::WireFetchEndpoint(*Repo, hash, ep, std::chrono::seconds(60), jobsCtx_);
        if (last.ok()) break;
      }
    }
    fetched = last.ok();
  }
  // This is also reached when there was no endpoint to dial or the piece length was refused. Only
  // holders with an open reverse channel are asked.
  if (!fetched && Reverse && !jobsCtx_.Done()) {
    for (const repo::Holder& h : Repo->BlobHolders(hash)) {
      if (!Reverse->Has(h.NodeID)) continue;
      updateJob(key, [&](Job& j) {
        j.Note = "over the reverse channel from " + (h.Host.empty() ? first10(h.NodeID) : h.Host);
      });
      const std::string part = Repo->PartPath(hash);
      if (part.empty()) break;
      // The reverse download gets a path of its own, so it doesn't write over the part file.
      const std::string dest = part + ".reverse";
      auto got = Reverse->FetchReverse(h.NodeID, hash, dest, std::chrono::seconds(120), f.Length);
      if (!got.ok()) {
        last = got.status();
        continue;
      }
      base::Status st = Repo->AdoptBlob(hash, dest);
      if (!st.ok()) {
        std::error_code ec;
        // A file the repository refused is deleted before the next holder is tried. The error_code
        // form keeps a failed delete from throwing.
        std::filesystem::remove(dest, ec);
        last = st;
        continue;
      }
      fetched = true;
      last = base::Status();
      break;
    }
  }
  if (!fetched) {
    updateJob(key, [&](Job& j) {
      j.Note = "no path to " + holderNames(hash, hosts, texts) + " from here; the holder can push it instead";
    });
  }
  // The watcher is joined before the final state is written, so no periodic report can land after
  // it. The empty function then leaves the destructor with nothing to do.
  stopWatch.f();
  stopWatch.f = [] {};
  // The pieces held at the end, recorded after the watcher's last look: a failed fetch's entry
  // shows what it kept for a resume.
  if (!fetched) report();
  updateJob(key, [&](Job& j) {
    if (fetched) {
      j.Status = "done";
      // Success sets the full totals outright, because the last periodic report may have come
      // before the final pieces.
      j.Done = pieceCount;
      j.BytesDone = f.Length;
    } else {
      j.Status = "error";
      j.Error = last.ok() ? std::string("fetch failed") : last.message();
    }
  });
  if (fetched) logf(fmt::format("ui: fetched {}", f.Name));
}

// Fetches one member per call so that the job can be updated after each. A failed member doesn't
// stop the rest, but the job ends "done" only if all of them arrived.
void Server::membersTask(const std::string& key, const std::string& table, const std::vector<std::string>& missing) {
  int64_t fetched = 0, tried = 0, bytes = 0;
  base::Status first;
  for (const auto& h : missing) {
    if (jobsCtx_.Done()) {
      // Only the first error is kept, so stopping the console doesn't hide an earlier failure.
      if (first.ok()) first = base::Error("the console is stopping");
      break;
    }
    int64_t len = 0;
    if (auto rec = Repo->FileRecord(h); rec.ok()) len = rec->Length;
    // The lake's member fetch: the holders in ranked order, one attempt per blob at a time.
    lake::FetchCounts c = lake::FetchMembers(*Repo, {h}, jobsCtx_);
    ++tried;
    if (c.Err.ok()) {
      ++fetched;
      bytes += len;
    } else if (first.ok()) {
      first = c.Err;
    }
    updateJob(key, [&](Job& j) {
      // Progress moves by whole members, in the bytes serveFetch used for the total. With 5
      // missing, 3 tried and 2 fetched, the note reads "2 of 5 member(s) fetched, 1 failed".
      j.Done = bytes;
      j.BytesDone = bytes;
      j.Note = fmt::format("{} of {} member(s) fetched", fetched, missing.size()) +
               (tried > fetched ? fmt::format(", {} failed", tried - fetched) : "");
    });
  }
  updateJob(key, [&](Job& j) {
    if (fetched == static_cast<int64_t>(missing.size())) {
      j.Status = "done";
    } else {
      j.Status = "error";
      j.Error = first.ok() ? std::string("fetch failed") : first.message();
    }
  });
  if (fetched > 0) logf(fmt::format("ui: fetched {} member(s) of {}", fetched, table));
}

// The fetches running now, and those that ended in the last minute (with the error of a failed
// one), for the transfers panel.
base::Json Server::transferRows() {
  base::Json list = base::Json::array();
  const int64_t now = Clock->UnixMillis();
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [key, j] : jobs_) {
    // A transfer name marks a job as a fetch; servePush sets none, so pushes don't appear here.
    if (j.TransferName.empty()) continue;
    const bool ended = j.Status != "running";
    // A job that ended 45 seconds ago is still listed, and one that ended 61 seconds ago is not.
    // The start time stands in if no end time was recorded.
    if (ended && now - (j.EndedAt > 0 ? j.EndedAt : j.StartedAt) > 60000) continue;
    base::Json t = base::Json::object();
    t["id"] = key;
    t["dir"] = "down";
    t["name"] = j.TransferName;
    t["status"] = j.Status;
    t["done"] = j.BytesDone;
    t["total"] = j.Bytes;
    if (j.Status == "error") t["error"] = j.Error.is_string() ? j.Error : base::Json("fetch failed");
    // The average over the transfer's run: an ended one's stops at its end.
    const int64_t until = ended && j.EndedAt > 0 ? j.EndedAt : now;
    // At least one millisecond is assumed, which avoids dividing by zero. For example, 10000000
    // bytes over 4000 ms gives an average of 2500000 bytes a second.
    const double secs = double(std::max<int64_t>(1, until - j.StartedAt)) / 1000.0;
    if (j.BytesDone > 0) t["avg"] = static_cast<int64_t>(double(j.BytesDone) / secs);
    // For a single-file fetch the key is the blob's hash and Total is a piece count. Neither holds
    // for a members job, so both fields are left out there.
    if (key.rfind("members:", 0) != 0) {
      t["hash"] = key;
      t["pieces"] = j.Total;
    }
    if (!j.Note.empty()) t["note"] = j.Note;
    list.push_back(std::move(t));
  }
  return list;
}

// Works on the record stored under "join", which must exist before this runs, because updateJob
// ignores an unknown key.
void Server::joinTask(const invite::Invite& inv) {
  const std::string key = "join";
  std::shared_ptr<invite::Rendezvous> meet = Meet;
  // When the invitation brings its own DHT value, the rendezvous set is rebuilt for this join
  // alone: DHT members are recreated around the same D with that value, and the others are shared.
  // The server's own Meet stays unchanged.
  if (auto multi = std::dynamic_pointer_cast<invite::Multi>(Meet); multi && !inv.DHT.empty()) {
    auto copy = std::make_shared<invite::Multi>();
    for (const auto& m : multi->Members) {
      if (auto d = std::dynamic_pointer_cast<invite::DHTMeet>(m)) {
        copy->Members.push_back(std::make_shared<invite::DHTMeet>(d->D, inv.DHT));
      } else {
        copy->Members.push_back(m);
      }
    }
    meet = copy;
  }
  base::Logger progress = [this, key](std::string_view line) {
    updateJob(key, [&](Job& j) { j.Note = std::string(line); });
    logf("join: " + std::string(line));
  };
  // Publishes the reply code while the join is still waiting, so the page can show it. The wording
  // depends on whether there is a rendezvous to announce at.
  auto onReply = [this, key, meet](const std::string& code) {
    updateJob(key, [&](Job& j) {
      j.Code = code;
      j.Note = meet ? "announced at " + meet->Name() +
                          " — your friend's node should punch through within a minute; if it does not, send them "
                          "this reply code to accept. Waiting up to 5 minutes"
                    : "your friend's router has not let us in yet, and nothing in the circle is reachable to act as "
                      "a rendezvous — send them this reply code to accept; waiting up to 5 minutes";
    });
  };
  invite::PunchTimes times;
  // A test value of zero leaves the default timing in place.
  if (TestPunchWindow.count() > 0) times.window = TestPunchWindow;
  if (TestPunchEvery.count() > 0) times.every = TestPunchEvery;
  times.ctx = &jobsCtx_;
  // This call gets a bare pointer, which may be null; the local meet keeps the object alive until
  // it returns.
  invite::JoinOutcome out = invite::JoinRunning(*Repo, inv, WirePort, progress, onReply, meet.get(), times);
  updateJob(key, [&](Job& j) {
    if (!out.status.ok()) {
      j.Status = "error";
      j.Error = out.status.message();
      return;
    }
    j.Status = "done";
    // The reply code is of no more use once the join has succeeded, so it is removed from the
    // record.
    j.Code.clear();
    std::string note = fmt::format("joined {} ({}…): sent {}, received {} op(s) in {} round(s)", out.result.PeerName,
                                   first10(inv.NodeID), out.result.Sent, out.result.Recv, out.result.Rounds);
    if (out.result.SnapshotFiles > 0) {
      note += fmt::format("; took the catalog as a snapshot of {} file(s)", out.result.SnapshotFiles);
    }
    if (!out.result.Shape.empty()) note += " — library: " + invite::ShapeLine(out.result.Shape);
    j.Note = note;
  });
}

}  // namespace vexil::ui
