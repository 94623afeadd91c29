// Pieces shared by the console's SQL, table and document routes, and the lake work those routes
// call for offload, blob sweeps, aggregation and agent memory (dataops.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/docs/notlocal.h"
#include "repo/repo.h"

namespace vexil::ui {

class Server;

// Collections the document routes refuse to write.
inline const std::vector<std::string> reservedColls = {"_vexil_filters", "_vexil_notebooks", "_kafka_offsets",
                                                       "_vexil_stores"};
// A reserved collection, or a pipeline cursor collection ("pipelines.cursors" and below).
bool isReserved(std::string_view collection);
// The distributed form of a query: trimmed, trailing ";" and blanks cut, " LIMIT <limit>" appended
// unless it has a LIMIT clause of its own.
std::string scatterShape(std::string_view query, int64_t limit = 500);
// The table DuckDB says does not exist, if the text says so.
std::optional<std::string> missingTableIn(std::string_view message);
// At most the first three lines of an error text, joined with blanks.
std::string firstLines(std::string_view text);
// An error text as the console answers it: data keys the runs used never show.
std::string errorText(const base::Status& st);

// A read refused because members are elsewhere: a node holding them all may answer.
inline bool notLocal(const base::Status& st) { return st.Is(lake::ErrMembersNotLocal); }

// Body fields: a value of another type reads as absent.
inline std::optional<double> numberOf(const base::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
// A number as a count: NaN is 0, out-of-range values saturate.
inline int64_t truncated(double d) {
  if (d != d) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Holds the server's maintenance flag for one request, when it was free.
class MaintenanceHold {
 public:
  explicit MaintenanceHold(std::atomic<int32_t>& flag) : flag_(flag) {
    int32_t free = 0;
    held_ = flag_.compare_exchange_strong(free, 1);
  }
  ~MaintenanceHold() {
    if (held_) flag_.store(0);
  }
  MaintenanceHold(const MaintenanceHold&) = delete;
  MaintenanceHold& operator=(const MaintenanceHold&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int32_t>& flag_;
  bool held_ = false;
};

// ---- Lake work ----------------------------------------------------------------------------------

struct OffloadReport {
  int64_t Members = 0, Kept = 0, Evicted = 0, Unverified = 0, BytesFreed = 0;
};
// Evicts a table's older members held here, keeping the newest keep.
base::Result<OffloadReport> offloadTable(repo::Repo& r, const std::string& table, int keep);

struct SweepReport {
  int64_t Reclaimed = 0;  // unreferenced blobs
  int64_t Bytes = 0;
};
// Collects the blobs nothing references (removed when apply).
base::Result<SweepReport> sweepBlobs(repo::Repo& r, bool apply);

// Runs an aggregation pipeline over a collection: the result documents as JSON texts.
base::Result<std::vector<std::string>> aggregateDocs(repo::Repo& r, const std::string& collection,
                                                     const std::vector<base::Json>& pipeline);

// The agent-memory operations. Each answers the route's whole success object and records its
// activity event itself.
struct RecallAsk {
  std::string Collection, Text, Field, Agent;
  int64_t K = 5;
  int64_t MaxChars = 0;
  bool Scatter = false;
};
base::Result<base::Json> rememberAnswer(Server& s, const std::string& collection, const std::string& id,
                                        const std::string& text, const base::Json& meta, const std::string& agent);
base::Result<base::Json> recallAnswer(Server& s, const RecallAsk& ask);
base::Result<base::Json> linksAnswer(Server& s, const std::string& collection, const std::string& source,
                                     const std::string& agent);
// The memory activity feed, newest first.
base::Json memoryEvents(repo::Repo& r);

}  // namespace vexil::ui
