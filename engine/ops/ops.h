// Signed operation records: the one form in which every catalog change travels and is stored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::ops {

struct Op {
  std::string NodeID;  // author's node id: 64 lower-case hex digits
  int64_t Seq = 0;     // author's sequence number, 1 for its first operation
  int64_t TS = 0;      // author's timestamp, Unix milliseconds
  std::string Type;    // operation type
  std::string Body;    // JSON text of the body object, carried as a string
  std::string Sig;     // hex of the 64-byte Ed25519 signature
  std::string Pubkey;  // hex of the author's 32-byte public key

  friend bool operator==(const Op&, const Op&) = default;
};

// The bytes an operation's signature covers: tag, node_id, seq, ts, type and body joined by line
// feeds, no line feed at the end.
std::string OpPayload(const Op& op);

// False when body nests arrays and objects deeper than base::kMaxJsonDepth: no node writes such a
// body, and no node could decode it, so it is malformed whoever signed it.
bool BodyDepthOK(std::string_view body);

// True when the body's depth is within bounds, pubkey decodes to 32 bytes whose fingerprint is
// exactly node_id and sig is a valid signature of OpPayload by that key. Never fails otherwise
// than by answering false.
bool Valid(const Op& op);

// Signs op with a 32-byte seed: sets Pubkey and Sig (lower-case hex). NodeID and the other signed
// fields must be final before the call.
void Sign(Op& op, std::string_view seed32);

// The compact JSON record {"node_id":…,"seq":…,"ts":…,"type":…,"body":…,"sig":…,"pubkey":…}, with
// strings escaped as Go's encoder does (<, >, & as \u00XX; invalid UTF-8 as U+FFFD).
std::string ToJson(const Op& op);
// ToJson of an operation given field by field, appended to out.
void AppendJson(std::string& out, std::string_view node, int64_t seq, int64_t ts, std::string_view type,
                std::string_view body, std::string_view sig, std::string_view pubkey);

// Told while a list of records is read into Records::Text, for work that starts on the text before
// the list is done (a batch's gzip, say). Reached: the text's bytes so far are final. Settle: the
// text's buffer is about to move or be freed; no work may read it once this returns.
class RecordsWatch {
 public:
  virtual ~RecordsWatch() = default;
  virtual void Reached(const std::string& text) = 0;
  virtual void Settle() = 0;
};

// Operation records written one after another into the text of the JSON array that a batch
// carries: "[" and then each record, with a ',' before every record but the first (the closing
// bracket is the batch's to add). A list read for a batch is written once, into one buffer, and
// a batch is then a prefix of it. Ends[i] is the offset just past record i and Seqs[i] its
// sequence number; an author's records come together, in runs of Authors (node id, count).
struct Records {
  std::string Text = "[";
  std::vector<size_t> Ends;
  std::vector<int64_t> Seqs;
  std::vector<std::pair<std::string, size_t>> Authors;

  size_t size() const { return Ends.size(); }
  bool empty() const { return Ends.empty(); }
  // A watch is settled before an append that could move the text, and told of the text after it.
  void Add(const Op& op, RecordsWatch* watch = nullptr);
  void Add(std::string_view node, int64_t seq, int64_t ts, std::string_view type, std::string_view body,
           std::string_view sig, std::string_view pubkey, RecordsWatch* watch = nullptr);
  // Whether the records pass a batch budget: the running size a batch cut counts (2, and each
  // record's length plus 1) is above it.
  bool Past(size_t budget) const { return !empty() && Text.size() + 2 > budget; }
  // The length of record i's JSON.
  size_t RecordSize(size_t i) const { return Ends[i] - (i == 0 ? 1 : Ends[i - 1] + 1); }
  std::string_view Record(size_t i) const {
    return std::string_view(Text).substr(Ends[i] - RecordSize(i), RecordSize(i));
  }
  // For each author among the first n records, the highest sequence number there, raised into v.
  template <class Vector>
  void RaiseInto(Vector& v, size_t n) const {
    size_t i = 0;
    for (const auto& [node, count] : Authors) {
      if (i >= n) break;
      auto& seq = v[node];
      for (const size_t end = std::min(n, i + count); i < end; ++i) seq = std::max(seq, Seqs[i]);
    }
  }
};

// Reads a record. Absent keys keep their zero values and unknown keys are ignored; a key with the
// wrong type (or a number that is not a 64-bit integer), or a body nested too deep, is an error.
base::Result<Op> FromJson(std::string_view text);
base::Result<Op> FromJsonValue(const base::Json& v);

}  // namespace vexil::ops
