// GCBlobs (counting only) over a library of GC_BENCH_BLOBS blob files (100,000 unless set),
// against `find blobs -type f | wc -l` and `find blobs -type f -printf '%s %T@\n' | wc -l` over the
// same directory. See README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "lake/tables/catalog.h"
#include "lake/tables/gc.h"
#include "repo/repo.h"

using namespace vexil;
using Clock = std::chrono::steady_clock;

namespace {

double Secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// std::exit does not unwind main, so the removal at its end is skipped and the temporary library
// stays on disk after a failure.
void Die(const std::string& what) {
  std::fprintf(stderr, "gc_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes a blob file straight into the store under a random name (the collector reads names).
std::string Blob(repo::Repo& r, const std::string& data) {
  const std::string h = base::RandomHex(64);
  const std::string p = r.BlobPath(h);
  // The directory part of the path, up to its last slash, is made first because this write goes
  // straight to the file.
  if (!base::MakeDirs(p.substr(0, p.rfind('/')), 0755).ok() || !base::WriteFile(p, data).ok()) Die("write " + p);
  return h;
}

// Builds one file_add entry for the batch; nothing reaches the catalog until flush appends the
// batch inside a txn operation.
base::Json FileAdd(const std::string& h, const std::string& name, int64_t len, const char* mime) {
  base::Json body = base::Json::object();
  body["hash"] = h;
  body["name"] = name;
  body["length"] = len;
  body["piece_length"] = 16384;
  body["mime"] = mime;
  base::Json sub = base::Json::object();
  sub["type"] = "file_add";
  sub["body"] = std::move(body);
  return sub;
}

double Shell(const std::string& cmd, std::string* out) {
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) Die("popen");
  char buf[256];
  out->clear();
  while (std::fgets(buf, sizeof buf, p)) *out += buf;
  ::pclose(p);
  // Read after pclose, which waits for the shell to exit, so the time covers starting the shell
  // and the whole pipeline.
  return Secs(t0, Clock::now());
}

}  // namespace

int main() {
  const char* env = std::getenv("GC_BENCH_BLOBS");
  // Anything below 1000, including text that atoll reads as 0, is raised to 1000, which still
  // leaves each table 10 members.
  const int64_t total = env ? std::max<int64_t>(1000, std::atoll(env)) : 100000;
  // Of the blob files: 60 % catalog files (small text, so each is looked at as a possible
  // manifest), 20 % members of 20 tables (each manifest one more file), 20 % orphans.
  const int64_t files = total * 6 / 10, members = total * 2 / 10, tables = 20;
  // The manifests come out of the orphans' share: 100,000 blobs give 60,000 files, 20,000 members,
  // 20 manifests and 19,980 orphans.
  const int64_t orphans = total - files - members - tables;

  auto dir = base::MakeTempDir("gc-bench");
  if (!dir.ok()) Die("temp dir");
  repo::Options o;
  o.commit_sync = "off";
  auto rr = repo::Repo::Init(*dir + "/lib", "bench-lib", "here", o);
  if (!rr.ok()) Die(std::string(rr.status().message()));
  repo::Repo& r = **rr;
  // The stub returns false without doing any work, so no fetching through this hook enters the
  // timings.
  lake::SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });

  const auto b0 = Clock::now();
  base::Json batch = base::Json::array();
  // Appends the collected entries as one txn operation; an empty batch appends nothing, so calling
  // it once more at the end is harmless.
  auto flush = [&] {
    if (batch.empty()) return;
    base::Json body = base::Json::object();
    body["ops"] = std::move(batch);
    if (auto op = r.AppendOp("txn", body); !op.ok()) Die(std::string(op.status().message()));
    // The old array was moved into the body, so the batch needs a fresh one before the next
    // push_back.
    batch = base::Json::array();
  };
  for (int64_t i = 0; i < files; i++) {
    const std::string text = "note " + std::to_string(i) + "\n";
    batch.push_back(FileAdd(Blob(r, text), "notes/" + std::to_string(i) + ".txt", static_cast<int64_t>(text.size()),
                            "text/plain"));
    if (batch.size() == 2000) flush();
  }
  // Member blobs get no file_add of their own: only their table's manifest names them, 1,000 per
  // table at the default size.
  for (int64_t t = 0; t < tables; t++) {
    std::string m = "{\"vexilTable\":1,\"members\":[";
    for (int64_t i = 0; i < members / tables; i++) {
      m += (i ? ",\"" : "\"") + Blob(r, "member " + std::to_string(t) + "/" + std::to_string(i)) + "\"";
    }
    m += "]}";
    batch.push_back(FileAdd(Blob(r, m), "t" + std::to_string(t) + ".table", static_cast<int64_t>(m.size()),
                            "application/octet-stream"));
  }
  // Carries the manifests and any files left from the last partial batch; at the default size the
  // 60,000 files already went out in 30 full batches.
  flush();
  // Neither an operation nor a manifest names these blobs.
  for (int64_t i = 0; i < orphans; i++) {
    const std::string p = r.BlobPath(Blob(r, "orphan " + std::to_string(i)));
    // Sets access and modification times two hours back, which tells the orphans apart by age from
    // the blobs just written; the report counts young files separately.
    struct timespec ts[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  std::printf("library of %lld blob files built in %.1f s\n", static_cast<long long>(total), Secs(b0, Clock::now()));

  const std::string blobs = r.Root() + "/blobs";
  std::vector<double> gc, find, findStat;
  lake::GCReport rep;
  std::string out;
  for (int run = 0; run < 5; run++) {
    const auto t0 = Clock::now();
    // Passing false leaves the blobs in place, so all five runs and both find commands see the
    // same directory.
    auto res = lake::GCBlobs(r, false);
    gc.push_back(Secs(t0, Clock::now()));
    if (!res.Err.ok()) Die(std::string(res.Err.message()));
    rep = res.Report;
    find.push_back(Shell("find " + blobs + " -type f | wc -l", &out));
    // The doubled backslash hands find a literal \n to expand, giving wc one line per file;
    // printing size and time makes find look up each file's metadata too.
    findStat.push_back(Shell("find " + blobs + " -type f -printf '%s %T@\\n' | wc -l", &out));
  }
  // Takes its vector by value, so sorting leaves the caller's order alone; with five runs it
  // returns index 2, the third smallest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("GCBlobs report: OnDisk %lld Live %lld Orphans %lld Young %lld Protected %lld\n",
              static_cast<long long>(rep.OnDisk), static_cast<long long>(rep.Live),
              static_cast<long long>(rep.Orphans), static_cast<long long>(rep.Young),
              static_cast<long long>(rep.Protected));
  // Holds the count from the last find of the last run; wc already ended it with a newline.
  std::printf("find counted %s", out.c_str());
  std::printf("median of 5, warm page cache:\n");
  std::printf("  GCBlobs(apply=false)                          %8.3f s\n", median(gc));
  std::printf("  find blobs -type f | wc -l                    %8.3f s\n", median(find));
  std::printf("  find blobs -type f -printf '%%s %%T@' | wc -l   %8.3f s\n", median(findStat));
  (void)r.Close();
  (void)base::RemoveAll(*dir);
  return 0;
}
