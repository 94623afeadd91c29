// A node's one UDP endpoint: a single IPv4 socket that carries QUIC connections (dialled and
// accepted), the engine's own raw datagrams (hole-punch probes) and STUN traffic side by side, so
// that the public address STUN reports and the holes punching opens belong to the port QUIC uses.
//
// One thread per endpoint owns every QUIC connection: it receives, runs timers, and sends. Each
// QUIC stream is offered as an ordinary connection (a byte stream with deadlines) whose reads and
// writes go through bounded buffers; Close of a stream or of the endpoint wakes every waiter.
//
// The TLS of QUIC uses a fresh self-signed certificate that clients never check: it hides the
// traffic from onlookers and proves nothing. Identity comes from the secure wire run inside the
// stream, exactly as over TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/status.h"
#include "stun/stun.h"

namespace vexil::qtransport {

// First byte of the engine's own non-QUIC datagrams ("!").
inline constexpr unsigned char NonQUICPrefix = 0x21;
// The application protocol both sides must name.
inline constexpr std::string_view kALPN = "vexil/1";

// Punching.
inline constexpr size_t MaxCandidates = 8;
inline constexpr std::chrono::milliseconds punchInterval{250};
inline constexpr std::chrono::seconds punchWindow{8};
inline constexpr std::chrono::milliseconds punchGrace{400};

// Bounds on what peers can make an endpoint hold.
struct Limits {
  int MaxConns = 256;            // QUIC connections at once, both roles
  int MaxHalfOpen = 32;          // accepted connections whose handshake has not completed
  int MaxStreams = 8;            // concurrent streams a peer may open on one connection
  uint64_t StreamWindow = 4 << 20;
  uint64_t ConnWindow = 16 << 20;
  double HandshakesPerSec = 10;  // new handshakes per source address
  double HandshakeBurst = 20;
  size_t NonQUICQueue = 256;     // queued non-QUIC datagrams
  size_t NonQUICMax = 1500;      // longest non-QUIC datagram kept
};

// What an endpoint dropped without answering, by kind.
struct Counters {
  uint64_t NonQUICTooLong = 0;   // non-QUIC datagrams over 1500 bytes
  uint64_t NonQUICQueueFull = 0;
  uint64_t Rejected = 0;         // datagrams the QUIC machinery rejected
  uint64_t UnknownShort = 0;     // QUIC packets for no connection of this endpoint
  uint64_t Refused = 0;          // new handshakes beyond a cap or a source's budget
  uint64_t Unclaimed = 0;        // probes and STUN answers nobody was waiting for
};

// The admission of an accepted connection's remote address.
struct Admission {
  std::function<void()> Release;
  bool Admitted = false;
  std::string Reason;
};
using AdmitFunc = std::function<Admission(const std::string& remote_addr)>;

class Core;

class Endpoint {
 public:
  // Opens the socket on all local IPv4 addresses (port 0: any free port).
  static base::Result<std::unique_ptr<Endpoint>> Listen(int port, const Limits& limits = Limits());
  ~Endpoint();  // closes
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // A later Serve asks admit about every new connection; none admits everybody. Call before Serve.
  void SetAdmit(AdmitFunc admit);
  // The local UDP port.
  int Port() const;
  // Sends one raw datagram from the endpoint's socket.
  base::Result<size_t> WriteTo(std::string_view data, const std::string& addr);
  // Waits for the next queued non-QUIC datagram until ctx ends: its length and sender.
  base::Result<std::pair<size_t, std::string>> ReadNonQUIC(const base::Context& ctx, void* buf, size_t n);
  // Serves accepted QUIC connections until ctx ends or the endpoint closes, passing every
  // accepted stream to handle on a thread of its own.
  base::Status Serve(const base::Context& ctx, std::function<void(std::unique_ptr<base::Conn>)> handle);
  // Opens a QUIC connection to addr ("a.b.c.d:port") and one stream; closing the stream closes
  // the connection.
  base::Result<std::unique_ptr<base::Conn>> Dial(const base::Context& ctx, const std::string& addr);
  // Ends every connection, stream, wait and Serve; later calls fail.
  base::Status Close();
  bool Closed() const;
  // A STUN socket over this endpoint.
  std::unique_ptr<stun::Socket> StunSocket();

  // Non-QUIC readers (punches, STUN) take this within their context, so two never take each
  // other's datagrams. False when ctx ended first or the endpoint closed.
  bool LockReader(const base::Context& ctx);
  void UnlockReader();

  // ---- Hole punching ----
  base::Result<std::vector<std::string>> PunchAll(const base::Context& ctx, const std::vector<std::string>& candidates,
                                                  uint32_t token);
  base::Result<std::string> Punch(const base::Context& ctx, const std::vector<std::string>& candidates,
                                  uint32_t token);
  base::Result<std::unique_ptr<base::Conn>> PunchAndDial(const base::Context& ctx,
                                                         const std::vector<std::string>& candidates, uint32_t token);
  base::Result<std::vector<std::string>> PunchLearn(const base::Context& ctx,
                                                    const std::vector<std::string>& candidates, uint32_t token);

  // For tests: the drop counters, the live connection count.
  Counters Dropped() const;
  int Connections() const;

  std::shared_ptr<Core> core() const { return core_; }

 private:
  explicit Endpoint(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

// The adapter's read past its deadline: "read: i/o timeout", which Is(base::ErrTimeout).
base::Status timeoutReadError();

// The probe datagram: "!" "PNCH" and the token, big-endian.
std::string Probe(uint32_t token);

namespace qtest {
// The application protocol the endpoint's client offers (tests of a mismatch); empty restores it.
void SetClientALPN(std::string alpn);
}  // namespace qtest

}  // namespace vexil::qtransport
