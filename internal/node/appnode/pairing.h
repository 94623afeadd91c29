// Device addresses and pairing offers.
//
// A new device opens an offer: it listens on a TCP port and shows a pairing code carrying its
// addresses, the port and a fresh 32-byte key. A device that holds the vault reads the code,
// dials the new device, asks its engine node for a pairing link naming the address on which it
// reached it, seals the link under the code's key and sends it in one frame; the new device opens
// it, answers one byte and joins with the link.
//
// An offer costs a stranger on the network little and gives it no hold: one thread reads every
// connection as it comes, a frame must arrive whole within a second, and when the places for
// connections being read are taken, a new connection takes the place of one picked at random
// from the source holding the most (or from its own source, when that source holds its share).
// A sender writes its frame as soon as it connects, so its frame is usually read the moment its
// connection is accepted, and a stranger on the sender's own address cannot keep it out.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// A connection to an offer must deliver its whole frame this soon: a sender writes its frame in
// one write as soon as it connects.
inline constexpr std::chrono::seconds frameWithin{1};
// How many connections an offer reads at once, and how many of them one source (an IPv4 address
// or an IPv6 /64) holds before its new connections take the places of its own.
inline constexpr size_t maxReceiving = 64;
inline constexpr size_t maxReceivingPerSource = 8;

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
  // Opens an offer listening on addr ("host:port"; port 0: any free port) whose code names addrs.
  static base::Result<std::unique_ptr<Offer>> listenOn(const std::string& addr, const std::vector<std::string>& addrs);
  ~Offer();
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

  const std::string& Code() const { return code_; }
  int Port() const { return port_; }
  // Waits for the received link; nothing when the offer ended without one.
  std::optional<std::string> WaitLink();
  // Ends the offer (idempotent): frees the port, zeroes the key, ends WaitLink. Returns once the
  // port is free.
  void Close();
  // Whether the offer has ended (its port is free and its key zeroed).
  bool Ended() const;

 private:
  Offer() = default;
  struct Receiving;
  // The offer's one thread: accepts and reads every connection until a link opens or Close.
  void run();
  // Reads what c has sent; the link once its frame opened to one.
  enum class Step { kMore, kClosed, kLink };
  Step read(Receiving& c, std::string& link);
  // Makes room for one more connection from source among those being read.
  void makeRoom(std::vector<Receiving>& current, const std::string& source);

  std::string code_;
  int port_ = 0;
  int ln_ = -1;    // the listening socket; the thread closes it
  int wake_ = -1;  // an eventfd through which Close wakes the thread
  std::array<unsigned char, 32> key_{};  // used by the thread only, which zeroes it as it ends
  mutable std::mutex mu_;  // guards closing_, ended_ and link_
  std::condition_variable cv_;
  bool closing_ = false;
  bool ended_ = false;
  std::optional<std::string> link_;
  std::thread thread_;
};

}  // namespace quillfort::node
