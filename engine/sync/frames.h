// Operation frames, blob inventory digests, shard hashing and version checks: small pure functions
// that both sides of the sync dialogue rely on. Each must give the same answer on every node.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "ops/ops.h"
#include "wire/wire.h"

namespace vexil::sync {

// One batch carries at most this much operation JSON (a single larger operation travels alone).
inline constexpr size_t kBatchLimit = 8'388'608;
// Bodies up to this size travel plain even to peers that accept gzip.
inline constexpr size_t kGzipThreshold = 1024;
// The most an operation frame may inflate to: what one peer-wire message can carry as plain text.
// A frame that would inflate further is refused rather than inflated.
inline constexpr size_t kMaxOpsBody = 33'554'432;

struct OpsBatch {
  std::vector<ops::Op> batch;
  bool more = false;  // operations beyond the batch remain
};

// The longest prefix of missing whose JSON array stays within limit bytes, and always at least one
// operation: a running size starts at 2 and grows by each operation's JSON length plus 1; the batch
// ends before the operation that takes it past the limit.
OpsBatch batchOps(const std::vector<ops::Op>& missing, size_t limit = kBatchLimit);

// The JSON array of operation records, as frames carry it.
std::string OpsJSON(const std::vector<ops::Op>& records);

// batchOps's cut over records already written: how many go, and whether more remain.
struct BatchCut {
  size_t count = 0;
  bool more = false;
};
BatchCut batchCut(const ops::Records& records, size_t limit = kBatchLimit);

// The batch of that cut as its JSON array (OpsJSON of the batch), made from the records' own text
// without copying it: the cut's operation count, whether more remain, and the array.
struct OpsBatchJSON {
  std::string json;
  size_t count = 0;
  bool more = false;
};
OpsBatchJSON batchOpsJSON(ops::Records records, size_t limit = kBatchLimit);

class GzipPieces;

// One gzip member at the fastest level, with no file name and no modification time, begun while
// its text is still being written: told as a list of records is read (see ops::RecordsWatch), it
// deflates each whole chunk of the text on worker threads as soon as the text reaches the chunk's
// end. Finish then deflates the rest. The bytes are gzipBytes' for the same data. Used once; the
// watched text must outlive it unless Finish or Settle was called.
class GzipAhead final : public ops::RecordsWatch {
 public:
  GzipAhead() = default;
  // Deflates on at most threads threads, the caller's own included; 0 as GzipAhead().
  explicit GzipAhead(size_t threads) : threads_(threads) {}
  GzipAhead(const GzipAhead&) = delete;
  GzipAhead& operator=(const GzipAhead&) = delete;
  ~GzipAhead() override;

  void Reached(const std::string& text) override;
  void Settle() override;
  // The gzip of data (empty on a deflate failure). The chunks begun on the watched text are kept
  // when data is that text, in the same buffer, cut no shorter than their end; its last byte may
  // differ (a batch's array is the text cut after a record, and a closing bracket).
  std::string Finish(std::string_view data);
  // Finish's gzip in the pieces it was deflated in, not joined.
  GzipPieces FinishPieces(std::string_view data);

  struct Part {
    std::unique_ptr<char[]> bytes;  // deflate's bound, left uninitialised: only what it writes is touched
    size_t size = 0;
    unsigned long crc = 0;
    bool ok = false;
  };

 private:
  struct Job {
    const char* data;
    size_t begin, end;
    bool last;
    Part* part;
  };
  void queueLocked(size_t c, const char* data, size_t end, bool last);
  void hireLocked(size_t want);
  bool runOne(std::unique_lock<std::mutex>& l);
  // Deflates the queued chunks on this thread, then waits for those being deflated elsewhere.
  void drainLocked(std::unique_lock<std::mutex>& l);
  void work();

  // The reader's own: where the watched text is, and how many chunks were begun on it.
  const char* base_ = nullptr;
  size_t started_ = 0;
  size_t threads_ = 0;  // 0: one a core, up to four

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job> jobs_;
  size_t pending_ = 0;  // queued or being deflated
  bool stop_ = false;
  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<std::thread> workers_;
};

// A gzip member as it was deflated: zlib's header, the chunks in order and the trailer. A sender
// writes the pieces where they lie instead of joining them into one more copy of the batch.
class GzipPieces {
 public:
  // False when a chunk failed to deflate (there is no gzip then).
  bool ok() const { return ok_; }
  // The pieces in order, viewing this object's bytes.
  std::vector<std::string_view> Views() const;
  // The member in one string (empty when not ok).
  std::string Join() const;

 private:
  friend class GzipAhead;
  bool ok_ = false;
  std::string head_, trailer_;
  std::vector<std::unique_ptr<GzipAhead::Part>> parts_;
};

// An "ops" frame: head holds "t" and "ops" (or "z" when the gzip failed, empty as before) and what
// the sender adds, z the gzip's pieces when the batch goes compressed. Written with writeOpsFrame,
// it is the same bytes as Joined().
struct OpsFrame {
  bencode::Dict head;
  std::optional<GzipPieces> z;

  bencode::Dict Joined() const;
};

// {"t": "ops", "z": gzip(body)} when the peer accepts gzip and the body is longer than 1024 bytes,
// else {"t": "ops", "ops": body}. With ahead, the gzip is the one it began on body's text.
OpsFrame opsFramePieces(std::string body, bool peer_accepts_gzip, GzipAhead* ahead = nullptr);
bencode::Dict opsFrame(std::string body, bool peer_accepts_gzip, GzipAhead* ahead = nullptr);

// Writes frame as the extension message ext_id, its gzip's pieces from where they lie.
base::Status writeOpsFrame(wire::Conn& wc, uint8_t ext_id, const OpsFrame& frame);

// The JSON text a frame carries: "z" inflated when it is a non-empty string, else "ops" when it is
// a string, else empty text. A "z" that is not gzip data, or that would inflate beyond kMaxOpsBody
// bytes, is an error.
base::Result<base::ByteBuffer> opsBody(const bencode::Dict& frame);

// One gzip member at the fastest level, with no file name and no modification time.
std::string gzipBytes(std::string_view data);
// Inflates gzip data. A header, stream or checksum error is returned, and so is data that would
// inflate beyond limit bytes (nothing past the limit is inflated).
base::Result<base::ByteBuffer> gunzipBytes(std::string_view gz, size_t limit);

// The digest that names a blob inventory: lower-case hex SHA-256 over the hashes in ascending byte
// order, each followed by one zero byte. The caller's list is not changed.
std::string BlobDigest(const std::vector<std::string>& hashes);

// 32-bit FNV-1a of the text's bytes.
uint32_t ShardHash(std::string_view text);

// A document value as the text its shard is computed from: null gives "", a string itself, any
// other value its compact JSON with sorted keys (numbers in their shortest form).
std::string KeyText(const base::Json& v);

// The shard (0 to n-1) of a JSON document: by KeyText of its key field when one is named, else by
// its "_id" when that is a string. No key text, or n <= 1, gives shard 0.
int ShardOfDoc(std::string_view doc, std::string_view key_field, int n);

// Whether a peer's version text is at least major.minor. Empty, "dev" and texts that do not start
// with two numeric parts count as new enough.
bool versionAtLeast(std::string_view version, int major, int minor);

}  // namespace vexil::sync
