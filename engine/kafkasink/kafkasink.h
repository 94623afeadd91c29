// The Kafka batch sink: an outside consumer pushes record batches (through the console's
// POST /api/ingest); each batch lands in a lake table (one new Parquet member) or a document
// collection (upserted by id), committed in one table commit together with the consumer group's
// next offsets in "_kafka_offsets", so after a crash both or neither are in the library. Records
// below the stored offset of their partition are skipped, which makes a redelivered batch harmless.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::kafkasink {

using Mode = std::string;  // "table" or "collection"

struct IngestRecord {
  int32_t Partition = 0;
  int64_t Offset = 0;
  int64_t Timestamp = 0;  // Unix ms; 0 = the batch's time
  std::string Doc;        // the document as compact JSON text; "" when the record has none
  bool DocNotObject = false;  // "doc" was given but is not an object: the batch fails
};

struct PartitionOffset {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Next = 0;  // the first offset not yet applied
  friend bool operator==(const PartitionOffset&, const PartitionOffset&) = default;
};
// {"Topic", "Partition", "Next"}.
base::Json OffsetJson(const PartitionOffset& o);

struct IngestRequest {
  std::string Group, Topic, Target;
  kafkasink::Mode Mode;  // "table" or "collection"; empty = "table"
  std::string IDField;
  std::vector<repo::SchemaCol> Schema;
  std::vector<IngestRecord> Records;
};
// Decodes a request body read through read (n bytes into buf; 0 at the end) up to limit bytes,
// one record at a time: each document is kept as its own compact text, never the whole body as
// one decoded tree. A body cut at the limit fails to decode.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
base::Result<IngestRequest> DecodeRequest(const BodyReader& read, size_t limit);
base::Result<IngestRequest> DecodeRequest(std::string_view body);
inline constexpr size_t kIngestBodyLimit = 268'435'456;

struct IngestResult {
  int64_t Rows = 0;
  int Records = 0;
  int Skipped = 0;
  bool Applied = false;
  std::vector<PartitionOffset> Offsets;
};
base::Json ResultJson(const IngestResult& r);

inline constexpr std::string_view kOffsets = "_kafka_offsets";

base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& req);

// Every stored offset of the group, keyed "%s:%s:%d" (group, topic, partition).
base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, const std::string& group);

// Strictly rising Unix-ms stamps within the process, also when the clock stands still.
int64_t nextIngestTs(int64_t nowMs);

// The text form of a document id: a text as it is, a number in its shortest form (exponent when the
// decimal exponent lies outside -4..5), true or false; "" for anything else.
std::string idText(const base::Json& v);

// A JSON number as an integer (its integer part), or a decimal text.
bool numField(const base::Json& v, int64_t& out);

// Tests: the commit Ingest makes (none: the repository's CommitTables), and how many batches
// were converted to Parquet so far.
using CommitFn = std::function<base::Result<std::vector<repo::TableResult>>(repo::Repo&, const std::vector<repo::TableEntry>&)>;
void SetCommitForTest(CommitFn fn);
int64_t ParquetConversions();

// The SELECT list of the conversion (exposed for tests): quoted names, whitelisted types, schema
// columns by name ahead of the meta columns. A schema column that no line of the batch carries
// (present names the top-level keys seen; none: all) is selected as a typed NULL, since naming a
// column the JSON reader never saw fails the whole statement.
base::Result<std::string> selectList(const std::vector<repo::SchemaCol>& schema, const std::set<std::string>* present);
// The whole COPY statement over the two files.
base::Result<std::string> copyStatement(const std::string& ndjson, const std::string& out,
                                        const std::vector<repo::SchemaCol>& schema,
                                        const std::set<std::string>* present = nullptr);

}  // namespace vexil::kafkasink
