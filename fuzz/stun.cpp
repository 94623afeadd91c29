// STUN answers as any host on the network may send them: datagrams read by a Binding query, the
// transaction id of the request put in where the input says so (so answers reach the attribute
// parser), and the parser on its own. An answer read names an IPv4 address and a port.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "stun/stun.h"

using namespace vexil::stun;

namespace {

// Delivers the scripted datagrams, then times out.
class ScriptSocket : public Socket {
 public:
  std::vector<std::string> datagrams;
  std::vector<bool> stamp;  // put the request's transaction id into the datagram
  size_t next = 0;
  std::string txid;
  base::Result<std::pair<size_t, std::string>> ReadFrom(void* buf, size_t n) override {
    if (next >= datagrams.size()) return base::ErrTimeout;
    std::string d = datagrams[next];
    if (stamp[next] && d.size() >= 20 && txid.size() == 12) std::memcpy(d.data() + 8, txid.data(), 12);
    next++;
    size_t k = std::min(n, d.size());
    std::memcpy(buf, d.data(), k);
    return std::make_pair(k, std::string("192.0.2.1:3478"));
  }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Result<size_t> WriteTo(std::string_view data, const std::string&) override {
    if (data.size() >= 20) txid = std::string(data.substr(8, 12));
    return data.size();
  }
};

void check(const Mapping& m) {
  int parts = 0;
  for (char c : m.IP) parts += c == '.';
  if (m.IP.empty() || parts != 3 || m.Port < 0 || m.Port > 65535) {
    std::fprintf(stderr, "an answer read as %s:%d\n", m.IP.c_str(), m.Port);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The parser alone, against the datagram's own transaction id.
  if (in.size() >= 20) {
    if (auto m = parse(in, in.substr(8, 12))) check(*m);
  }
  // Datagrams of [flags, length high, length low, bytes...].
  ScriptSocket sock;
  while (in.size() >= 3) {
    const bool stamp = (in[0] & 1) != 0;
    size_t n = (static_cast<unsigned char>(in[1]) << 8 | static_cast<unsigned char>(in[2])) % 1600;
    in.remove_prefix(3);
    n = std::min(n, in.size());
    sock.datagrams.emplace_back(in.substr(0, n));
    sock.stamp.push_back(stamp);
    in.remove_prefix(n);
  }
  Result r = Discover(sock, {"127.0.0.1:3478", "127.0.0.2:3478"}, std::chrono::seconds(5));
  for (const auto& m : r.Seen) check(m);
  if (!r.Addr.empty()) check(r.Addr);
  return 0;
}
