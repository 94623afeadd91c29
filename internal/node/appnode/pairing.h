// Device addresses and pairing offers.
//
// A new device opens an offer: it listens on a TCP port and shows a pairing code carrying its
// addresses, the port and a fresh 32-byte key. A device that holds the vault reads the code,
// dials the new device, asks its engine node for a pairing link naming the address on which it
// reached it, seals the link under the code's key and sends it in one frame; the new device opens
// it, answers one byte and joins with the link. An offer reads a few connections at once, and one
// that does not begin its frame at once is closed, so no stranger on the network holds the offer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/status.h"

namespace quillfort::node {

// ---- Addresses ----

// One network interface as the system lists it.
struct Iface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> IPv4;  // dotted decimal
};
// Whether an interface name belongs to a virtual or container network.
bool virtualIface(std::string_view name);
// The usable IPv4 addresses, best first, each once: the default route's private address, then
// overlay (100.64.0.0/10) addresses, then the other private addresses, in interface order.
std::vector<std::string> addressesFrom(const std::optional<std::string>& route, const std::vector<Iface>& ifaces);
// The local IPv4 address of the default route, if any.
std::optional<std::string> routeAddress();
// The system's interfaces.
std::vector<Iface> listIfaces();
// addressesFrom over the system's interfaces.
std::vector<std::string> Addresses();
// The lister Addresses uses (tests replace it; empty restores the system's).
void SetAddressesForTest(std::function<std::vector<std::string>()> f);

// ---- Pairing codes and frames ----

// The 26-byte associated data of an offer frame's seal.
std::string_view offerAAD();
inline constexpr size_t maxFrame = 8192;
inline constexpr size_t nonceLen = 24;
inline constexpr std::chrono::seconds dialEach{3};
inline constexpr std::chrono::seconds sendWithin{15};
inline constexpr std::chrono::seconds receiveWithin{10};
// A connection to an offer must send its whole frame this soon: a sender writes its frame in one
// write as soon as it connects.
inline constexpr std::chrono::seconds firstBytesWithin{1};
// How many connections an offer reads at once; more are closed as soon as they are accepted.
inline constexpr size_t maxReceiving = 16;
// Of those, how many may come from one source (an IPv4 address or an IPv6 /64).
inline constexpr int maxReceivingPerSource = 4;

// Whether the text (trimmed) begins with "quillfort-pair:".
bool IsOffer(std::string_view text);
// "quillfort-pair:?a=…&k=…&p=…".
std::string offerCode(const std::vector<std::string>& addrs, int port, std::string_view key);

struct ParsedOffer {
  std::vector<std::string> Addrs;
  int Port = 0;
  std::string Key;  // 32 bytes; the caller wipes it
};
base::Result<ParsedOffer> parseOffer(std::string_view code);
// Near addresses (same /24 as one of mine, or both in 100.64.0.0/10) first, order kept otherwise.
std::vector<std::string> preferNear(const std::vector<std::string>& addrs, const std::vector<std::string>& mine);

// A sealed frame payload: nonce, ciphertext and tag.
std::string sealLink(std::string_view key, std::string_view link, std::string_view nonce);
base::Status writeFrame(base::Conn& c, std::string_view payload);
base::Result<std::string> readFrame(base::Conn& c);

// Makes a pairing link for the address on which the other device was reached.
using InviteFunc = std::function<base::Result<std::string>(const std::string& host)>;
// The sending side: parse the code, dial its addresses (near first, 3 s each) and send a link.
// ctx ends it at once, wherever it waits (a program closing abandons the send).
base::Status SendLink(std::string_view code, const InviteFunc& invite,
                      const base::Context& ctx = base::Context::Background());
base::Status sendTo(base::Conn& c, std::string_view key, const InviteFunc& invite);

// One open pairing offer.
class Offer {
 public:
  // Opens an offer on port (0: OfferPort) on all interfaces.
  static base::Result<std::unique_ptr<Offer>> Listen(int port);
  // Starts the accept thread over an open listener (tests pass their own addresses).
  static std::unique_ptr<Offer> start(std::unique_ptr<base::Listener> ln, const std::vector<std::string>& addrs,
                                      int port);
  ~Offer();
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

  const std::string& Code() const { return code_; }
  int Port() const { return port_; }
  // Waits for the received link; nothing when the offer ended without one.
  std::optional<std::string> WaitLink();
  // Ends the offer (idempotent): frees the port, zeroes the key, ends WaitLink.
  void Close();
  bool Ended() const;

 private:
  Offer() = default;
  void accept();
  // The link when the connection delivered one that opened.
  std::optional<std::string> receive(base::Conn& c);
  struct Reader;
  // Reads one accepted connection (on a reader thread) and ends the offer with its link.
  void serve(std::shared_ptr<base::Conn> conn, Reader* self, const std::string& source);
  void finish(std::optional<std::string> link);

  std::string code_;
  int port_ = 0;
  std::unique_ptr<base::Listener> ln_;
  mutable std::mutex mu_;  // guards key_, ended_, link_, current_ and readers_
  std::condition_variable cv_;
  std::array<unsigned char, 32> key_{};
  bool ended_ = false;
  std::optional<std::string> link_;
  // The connections being read (each by a thread of its own), closed when the offer ends.
  std::set<std::shared_ptr<base::Conn>> current_;
  std::map<std::string, int> bySource_;  // of those, how many each source has open
  struct Reader {
    std::thread t;
    bool done = false;  // guarded by mu_
  };
  std::list<std::unique_ptr<Reader>> readers_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quillfort::node
