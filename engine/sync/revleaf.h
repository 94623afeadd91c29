// The leaf end of reverse channels: a node that cannot be dialled keeps a connection open to a
// hub over the secure wire, says an admitted hello, opens the channel and answers the hub's
// requests on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/dial.h"

namespace vexil::sync {

inline constexpr std::chrono::seconds kReverseDialTimeout{15};
inline constexpr std::chrono::seconds kReverseOpenDeadline{20};
inline constexpr std::chrono::seconds kReverseKeepalive{60};
inline constexpr int kReverseHandlers = 8;
inline constexpr std::chrono::seconds kReverseBackoffStart{2};
inline constexpr std::chrono::seconds kReverseBackoffCap{60};

// Answers one request: (answer, error). send writes an intermediate message with the request's id.
using ReverseSend = std::function<base::Status(bencode::Dict)>;
using ReverseHandler =
    std::function<std::pair<bencode::Dict, base::Status>(const bencode::Dict& req, const ReverseSend& send)>;

struct LeafTimes {
  std::chrono::nanoseconds keepalive = kReverseKeepalive;
  std::chrono::nanoseconds backoff = kReverseBackoffStart;
};

// One channel from dial to close. sec holds this library's keys and the hub's expected node id.
base::Status serveReverseOnce(const base::Context& stop, const std::string& host, int port,
                              const std::string& library, const Identity& id, const SecCfg& sec,
                              const ReverseHandler& handler, const base::Logger& log,
                              const LeafTimes& times = LeafTimes());
// Keeps a channel to the hub open, reconnecting with back-off, until stop ends.
void keepReverse(const base::Context& stop, const std::string& host, int port, const std::string& library,
                 const Identity& id, const SecCfg& sec, const ReverseHandler& handler, const base::Logger& log,
                 const LeafTimes& times = LeafTimes());

}  // namespace vexil::sync
