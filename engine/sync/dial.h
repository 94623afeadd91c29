// The dial policy of every outgoing peer connection, its process-wide transport memories, the
// table of failed dials, and one-shot requests to a running node.
//
// A dial races QUIC (to the candidates remembered for the peer's TCP address, through a hook)
// against plain TCP, giving QUIC a short head start unless it recently lost there, and may fall
// back to hole punching through another hook. With no hook set every dial is a plain TCP dial
// that starts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"

namespace vexil::sync {

using Duration = std::chrono::nanoseconds;

// Secure-wire credentials of one dial. No SecCfg at all means the plain BitTorrent wire.
struct SecCfg {
  std::string PrivSeed;      // 32-byte Ed25519 seed
  std::string Pub;           // 32-byte Ed25519 public key
  std::string ExpectNodeID;  // the id the answering side must prove; empty accepts any
  // The library key this node proves it holds in its one-shot hellos (empty: none). The key itself
  // never travels; only a proof bound to the session does.
  std::string HolderKey;
};

// ---- Settings and hooks ---------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kQuicHeadStart{300};
inline constexpr std::chrono::minutes kQuicLostFor{10};
inline constexpr std::chrono::seconds PunchCooldown{120};

// "no quic transport or candidates": compared by identity.
extern const base::Status& errNoQUIC;

using QuicDialFunc =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const base::Context&, const std::string&)>;
using PunchFunc =
    std::function<base::Result<std::unique_ptr<base::Conn>>(const std::string& node_id, Duration)>;

// Dials one QUIC candidate for DialPeer.
inline Setting<QuicDialFunc> QuicDial;
// Dials one QUIC candidate for DialPeerBulk (this node's own endpoint).
inline Setting<QuicDialFunc> QuicDialOwn;
// Reaches a node by hole punching.
inline Setting<PunchFunc> ReachByPunch;

// ---- Memories -------------------------------------------------------------------------------

void RememberNode(const std::string& tcp_addr, const std::string& node_id);
std::string NodeFor(const std::string& tcp_addr);
void RememberQUIC(const std::string& tcp_addr, const std::vector<std::string>& candidates);
std::vector<std::string> QUICFor(const std::string& tcp_addr);
// The QUIC candidates remembered for every TCP address that NodeFor maps to node, in order, once.
std::vector<std::string> QUICCandidatesOfNode(const std::string& node);
void RememberPorts(const std::string& tcp_addr, int n);
int PortsFor(const std::string& tcp_addr);
std::pair<int64_t, int64_t> TransportCounts();  // (quic, tcp)

// ---- Dials ----------------------------------------------------------------------------------

// The transport dial with hole punching allowed.
// A context that ends (optional) ends a plain TCP dial at once.
base::Result<std::unique_ptr<base::Conn>> DialPeer(const std::string& host, int port, Duration timeout,
                                                   const base::Context& ctx = base::Context::Background());
inline base::Result<std::unique_ptr<base::Conn>> dialPeer(const std::string& host, int port,
                                                         Duration timeout) {
  return DialPeer(host, port, timeout);
}
// The transport dial without the punch fallback.
base::Result<std::unique_ptr<base::Conn>> dialNoPunch(const std::string& host, int port, Duration timeout);
// First this node's own QUIC endpoint (spread over the peer's QUIC ports), then DialPeer.
base::Result<std::unique_ptr<base::Conn>> DialPeerBulk(const std::string& host, int port, Duration timeout,
                                                       const base::Context& ctx = base::Context::Background());

// A connection that shares the ownership of another one, so that whoever must be able to close it
// later (an OnCancel) can keep it alive too.
class SharedConn : public base::Conn {
 public:
  explicit SharedConn(std::shared_ptr<base::Conn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(void* buf, size_t n) override { return c_->Read(buf, n); }
  base::Status Write(const void* buf, size_t n) override { return c_->Write(buf, n); }
  using base::Conn::Write;
  base::Status Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Status SetReadDeadline(base::Deadline d) override { return c_->SetReadDeadline(d); }
  base::Status SetWriteDeadline(base::Deadline d) override { return c_->SetWriteDeadline(d); }

 private:
  std::shared_ptr<base::Conn> c_;
};

// Runs f once when ctx ends, unless this object was destroyed first; f never runs after the
// destructor returns. Closing a connection from f ends every read and write blocked on it.
class OnCancel {
 public:
  OnCancel(const base::Context& ctx, std::function<void()> f);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  struct Slot {
    std::mutex mu;
    std::function<void()> f;
  };
  std::shared_ptr<Slot> slot_;
  std::unique_ptr<base::Context::Registration> reg_;
};

// One request to a running node over a fresh connection; the reply is the first dialogue message
// that is not a "hello". The connection is closed before returning.
//
// A node answers requests only after an admitted hello, and admits a hello only for a node id that
// the secure wire proved. With sec, the exchange runs over the secure wire and says hello with id
// before the request; without it no hello is sent and the node answers the request with a refusal
// ("error"), which is returned as the reply.
base::Result<bencode::Dict> RequestOnce(const std::string& host, int port, const std::string& library,
                                        const Identity& id, const bencode::Dict& req, Duration timeout,
                                        const SecCfg* sec = nullptr);

// ---- Failed dials ---------------------------------------------------------------------------

struct dialStat {
  std::string Op;
  std::string Peer;
  std::string Err;
  int N = 0;
};
// Records one failed dial of op to peer; an ok status records nothing.
void DialFailed(const std::string& op, const std::string& peer, const base::Status& err);
// A copy of the table, highest N first.
std::vector<dialStat> DialFailures();

// ---- Internals exposed for tests --------------------------------------------------------------

namespace dialtest {
// Every memory, counter, hook and the failed-dial table back to their start (tests).
void Reset();
// The clock of the time-based memories (QUIC losses, punch cooldown); nullptr: the system clock.
void SetClock(const base::Clock* clock);
// The head start TCP gives QUIC at an address now (removes an expired loss).
Duration HeadStartFor(const std::string& tcp_addr);
void NoteRace(const std::string& tcp_addr, bool quic_won);
bool PunchAllowed(const std::string& node_id);
// The candidates a bulk dial tries, advancing the rotation.
std::vector<std::string> BulkCandidates(const std::string& tcp_addr);
// The plain TCP dials the policy has begun since the last Reset.
int64_t TcpDials();
}  // namespace dialtest

}  // namespace vexil::sync
