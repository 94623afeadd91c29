// Merging the partial results of a distributed query: one DuckDB process, or several in parallel
// over hash slices of the group keys, inside the same sandbox as the partial runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "lake/tables/footers.h"
#include "lake/sql/scatter.h"
#include "lake/sql/settings.h"
#include "lake/tables/views.h"

namespace vexil::lake {

base::Result<std::string> privateRunDir(repo::Repo& r, const std::string& prefix);

namespace {

// hardware_concurrency() may return 0 when the count is unknown, so the result is held at 1 or
// more. With 1, cpus() / 2 is 0 and mergeSplitK keeps the merge in one process unless the setting
// forces a split.
int64_t cpus() {
  static const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency()));
  return n;
}

// Columns are matched by name rather than by position, so partials may differ in column order, and
// a column that one file lacks reads as NULL there. The list must not be empty; ScatterRunTo
// returns before this call when there are no files.
std::string unionOf(const std::vector<std::string>& files) {
  std::string list;
  for (size_t i = 0; i < files.size(); i++) list += (i ? "," : "") + sqlQuote(files[i]);
  return "SELECT * FROM read_parquet([" + list + "], union_by_name=true)";
}

// The sandbox of a merge: the query's own directories (where its partials lie, and its merge's
// work directory), its temporary files in the first; nothing of other runs in the spill directory.
base::Result<std::vector<std::string>> mergeSandbox(const std::vector<std::string>& dirs) {
  RETURN_IF_ERROR(checkSandboxLinks(dirs));
  std::string list;
  for (std::string d : dirs) {
    // Each allowed directory is written with a closing slash, so "/tmp/run" becomes "/tmp/run/".
    if (d.empty() || d.back() != '/') d += '/';
    list += (list.empty() ? "" : ",") + sqlQuote(d);
  }
  // The order matters: DuckDB refuses to widen allowed_directories once external access is off,
  // and accepts no further SET once the configuration is locked. Callers therefore put their own
  // SET statements, such as the thread count, ahead of these. dirs must hold at least one entry,
  // since the first becomes the temporary directory.
  return std::vector<std::string>{"SET temp_directory=" + sqlQuote(dirs.front()) + ";",
                                  "SET allowed_directories=[" + list + "];", "SET enable_external_access=false;",
                                  "SET lock_configuration=true;"};
}

// The directories that hold the files, in order of first appearance.
std::vector<std::string> dirsOf(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    size_t s = f.rfind('/');
    // "/a/b.parquet" gives "/a", "/b.parquet" gives "/", and a bare "b.parquet" gives ".".
    std::string d = s == std::string::npos ? "." : s == 0 ? "/" : f.substr(0, s);
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

}  // namespace

// Zero is accepted and lets any row count pass the threshold; a negative or absent value falls
// back to the default.
int64_t mergeSplitMinRows() {
  auto v = settings::intTrimmed("VEXIL_MERGE_SPLIT_MIN_ROWS");
  return v && *v >= 0 ? *v : 4'000'000;
}
// Zero is rejected here, unlike in the minimum above, because mergeSplitK divides by this value.
int64_t mergeSplitRowsPer() {
  auto v = settings::intTrimmed("VEXIL_MERGE_SPLIT_ROWS_PER");
  return v && *v > 0 ? *v : 1'500'000;
}
int64_t mergeHintMinRowsEnv() {
  auto v = settings::intTrimmed("VEXIL_WIDEKEY_MERGE_MIN_ROWS");
  return v && *v >= 0 ? *v : 256'000'000;
}

