// Finds the public IPv4 address and port under which a UDP socket is seen from outside, by asking
// STUN servers (RFC 5389 Binding requests) and reading the mapped address of their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/status.h"

namespace vexil::stun {

// A datagram socket: whatever it delivers next is read, so only one reader may use it at a time.
class Socket {
 public:
  virtual ~Socket() = default;
  // One datagram into buf (cut to n bytes): its length and its sender ("a.b.c.d:port"). A read
  // past the deadline fails with an error that Is(base::ErrTimeout).
  virtual base::Result<std::pair<size_t, std::string>> ReadFrom(void* buf, size_t n) = 0;
  // The read deadline; the zero time means none.
  virtual base::Status SetReadDeadline(base::Deadline d) = 0;
  virtual base::Result<size_t> WriteTo(std::string_view data, const std::string& addr) = 0;
};

// An IPv4 address and port; the zero value (empty IP) means none.
struct Mapping {
  std::string IP;
  int Port = 0;
  bool empty() const { return IP.empty(); }
  std::string String() const;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Result {
  Mapping Addr;               // set only when exactly one distinct mapping was seen
  std::vector<Mapping> Seen;  // distinct mappings, in order of first report
  int Asked = 0;
  int Answered = 0;
  std::vector<base::Status> Errs;  // one per server that did not answer, in order
  // At least two servers answered and all named the same mapping.
  bool Agreed() const { return Answered >= 2 && Seen.size() == 1; }
};

inline constexpr uint16_t bindingRequest = 0x0001;
inline constexpr uint16_t bindingResponse = 0x0101;
inline constexpr uint32_t magic = 0x2112A442;
inline constexpr uint16_t attrMapped = 0x0001;
inline constexpr uint16_t attrXorMapped = 0x0020;

// The three public servers asked when a discovery names none.
extern const std::vector<std::string> DefaultServers;

// The servers that nodes of this process use; DefaultServers unless set (start-up and tests).
std::vector<std::string> Servers();
void SetServers(std::vector<std::string> servers);

// One Binding request to server ("host:port"), waiting at most timeout for its answer.
base::Result<Mapping> Query(Socket& sock, const std::string& server, std::chrono::nanoseconds timeout);
// Asks each server in turn (an empty list: DefaultServers). Never fails as a whole.
Result Discover(Socket& sock, const std::vector<std::string>& servers, std::chrono::nanoseconds timeout);

// The mapping a datagram answers for the transaction id (12 bytes), if it is such an answer.
std::optional<Mapping> parse(std::string_view datagram, std::string_view txid);

// A plain IPv4 UDP socket on all local addresses (port 0: any free port).
class UDPSocket : public Socket {
 public:
  static base::Result<std::unique_ptr<UDPSocket>> Listen(int port);
  ~UDPSocket() override;
  base::Result<std::pair<size_t, std::string>> ReadFrom(void* buf, size_t n) override;
  base::Status SetReadDeadline(base::Deadline d) override;
  base::Result<size_t> WriteTo(std::string_view data, const std::string& addr) override;
  int Port() const;

 private:
  explicit UDPSocket(int fd) : fd_(fd) {}
  int fd_;
  base::Deadline deadline_{};
};

// Resolves "host:port" to an IPv4 address and port.
base::Result<Mapping> ResolveUDP4(const std::string& addr);

}  // namespace vexil::stun
