/*
 * Turns a Parquet file or a set of documents into a table entry that the caller commits. For a
 * file, the current manifest is read first, the file is then added to the repository, and its
 * schema, stats and hash are merged over what the manifest holds. The head that was read goes into
 * the entry as its base, so a commit can tell when the table has moved on. Documents take the path
 * of an ordinary put up to the same kind of entry.
 */
#include "lake/tables/append.h"

#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"

namespace vexil::lake {

base::Result<PreparedAppend> PrepareAppend(repo::Repo& r, std::string_view table, const std::string& parquetPath) {
  const std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("append needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  const std::string name = TableName(table);

  // Counting first also proves that the file can be read, before anything is added to the
  // repository.
  auto counted = duckJSON(bin, {}, "SELECT count(*) AS n FROM read_parquet(" + sqlQuote(parquetPath) + ")");
  if (!counted.ok()) return base::Errorf("batch is not readable as parquet: {}", counted.status().message());
  PreparedAppend out;
  if (!counted->empty() && (*counted)[0].is_object()) {
    // The count may come back as a number or as a string; both are taken.
    const auto& n = (*counted)[0].value("n", nlohmann::ordered_json());
    if (n.is_number()) out.rows = n.get<int64_t>();
    else if (n.is_string()) out.rows = std::strtoll(n.get<std::string>().c_str(), nullptr, 10);
  }

  std::string head;
  // An empty head means the table does not exist yet, and the entry then starts a new one.
  if (auto h = r.ResolveRef(name); h.ok()) head = *h;
  std::optional<Manifest> man = head.empty() ? std::nullopt : currentTable(r, name);
  if (!head.empty() && !man) {
    // When the blob is held, no peer is asked and the manifest is just read once more. Going on
    // without it would treat the table as new and drop its members from the next manifest.
    if (r.HasBlobLocal(head) || fetchManifest(r, head)) man = currentTable(r, name);
    if (!man)
      return base::Errorf(
          "{}'s current manifest {} is not held here and no peer offered it; refusing to append over it",
          std::string(table), base::Short(head, 10));
  }
  std::optional<base::Json> raw;
  // The JSON itself is kept beside the parsed manifest because ixText and the extra keys are taken
  // from it below.
  if (man) {
    if (auto body = r.ReadBlob(head); body.ok())
      if (auto j = base::ParseJson(*body); j.ok() && j->is_object()) raw = std::move(*j);
    // A plain file in an encrypted table would sit in the clear.
    std::optional<base::Json> marker;
    if (!man->Encrypted.is_null()) marker = man->Encrypted;
    if (markerSet(marker))
      return base::Errorf("{} is encrypted: a plain Parquet batch cannot be appended to it", std::string(table));
  }

  ASSIGN_OR_RETURN(repo::AddResult added, r.AddFileFull(parquetPath, repo::AddOpts{}));
  const std::string member = added.Hash;
  // The schema is looked up by member hash, so the file has to be in the repository before it can
  // be compared with the table.
  ASSIGN_OR_RETURN(std::vector<SchemaCol> got, SchemaForMembers(r, {member}));
  repo::TableEntry& e = out.entry;
  if (man && !man->Schema.empty()) {
    RETURN_IF_ERROR(schemaCompatible(man->Schema, got));
    // The table's own schema is kept, so a batch with its columns in another order does not
    // reorder the table.
    e.Schema = man->Schema;
  } else {
    e.Schema = got;
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> stats;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> strStats;
  if (man) {
    stats = man->Stats;
    strStats = man->StrStats;
  }
  // Stats are keyed by member hash: the batch adds its own and leaves those of the other members
  // alone.
  auto [num, str] = AllStatsForMembers(r, {member});
  if (num)
    for (const auto& [h, cols] : *num) stats[h] = cols;
  if (str)
    for (const auto& [h, cols] : *str) strStats[h] = cols;
  if (!stats.empty()) e.Stats = std::move(stats);
  if (!strStats.empty()) e.StrStats = std::move(strStats);

  e.Name = name;
  std::vector<std::string> members = man ? man->Members : std::vector<std::string>{};
  // The same file appended twice has the same hash and is listed once, while rows still gives the
  // batch's count.
  if (std::find(members.begin(), members.end(), member) == members.end()) members.push_back(member);
  e.Members = members;
  e.Guard = true;
  e.Base = head;
  if (man) {
    // Every key of the current manifest travels on, as the other writers carry it.
    const base::Json* rm = raw ? &*raw : nullptr;
    e.Indexes = man->Indexes;
    e.IxText = manifestStrings(rm, "ixText");
    e.TextIndex = man->TextIndex;
    // The new member has not been through compaction, so the mark cannot carry over.
    e.Compacted = false;
    if (rm) e.Extra = extrasFrom(*rm);
  }
  return out;
}

// The rows become one member through prepareDelta. A failed check in buildPutRows returns before
// that, and an empty list is refused because it would make a member without rows.
base::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view collection,
                                       const std::vector<base::Json>& docs, int64_t ts) {
  if (docs.empty()) return base::Error("no documents to prepare");
  ASSIGN_OR_RETURN(PutRows built, buildPutRows(r, collection, docs, ts));
  PreparedDocs out;
  out.ids = std::move(built.ids);
  ASSIGN_OR_RETURN(out.entry, prepareDelta(r, collection, std::move(built.rows), {}));
  return out;
}

// A current manifest that cannot be read gives the empty schema too, so empty does not prove that
// the table is missing.
std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name) {
  auto m = currentTable(r, TableName(name));
  return m ? m->Schema : std::vector<repo::SchemaCol>{};
}

base::Status DuckRun(const std::string& query) {
  const std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("DuckDB not found — install the duckdb CLI or set VEXIL_DUCKDB");
  auto out = runDuckTimed(bin, {}, query, false, std::chrono::nanoseconds(0));
  return out.ok() ? base::OkStatus() : out.status();
}

}  // namespace vexil::lake