// Returns the number of merge processes, where 1 means no split. Only JSON output qualifies,
// because the slices are joined as JSON arrays, and there must be group keys to slice by. With the
// default settings, 12,000,000 rows in 20 files on 32 CPUs give min(8, 16, 20) = 8.
int mergeSplitK(const Partials& p, const std::vector<std::string>& files, bool json) {
  if (!json || !p.Plan || files.size() < 2 || p.Plan->MergeKeyCols.empty()) return 1;
  std::string set = settings::trimmed(settings::raw("VEXIL_MERGE_SPLIT"));
  // An explicit setting from 1 to 4096 bypasses the row threshold and the ORDER BY check below;
  // any other non-empty value turns splitting off.
  if (!set.empty()) {
    auto n = settings::parseInt(set);
    if (n && *n > 0 && *n <= 4096) return static_cast<int>(*n);
    return 1;
  }
  // Order and limit hold for the whole result, not for a slice: LIMIT 10 over 4 slices could
  // return 40 rows. The match is on text, so the word inside a string or a name also prevents the
  // split, which costs only parallelism.
  static const RE2 ordered(R"((?i)\b(ORDER\s+BY|LIMIT)\b)");
  if (RE2::PartialMatch(p.MergeSQL, ordered)) return 1;
  int64_t rows = mergeRows(files);
  if (rows < mergeSplitMinRows()) return 1;
  int64_t k = rows / mergeSplitRowsPer();
  k = std::min({k, cpus() / 2, static_cast<int64_t>(files.size())});
  return k > 1 ? static_cast<int>(k) : 1;
}

// Returns 0 to leave the thread count alone. A configured thread cap takes precedence over the
// wide-key hint, and the rows are counted only when there is a hint to apply.
int mergeThreads(const Partials& p, const std::vector<std::string>& files) {
  if (!p.WideStringKey || files.empty() || !ThreadCapStmt().empty()) return 0;
  int hint = wideKeyThreads();
  if (hint != 0 && mergeRows(files) >= mergeHintMinRowsEnv()) return hint;
  return 0;
}

