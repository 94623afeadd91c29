/*
 * Asks STUN servers one after another how they see a UDP socket and gathers the distinct answers.
 * Discover runs one Query per server; Query resolves the name, sends a 20-byte request with a
 * random transaction id, and reads datagrams until parse accepts one or the time is up. UDPSocket
 * supplies the socket underneath, using poll to honour a stored read deadline. Query sets that
 * deadline and clears it again, so queries on one socket must not overlap. The configured server
 * list is separate process-wide state behind a mutex, and Discover does not consult it: callers
 * pass the list in.
 */
#include "stun/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "base/format.h"

namespace vexil::stun {

const std::vector<std::string> DefaultServers = {
    "stun.l.google.com:19302",
    "stun.cloudflare.com:3478",
    "stun.sipgate.net:443",
};

namespace {
std::mutex serversMu;
// Guarded by serversMu; no value means that DefaultServers applies.
std::optional<std::vector<std::string>> serversSet;

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) {
  // Each byte is widened before the shift, because a top byte of 0x80 or more would otherwise be
  // shifted into the sign bit of an int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
// Takes the address in host byte order: 0xc0000201 gives 192.0.2.1.
std::string ip4Text(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}
}  // namespace

std::vector<std::string> Servers() {
  std::lock_guard<std::mutex> lk(serversMu);
  // The copy is made while the lock is held, so a later SetServers does not disturb a caller that
  // is walking its list.
  return serversSet ? *serversSet : DefaultServers;
}

void SetServers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> lk(serversMu);
  // An empty list means a return to the defaults, so it is never stored as a list with nothing to
  // ask.
  if (servers.empty()) {
    serversSet.reset();
  } else {
    serversSet = std::move(servers);
  }
}

std::string Mapping::String() const { return base::JoinHostPort(IP, Port); }

base::Result<Mapping> ResolveUDP4(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return hp.status();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":3478", becomes the wildcard address instead of a failed lookup.
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return base::Error(fmt::format("lookup {}: {}", host, rc != 0 ? gai_strerror(rc) : "no address"));
  }
  // The hints ask for AF_INET only, which makes this cast valid. The address must be copied out
  // before freeaddrinfo releases the list, and only the first entry is used.
  uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return Mapping{ip4Text(ip), hp->second};
}

// Checks the fixed 20-byte header (type, length, magic, transaction id), then walks the attributes
// and returns the first IPv4 mapping, plain or XORed, whichever comes first.
std::optional<Mapping> parse(std::string_view datagram, std::string_view txid) {
  const auto* p = reinterpret_cast<const unsigned char*>(datagram.data());
  const size_t n = datagram.size();
  if (n < 20 || be16(p) != bindingResponse || be32(p + 4) != magic || txid.size() != 12 ||
      std::memcmp(p + 8, txid.data(), 12) != 0) {
    return std::nullopt;
  }
  size_t end = 20 + static_cast<size_t>(be16(p + 2));
  // A declared length beyond the datagram is cut to what arrived, which keeps the walk inside the
  // buffer.
  if (end > n) end = n;
  size_t off = 20;
  while (off + 4 <= end) {
    const uint16_t type = be16(p + off);
    const size_t len = be16(p + off + 2);
    // The loop condition guarantees off + 4 <= n, so this subtraction cannot wrap. A value running
    // past the datagram ends the parse with nothing.
    if (len > n - off - 4) return std::nullopt;
    const unsigned char* v = p + off + 4;
    // The value holds a spare byte, the family (1 is IPv4), two bytes of port and four of address.
    // Other families and short values are stepped over, so a later attribute can still match.
    if ((type == attrMapped || type == attrXorMapped) && len >= 8 && v[1] == 1) {
      uint16_t port = be16(v + 2);
      uint32_t ip = be32(v + 4);
      // The port is XORed with the upper half of the magic and the address with all of it: 0xa147
      // ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1.
      if (type == attrXorMapped) {
        port ^= static_cast<uint16_t>(magic >> 16);
        ip ^= magic;
      }
      return Mapping{ip4Text(ip), port};
    }
    // Values are padded to four bytes but the length excludes the padding: a length of 6 advances
    // by 4 + 8 = 12.
    off += 4 + ((len + 3) & ~size_t{3});
  }
  return std::nullopt;
}

