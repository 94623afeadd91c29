// The hub end of reverse channels: nodes that cannot be dialled keep a connection open to this
// node, and requests for them (pings, blob lists, blob fetches) travel back down that connection.
// A channel is adopted by the sync server only after an admitted hello on the same connection, so
// the node id it is kept under is the one the secure wire proved.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/requests.h"
#include "sync/reverse.h"

namespace vexil::sync {

// The hub's hand-over wait for an answer nobody takes.
inline constexpr std::chrono::seconds kReverseHandOver{120};
// A channel silent this long is closed (leaves send keepalives every 60 s).
inline constexpr std::chrono::seconds kReverseSilence{150};
// At most this many channels are held at once.
inline constexpr size_t kReverseMaxChannels = 256;

class Hub : public ReverseHub {
 public:
  struct Chan;

  base::Logger Log;
  // The lines' prefix (the sync server's log prefix).
  std::string Prefix;
  // Shortened for tests.
  std::chrono::nanoseconds HandOver = kReverseHandOver;
  std::chrono::nanoseconds Silence = kReverseSilence;

  void Adopt(const std::string& node_id, wire::Conn& dialogue, base::Conn& sock) override;

  std::vector<std::string> Peers();
  bool Has(const std::string& node_id);
  base::Result<bencode::Dict> Do(const std::string& node_id, const bencode::Dict& req,
                                 std::chrono::nanoseconds timeout);
  // on_msg answers (finished, error) for each answer of the stream.
  base::Status DoStream(const std::string& node_id, const bencode::Dict& req, std::chrono::nanoseconds idle,
                        const std::function<std::pair<bool, base::Status>(const bencode::Dict&)>& on_msg);
  base::Status PingReverse(const std::string& node_id, std::chrono::nanoseconds timeout);
  struct Estimate {
    int64_t Take = 0;
    double Secs = -1;
    base::Status Err;
  };
  Estimate EstimateReverse(const std::string& node_id, const std::string& library, const std::string& shape,
                           int64_t n, int64_t budget_ms, std::chrono::nanoseconds timeout);
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& node_id, std::chrono::nanoseconds timeout);
  // Writes the blob to dest as it arrives, accepting at most max_len bytes (negative: no bound),
  // and verifies its root; dest is removed on any failure.
  base::Result<int64_t> FetchReverse(const std::string& node_id, const std::string& hash, const std::string& dest,
                                     std::chrono::nanoseconds idle, int64_t max_len = -1);
  // Runs one partial of a distributed query on the leaf and writes its result to spill (mode
  // 0600). Every error carries a QueryError (message, retryable).
  base::Result<QueryOutcome> QueryReverse(const std::string& node_id, const std::string& sql,
                                          const std::vector<ViewSpec>& views, const std::string& spill,
                                          std::chrono::nanoseconds idle, int threads);
  // Shuts every channel down and adopts none after (the owner's stop).
  void CloseAll();

 private:
  void logf(const std::string& line);
  std::shared_ptr<Chan> find(const std::string& node_id);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Chan>> open_;
  bool closing_ = false;
};

}  // namespace vexil::sync