namespace {

// The inside of a JSON array file: [start, end) offsets, or none for "[]".
base::Result<std::optional<std::pair<int64_t, int64_t>>> jsonArrayBody(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("open {}: {}", path, std::strerror(errno));
  f.seekg(0, std::ios::end);
  int64_t size = f.tellg();
  f.seekg(0);
  // Only the first and last 64 bytes are searched for the brackets, so the size of the file does
  // not matter; in a shorter file the two windows overlap. For the ten bytes of [{"a":1}] and a
  // newline, the brackets are at 0 and 8, and the result is [1, 8).
  std::string head(static_cast<size_t>(std::min<int64_t>(64, size)), '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  size_t open = head.find('[');
  if (open == std::string::npos) return std::optional<std::pair<int64_t, int64_t>>();
  int64_t tailAt = std::max<int64_t>(0, size - 64);
  f.seekg(tailAt);
  std::string tail(static_cast<size_t>(size - tailAt), '\0');
  f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  size_t close = tail.rfind(']');
  if (close == std::string::npos) return std::optional<std::pair<int64_t, int64_t>>();
  int64_t s = static_cast<int64_t>(open) + 1, e = tailAt + static_cast<int64_t>(close);
  if (s >= e) return std::optional<std::pair<int64_t, int64_t>>();
  return std::optional<std::pair<int64_t, int64_t>>(std::pair{s, e});
}

}  // namespace

// Joins the arrays as bytes, without parsing the elements: [1,2], [] and [3] become [1,2, then a
// newline and 3]. An empty array is skipped before the comma is written, so no separator is left
// dangling. An error midway leaves w with an unfinished array.
base::Status streamJSONArrays(const std::vector<std::string>& paths, const Writer& w) {
  if (auto st = w("["); !st.ok()) return st;
  bool first = true;
  for (const auto& p : paths) {
    auto body = jsonArrayBody(p);
    if (!body.ok()) return body.status();
    if (!*body) continue;
    if (!first)
      if (auto st = w(",\n"); !st.ok()) return st;
    first = false;
    std::ifstream f(p, std::ios::binary);
    f.seekg((*body)->first);
    int64_t left = (*body)->second - (*body)->first;
    std::string buf(1 << 16, '\0');
    while (left > 0) {
      // Bounding the read by what is left keeps the file's own closing bracket out of the output.
      auto n = static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      f.read(buf.data(), n);
      if (f.gcount() <= 0) return base::Errorf("read {}: short file", p);
      if (auto st = w(std::string_view(buf.data(), static_cast<size_t>(f.gcount()))); !st.ok()) return st;
      left -= f.gcount();
    }
  }
  return w("]");
}

// Every slice reads all the partials but keeps only the rows whose key hash falls to it. Equal
// keys hash alike, so all partial rows of a group meet in one slice and the slices' results share
// no group. Nothing reaches w until every slice has succeeded. keys must not be empty.
base::Status runSplitMergeTo(const std::string& bin, const std::vector<std::string>& stmts, const std::string& unionSQL,
                             const std::string& merge, const std::vector<std::string>& keys, int k,
                             std::chrono::nanoseconds limit, const Writer& w, const std::string& work,
                             const base::Context& ctx) {
  std::string hashArgs;
  for (size_t i = 0; i < keys.size(); i++) hashArgs += (i ? ", " : "") + keys[i];
  // Both vectors get their full size before any thread starts; each thread touches only its own
  // element, so no lock is needed.
  std::vector<base::Status> errs(static_cast<size_t>(k));
  std::vector<std::string> paths(static_cast<size_t>(k));
  std::vector<std::thread> tasks;
  for (int i = 0; i < k; i++) {
    paths[static_cast<size_t>(i)] = base::JoinPath(work, fmt::format("slice{}.json", i));
    // i is captured by value because the loop goes on changing it. The other captures are
    // references to locals and parameters, which stay valid because the threads are joined before
    // the function returns.
    tasks.emplace_back([&, i] {
      std::string sliced = fmt::format("SELECT * FROM ({}) WHERE hash({}) % {} = {}", unionSQL, hashArgs, k, i);
      std::vector<std::string> st = stmts;
      st.push_back("CREATE OR REPLACE TABLE partials AS " + sliced + ";");
      const std::string& path = paths[static_cast<size_t>(i)];
      // O_CLOEXEC keeps this descriptor from being inherited by the processes that other slices
      // start at the same time.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) {
        errs[static_cast<size_t>(i)] = base::Errorf("open {}: {}", path, std::strerror(errno));
        return;
      }
      Writer fw = [fd](std::string_view b) -> base::Status {
        // write() may take only part of the buffer or be interrupted by a signal, so it is
        // repeated until the view is empty.
        while (!b.empty()) {
          ssize_t n = ::write(fd, b.data(), b.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return base::Errorf("write: {}", std::strerror(errno));
          }
          b.remove_prefix(static_cast<size_t>(n));
        }
        return base::OkStatus();
      };
      errs[static_cast<size_t>(i)] = runDuckStream(bin, st, merge, true, limit, fw, {}, ctx);
      ::close(fd);
    });
  }
  // All threads are joined before any status is read; the failure reported is that of the
  // lowest-numbered slice, counted from 1.
  for (auto& t : tasks) t.join();
  for (int i = 0; i < k; i++) {
    const base::Status& e = errs[static_cast<size_t>(i)];
    if (!e.ok()) return base::WrapAs(e, fmt::format("merge slice {}/{}: {}", i + 1, k, e.message()));
  }
  return streamJSONArrays(paths, w);
}

base::Status ScatterRunTo(const ScatterEnv& env, const std::string& query, const ScatterOpts& opts, const Writer& w,
                          std::vector<std::string>* truncated) {
  auto p = ScatterPartials(env, query, opts);
  if (!p.ok()) return p.status();
  if (!p->Explain.empty()) return w(p->Explain);
  // The merge still reads the partial files, so Release waits for the end of the scope and then
  // runs on every return below.
  struct Rel {
    std::function<void()> f;
    ~Rel() {
      if (f) f();
    }
  } rel{p->Release};
  const auto& files = p->Files;
  // Without partials, JSON output must still be a valid array; other formats get no output.
  if (files.empty()) return opts.Json ? w("[]") : base::OkStatus();
  if (!p->MergeSQL.empty())
    if (auto st = checkPartialText(p->MergeSQL); !st.ok()) return st;
  std::string unionSQL = unionOf(files);
  std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("DuckDB not found — install the duckdb CLI or set VEXIL_DUCKDB");
  repo::Repo& r = *env.Repo;
  // With a cap of 100, partials of 60 and 70 rows stay under it, but their 130 merge rows may form
  // more than 100 groups, so the second warning applies. Partials of 40 and 50 rows give 90, which
  // the cap cannot cut.
  if (p->Plan && p->Plan->GroupsCap > 0) {
    int64_t cap = p->Plan->GroupsCap;
    int64_t hit = partialsAtCap(files, cap), in = mergeRows(files);
    std::string line;
    if (hit > 0) {
      line = fmt::format("TRUNCATED: {} of {} partial(s) hit the {}-group ceiling (VEXIL_NUM_GROUPS_LIMIT) and the merge "
                         "returns at most that many — groups were dropped at both stages. Unset it for an exact result.",
                         hit, files.size(), cap);
    } else if (cap < in) {
      line = fmt::format("TRUNCATED: every partial fitted, but the merge saw {} row(s) and returns at most {} — this "
                         "answer is incomplete unless the merge happened to reduce below the ceiling. Unset "
                         "VEXIL_NUM_GROUPS_LIMIT for an exact result.",
                         in, cap);
    } else {
      env.logf("groups: {} merge row(s) under the {}-group ceiling — this answer is exact", in, cap);
    }
    if (!line.empty()) {
      env.logf("{}", line);
      if (truncated) truncated->push_back(line);
    }
  }
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(QueryTimeout());
  std::vector<std::string> stmts;
  if (int t = mergeThreads(*p, files); t > 0) stmts.push_back(fmt::format("SET threads={};", t));
  const std::vector<std::string> own = dirsOf(files);
  if (!p->MergeSQL.empty()) {
    int k = mergeSplitK(*p, files, opts.Json);
    if (k < 2) {
      auto st = stmts;
      ASSIGN_OR_RETURN(auto sb, mergeSandbox(own));
      st.insert(st.end(), sb.begin(), sb.end());
      st.push_back("CREATE OR REPLACE TABLE partials AS " + unionSQL + ";");
      return runDuckStream(bin, st, p->MergeSQL, opts.Json, limit, w, {}, env.Ctx);
    }
    // Shares the CPUs among the slices, rounding down but never below 1: 16 CPUs over 5 slices
    // give 3 each. This SET follows any from mergeThreads and so overrides it.
    int per = static_cast<int>(std::max<int64_t>(1, cpus() / k));
    if (ThreadCapStmt().empty()) stmts.push_back(fmt::format("SET threads={};", per));
    env.logf("merge: {} slices of the key space, {} thread(s) each", k, per);
    auto work = privateRunDir(r, "vexil-merge-");
    if (!work.ok()) return work.status();
    // Removes the slice files on success and failure alike, after runSplitMergeTo has streamed
    // them.
    struct Gone {
      std::string d;
      ~Gone() { (void)base::RemoveAll(d); }
    } gone{*work};
    // The partials' directories stay first, because mergeSandbox takes the first entry as the
    // temporary directory.
    std::vector<std::string> dirs = own;
    dirs.push_back(*work);
    ASSIGN_OR_RETURN(auto sb, mergeSandbox(dirs));
    stmts.insert(stmts.end(), sb.begin(), sb.end());
    return runSplitMergeTo(bin, stmts, unionSQL, p->MergeSQL, p->Plan->MergeKeyCols, k, limit, w, *work, env.Ctx);
  }
  // Without a merge statement the partials' rows are the answer, so they are streamed directly
  // instead of being loaded into a table.
  ASSIGN_OR_RETURN(auto sb, mergeSandbox(own));
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  return runDuckStream(bin, stmts, "SELECT * FROM (" + unionSQL + ")", opts.Json, limit, w, {}, env.Ctx);
}

// Collects the whole output in memory; if the run fails, whatever was already appended is dropped
// and only the status is returned.
base::Result<ScatterAnswer> ScatterRun(const ScatterEnv& env, const std::string& query, const ScatterOpts& opts) {
  ScatterAnswer a;
  auto st = ScatterRunTo(
      env, query, opts,
      [&a](std::string_view b) {
        a.Output.append(b);
        return base::OkStatus();
      },
      &a.Truncated);
  if (!st.ok()) return st;
  return a;
}

}  // namespace vexil::lake