base::Result<Mapping> Query(Socket& sock, const std::string& server, std::chrono::nanoseconds timeout) {
  auto to = ResolveUDP4(server);
  if (!to.ok()) return base::Wrap(to.status(), fmt::format("resolve {}", server));
  std::string txid(12, '\0');
  randombytes_buf(txid.data(), txid.size());
  // Bytes 2 and 3, the length, stay zero because the request carries no attributes.
  std::string req(20, '\0');
  req[0] = 0;
  req[1] = static_cast<char>(bindingRequest);
  const uint32_t m = magic;
  for (int i = 0; i < 4; ++i) req[4 + i] = static_cast<char>(m >> (24 - 8 * i));
  std::memcpy(req.data() + 8, txid.data(), 12);

  // The clock starts after the name lookup, so the timeout covers the exchange and not the
  // resolving.
  const base::Deadline deadline = base::DeadlineIn(timeout);
  RETURN_IF_ERROR(sock.SetReadDeadline(deadline));
  // Clears the deadline on every way out, since the socket outlives the query and a stale deadline
  // would fail its next read.
  struct Clear {
    Socket& s;
    ~Clear() { (void)s.SetReadDeadline(base::NoDeadline()); }
  } clear{sock};
  auto w = sock.WriteTo(req, to->String());
  if (!w.ok()) return w.status();
  std::string buf(1500, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = sock.ReadFrom(buf.data(), buf.size());
    if (!r.ok()) return r.status();
    // A datagram that is not the answer to this transaction, such as a late reply to an earlier
    // query, is dropped and the reading goes on.
    if (auto got = parse(std::string_view(buf.data(), r->first), txid)) return *got;
  }
  return base::Error(fmt::format("{} did not answer in {}", server, base::FormatDuration(timeout)));
}

// The waits add up: three silent servers at 2 seconds each take about 6 seconds. A failed server
// is recorded in Errs and the next one is still asked.
Result Discover(Socket& sock, const std::vector<std::string>& servers, std::chrono::nanoseconds timeout) {
  const std::vector<std::string>& list = servers.empty() ? DefaultServers : servers;
  Result r;
  r.Asked = static_cast<int>(list.size());
  for (const std::string& s : list) {
    auto m = Query(sock, s, timeout);
    if (!m.ok()) {
      r.Errs.push_back(base::Wrap(m.status(), s));
      continue;
    }
    ++r.Answered;
    bool seen = false;
    for (const Mapping& x : r.Seen) seen = seen || x == *m;
    if (!seen) r.Seen.push_back(*m);
  }
  // Differing reports leave Addr empty, because no single address then holds for every peer.
  if (r.Seen.size() == 1) r.Addr = r.Seen.front();
  return r;
}

// ---- UDPSocket ----

base::Result<std::unique_ptr<UDPSocket>> UDPSocket::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(fmt::format("listen udp: {}", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Error(fmt::format("listen udp :{}: bind: {}", port, std::strerror(e)));
  }
  return std::unique_ptr<UDPSocket>(new UDPSocket(fd));
}

UDPSocket::~UDPSocket() { ::close(fd_); }

int UDPSocket::Port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

base::Status UDPSocket::SetReadDeadline(base::Deadline d) {
  deadline_ = d;
  return base::OkStatus();
}

base::Result<std::pair<size_t, std::string>> UDPSocket::ReadFrom(void* buf, size_t n) {
  for (;;) {
    int wait = -1;
    if (deadline_ != base::Deadline()) {
      // The cast drops the part of a millisecond, so 1.9 ms counts as 1 and the added 1 keeps poll
      // from waking early. Less than 1 ms left already counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Wrap(base::ErrTimeout, "read");
      wait = static_cast<int>(left.count()) + 1;
    }
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::Error(fmt::format("read: {}", std::strerror(errno)));
    // Going round again lets the deadline check above produce the timeout error.
    if (rc == 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // Does not block even after poll reported data: the datagram may have been discarded
    // meanwhile, and a blocking read would ignore the deadline.
    ssize_t got = ::recvfrom(fd_, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Error(fmt::format("read: {}", std::strerror(errno)));
    }
    return std::make_pair(static_cast<size_t>(got),
                          base::JoinHostPort(ip4Text(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)));
  }
}

base::Result<size_t> UDPSocket::WriteTo(std::string_view data, const std::string& addr) {
  auto to = ResolveUDP4(addr);
  if (!to.ok()) return to.status();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(to->Port));
  inet_pton(AF_INET, to->IP.c_str(), &sa.sin_addr);
  ssize_t w = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (w < 0) return base::Error(fmt::format("write: {}", std::strerror(errno)));
  return static_cast<size_t>(w);
}

}  // namespace vexil::stun
