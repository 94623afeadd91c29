// This folder (docs/) holds document collections: writes (puts, group commits, the member
// batcher, the hot cache, member files), queries (the filter language, find, the other document
// operations, updates, the newest-version window, the partial-index matcher), policies and index
// declarations, compaction and rewrites. It uses tables/ for manifests and views.
//
// Document puts: ids, one timestamp per put, the rows of a member, and the guarded manifest
// version that lists it.
//
// A put turns its documents into rows of one new member (member.h) and commits the member as a
// new manifest version guarded on the head it was built from; when another writer moved the head
// meanwhile the version is rebuilt on the new head and tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/tables/catalog.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

// What the raw road cannot take: the caller decodes the texts and puts them with DocPutTS.
inline const base::Status& ErrRawFallback = base::Sentinel("raw put: needs the map path");

// Attempts of one commit on heads that keep moving before the put fails with the stale-base error.
inline constexpr int kMaxStaleRetries = 20;

// A JSON value as text: strings as they are, numbers in plain decimal notation, true/false, null
// as "null", other values as compact JSON.
std::string jsString(const base::Json& v);

// The batch's columns against the table's: same count, every batch column in the table with the
// same type (order free).
base::Status schemaCompatible(const std::vector<SchemaCol>& want, const std::vector<SchemaCol>& got);

// The keys of a raw manifest that an entry does not carry in typed fields, as raw JSON.
std::map<std::string, std::string> extrasFrom(const base::Json& raw);

// A collection's head as an entry build last read it: reused for deltaHeadTTL while the head is
// unchanged, so that a burst of commits does not merge the manifests again.
struct deltaHead {
  std::string head;  // the manifest blob hash described
  std::chrono::steady_clock::time_point at;
  std::optional<CollMembers> cm;
  std::optional<base::Json> raw;  // the newest manifest
  std::optional<Manifest> man;
  void clear() { *this = deltaHead{}; }
};
inline constexpr std::chrono::milliseconds deltaHeadTTL{250};

// The new manifest version listing the writes after the current members; cache (optional) is
// used when fresh and refilled otherwise.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view name,
                                               const std::vector<memberWrite>& writes,
                                               const deltaOpts& opts, deltaHead* cache = nullptr);

// Writes rows as one member and returns the uncommitted, guarded entry that lists it (for a
// writer that commits it together with other changes).
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts);

// Writes rows as one member and commits it (rebuilt on a moved head).
base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts);

// Commits a written member through the collection's group committer; a failed commit removes
// the imported member when nothing names it.
base::Result<repo::TableResult> commitMember(repo::Repo& r, std::string_view name, const memberWrite& w,
                                             const deltaOpts& opts);

// The policy checks of a put, run before anything is written: assertWritable refuses a
// collection whose primary is another node, enforceUnique duplicates of the unique fields within
// the batch or against stored documents. Collection policies install them; unset, a put passes.
struct PolicyHooks {
  std::function<base::Status(repo::Repo&, std::string_view name)> assertWritable;
  std::function<base::Status(repo::Repo&, std::string_view name, const std::vector<base::Json>& docs)>
      enforceUnique;
};
void SetPolicyHooks(PolicyHooks h);

// Tests: overrides VEXIL_MEMBER_BATCH (read once per process otherwise); nullopt restores it.
void SetMemberBatchForTest(std::optional<bool> on);

struct PutResult {
  std::vector<std::string> ids;
  int64_t ts = 0;
};

// Manifest keys that declare something this engine cannot honour yet, for writes and for reads;
// both lists are empty.
inline const std::vector<std::string> writeBlockers = {};
inline const std::vector<std::string> readBlockers = {};
// Refuses an operation when the newest manifest sets one of the marker keys (neither null nor
// false), naming the collection and the key.
base::Status checkMarkers(repo::Repo& r, std::string_view name, const std::vector<std::string>& keys);

// The rows of a put of decoded documents, after its policy checks: ids in input order, one
// timestamp (ts, or now when 0).
struct PutRows {
  std::vector<DeltaRow> rows;
  std::vector<std::string> ids;
  int64_t ts = 0;
};
base::Result<PutRows> buildPutRows(repo::Repo& r, std::string_view name, const std::vector<base::Json>& docs,
                                   int64_t ts);

// Puts decoded documents (JSON objects): all or nothing.
base::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view name, const std::vector<base::Json>& docs);
base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view name,
                                              const std::vector<base::Json>& docs);
// Puts JSON texts as given (compacted, member order kept); ErrRawFallback when a text or the
// collection needs the decoded road.
base::Result<PutResult> DocPutRawTS(repo::Repo& r, std::string_view name, const std::vector<std::string>& texts);

}  // namespace vexil::lake
