// Joining a library by invitation: syncing with the inviting node a link names until a round moves
// nothing, from a fresh directory (Join) or from a running node of the same library (JoinRunning,
// which falls back to hole punching), and the inviting side of that fallback (Accept).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "invite/invite.h"
#include "invite/rendezvous.h"
#include "sync/announce.h"
#include "sync/dial.h"

namespace vexil::repo {
class Repo;
}

namespace vexil::invite {

struct JoinResult {
  bool Initialised = false;
  int Rounds = 0;
  int Sent = 0;
  int Recv = 0;
  std::string PeerName;
  std::string PeerNode;
  bencode::Dict Shape;  // empty: none
  int SnapshotFiles = 0;
};

// Fixed settings of joins.
inline constexpr int MaxRounds = 50;
inline constexpr int ListenPort = 47800;  // the UDP port a fresh joiner opens
inline constexpr std::chrono::seconds DialTimeout{10};
inline constexpr std::chrono::minutes PunchWindow{5};
inline constexpr std::chrono::seconds kLaterRoundTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kPunchEvery{6};
inline constexpr std::chrono::seconds kAnnounceEvery{45};

// What a join brought, and its error (a failed round keeps what earlier rounds brought).
struct JoinOutcome {
  JoinResult result;
  base::Status status;
};

// Makes or opens the library in dir and syncs it with the link's node. sync_port is the port the
// joiner's hellos announce as its listen port (the node's own sync port when known; 0: the UDP
// port ListenPort). The repository is closed on return.
JoinOutcome Join(const std::string& dir, const Invite& inv, const std::string& node_name,
                 const base::Logger& log, int sync_port = 0);

// Joins from the running node of r's library, punching when the inviting node cannot be dialled.
// punch_window and punch_every are the fixed values unless a test shortens them.
struct PunchTimes {
  std::chrono::nanoseconds window = PunchWindow;
  std::chrono::nanoseconds every = kPunchEvery;
  // When it ends, the punch wait gives up at its next step (the owner's stop).
  const base::Context* ctx = nullptr;
};
JoinOutcome JoinRunning(repo::Repo& r, const Invite& inv, int wire_port, const base::Logger& log,
                        const std::function<void(const std::string&)>& on_reply, Rendezvous* meet,
                        const PunchTimes& times = PunchTimes());

// Reads a reply code and asks the running node at 127.0.0.1:wire_port to punch toward it. The
// request goes over the secure wire with sec (this library's keys).
base::Result<Reply> Accept(const std::string& code, int wire_port, const std::string& library,
                           const sync::Identity& id, const sync::SecCfg& sec);

// One line describing a library shape; empty for none.
std::string ShapeLine(const bencode::Dict& shape);
// Byte counts in the short human form ("1.0 MB", "1023 B").
std::string ShortBytes(int64_t b);

}  // namespace vexil::invite
