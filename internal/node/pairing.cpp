/*
 * Hands a secret link from one device to another over the local network. The receiving side opens
 * an offer: it listens on a TCP port and publishes a text code holding its addresses, that port
 * and a fresh random key. The sending side parses the code, dials the addresses nearest to its own
 * first, seals the link under the key and sends it as one length-prefixed frame, then waits for a
 * one-byte answer. An offer does its socket work on one thread, which ends on the first valid link
 * or on a close request. That thread shares the closing flag, the ended flag and the link with
 * callers under one mutex, and signals the end through a condition variable.
 */
#include "appnode/pairing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "appnode/node.h"
#include "invite/invite.h"
#include "sync/server.h"

namespace quillfort::node {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<uint32_t> ipv4(const std::string& s) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool isIP(const std::string& s) {
  in6_addr a6{};
  return ipv4(s).has_value() || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

bool inTailnet(uint32_t a) { return (a & 0xFFC00000u) == 0x64400000u; }  // 100.64.0.0/10
bool isPrivate(uint32_t a) {
  return (a & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
         (a & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
         (a & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

// Guards lister. Addresses() calls the installed function with this lock held, so that function
// must not call back into Addresses() or SetAddressesForTest().
std::mutex listerMu;
std::function<std::vector<std::string>()> lister;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value: "%2C" becomes 2 * 16 + 12 = 44, a comma, and "+" becomes a space. One
// malformed escape fails the whole text.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%2" has size 2 and fails at i = 0, while "%2C" has size 3 and
      // passes. substr clamps, so quoting a cut-off escape stays in range.
      if (i + 2 >= s.size()) return base::Errorf("invalid URL escape \"{}\"", std::string(s.substr(i, 3)));
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return base::Errorf("invalid URL escape \"{}\"", std::string(s.substr(i, 3)));
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A URL query: each key's values in order.
base::Result<std::map<std::string, std::vector<std::string>>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // q is moved past this part before any check, so the continue for an empty part, as in
    // "a=1&&b=2", still makes progress.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return base::Error("invalid semicolon separator in query");
    if (part.empty()) continue;
    // The first '=' splits the part, so later ones belong to the value. Without one, the whole
    // part is the key and its value is empty.
    size_t eq = part.find('=');
    ASSIGN_OR_RETURN(std::string k, unescape(part.substr(0, eq)));
    std::string v;
    if (eq != std::string_view::npos) {
      ASSIGN_OR_RETURN(v, unescape(part.substr(eq + 1)));
    }
    out[k].push_back(std::move(v));
  }
  return out;
}

}  // namespace

// ---- Addresses ----

bool virtualIface(std::string_view name) {
  std::string n(name);
  // Lower case lets "vEthernet (WSL)" match "vethernet". The prefix "br-" keeps its dash, so an
  // interface named "br0" is not taken for a virtual one.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const prefixes[] = {"docker", "br-",  "bridge",  "veth",    "virbr", "vethernet",
                                         "vmnet",  "vboxnet", "cni", "flannel", "lxc",   "lxd"};
  for (const char* p : prefixes) {
    if (n.rfind(p, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> addressesFrom(const std::optional<std::string>& route, const std::vector<Iface>& ifaces) {
  std::vector<std::string> out, later;
  auto add = [&out](const std::string& a) {
    // A repeated address keeps its first, better place. The route's address normally turns up
    // again on its own interface.
    if (a.empty() || std::find(out.begin(), out.end(), a) != out.end()) return;
    out.push_back(a);
  };
  if (route) {
    if (auto a = ipv4(*route); a && isPrivate(*a)) add(*route);
  }
  for (const Iface& i : ifaces) {
    if (!i.Up || i.Loopback || virtualIface(i.Name)) continue;
    for (const std::string& s : i.IPv4) {
      auto a = ipv4(s);
      if (!a) continue;
      if (inTailnet(*a)) {
        add(s);
      } else if (isPrivate(*a)) {
        later.push_back(s);
      }
    }
  }
  for (const std::string& s : later) add(s);
  return out;
}

// Finds the local address the system would use for outgoing traffic. Connecting a UDP socket sends
// no packet: it makes the kernel pick a route and a source address, which getsockname then reads.
// With no route, connect fails and the result is nullopt.
std::optional<std::string> routeAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::vector<Iface> listIfaces() {
  std::vector<Iface> out;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return out;
  for (ifaddrs* p = head; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so entries with the same name are merged into one
    // Iface. An interface without IPv4 is still listed, with no addresses.
    auto it = std::find_if(out.begin(), out.end(), [&](const Iface& i) { return i.Name == p->ifa_name; });
    if (it == out.end()) {
      out.push_back(Iface{p->ifa_name, (p->ifa_flags & IFF_UP) != 0, (p->ifa_flags & IFF_LOOPBACK) != 0, {}});
      // push_back may have moved the vector's storage, so the iterator is taken again.
      it = out.end() - 1;
    }
    if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) it->IPv4.push_back(buf);
    }
  }
  ::freeifaddrs(head);
  return out;
}

std::vector<std::string> Addresses() {
  {
    std::lock_guard<std::mutex> l(listerMu);
    if (lister) return lister();
  }
  return addressesFrom(routeAddress(), listIfaces());
}

void SetAddressesForTest(std::function<std::vector<std::string>()> f) {
  std::lock_guard<std::mutex> l(listerMu);
  lister = std::move(f);
}

// ---- Codes and frames ----

std::string_view offerAAD() {
  // This label is authenticated with each sealed link. Both devices must use the same 26 bytes,
  // without the terminating NUL, or decryption fails.
  static constexpr char label[] = "QuillFort pairing offer v1";
  static_assert(sizeof label - 1 == 26);
  return std::string_view(label, 26);
}

// Looks at the prefix alone, so parseOffer() may still reject a text that passes here.
bool IsOffer(std::string_view text) { return trim(text).rfind("quillfort-pair:", 0) == 0; }

std::string offerCode(const std::vector<std::string>& addrs, int port, std::string_view key) {
  std::string joined;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) joined += ",";
    joined += addrs[i];
  }
  return fmt::format("quillfort-pair:?a={}&k={}&p={}", vexil::invite::QueryEscape(joined),
                     base::Base64UrlEncode(key), port);
}

// Checks the port, then the key, then the addresses, and reports the first that is wrong. On
// success the caller owns the raw key in the result and has to wipe it, as SendLink() does.
base::Result<ParsedOffer> parseOffer(std::string_view code) {
  std::string c = trim(code);
  if (c.rfind("quillfort-pair:", 0) != 0) return base::Error("that is not a QuillFort pairing code");
  // 15 is the length of "quillfort-pair:". rest points into c, so c has to stay alive and
  // unchanged while the query is parsed.
  std::string_view rest = std::string_view(c).substr(15);
  if (!rest.empty() && rest[0] == '?') rest.remove_prefix(1);
  ASSIGN_OR_RETURN(auto q, parseQuery(rest));
  ParsedOffer out;
  auto first = [&q](const char* k) -> std::string {
    auto it = q.find(k);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  std::string p = first("p");
  // Five digits at most keep std::stoi from overflowing. "65536" passes here and fails the range
  // check, while a missing or non-numeric port becomes 0 and fails there too.
  bool digits = !p.empty() && p.size() <= 5 &&
                std::all_of(p.begin(), p.end(), [](unsigned char ch) { return std::isdigit(ch); });
  int port = digits ? std::stoi(p) : 0;
  if (port < 1 || port > 65535) return base::Error("the pairing code has no port");
  out.Port = port;
  auto key = base::Base64UrlDecode(first("k"));
  if (!key.ok() || key->size() != 32) {
    if (key.ok()) base::Wipe(*key);
    return base::Error("the pairing code has no key");
  }
  out.Key = std::move(key).value();
  std::string a = first("a");
  size_t pos = 0;
  // With <=, an empty list or one ending in a comma yields one last empty piece, which isIP()
  // rejects.
  while (pos <= a.size()) {
    size_t comma = a.find(',', pos);
    std::string piece = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Pieces that are not IP addresses are skipped without an error, so a host name in a code is
    // never looked up. "host.local," leaves no address at all and fails below.
    if (isIP(piece)) out.Addrs.push_back(piece);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (out.Addrs.empty()) {
    base::Wipe(out.Key);
    return base::Error("the pairing code has no address");
  }
  return out;
}

std::vector<std::string> preferNear(const std::vector<std::string>& addrs, const std::vector<std::string>& mine) {
  auto near = [&mine](const std::string& s) {
    auto a = ipv4(s);
    if (!a) return false;
    for (const std::string& m : mine) {
      auto b = ipv4(m);
      if (!b) continue;
      if ((inTailnet(*a) && inTailnet(*b)) || (*a >> 8) == (*b >> 8)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& s : addrs) {
    if (near(s)) out.push_back(s);
  }
  for (const auto& s : addrs) {
    if (!near(s)) out.push_back(s);
  }
  return out;
}

// Builds nonce, ciphertext and tag in that order: a 40-byte link with its 24-byte nonce and
// 16-byte tag makes 80 bytes. The key must be 32 bytes and the nonce exactly nonceLen, since the
// cipher reads fixed sizes. A nonce must not be used twice under one key.
std::string sealLink(std::string_view key, std::string_view link, std::string_view nonce) {
  std::string out(nonce);
  out.resize(nonceLen + link.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()) + nonceLen, &clen, reinterpret_cast<const unsigned char*>(link.data()),
      link.size(), reinterpret_cast<const unsigned char*>(offerAAD().data()), offerAAD().size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), reinterpret_cast<const unsigned char*>(key.data()));
  out.resize(nonceLen + clen);
  return out;
}

base::Status writeFrame(base::Conn& c, std::string_view payload) {
  // The length goes first, most significant byte: 80 bytes are announced as 00 00 00 50. Header
  // and payload go out in one write, so the offer can often read the whole frame as soon as it
  // accepts the connection.
  std::string buf(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  buf[0] = static_cast<char>(n >> 24);
  buf[1] = static_cast<char>(n >> 16);
  buf[2] = static_cast<char>(n >> 8);
  buf[3] = static_cast<char>(n);
  buf.append(payload);
  return c.Write(buf);
}

base::Result<std::string> readFrame(base::Conn& c) {
  ASSIGN_OR_RETURN(std::string hdr, base::ReadFull(c, 4));
  // The casts through uint8_t keep bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  uint32_t n = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
               (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
  // Checked before the payload is read, so an announced length cannot make the reader wait for or
  // store more than maxFrame bytes.
  if (n > maxFrame) return base::Error("too long");
  return base::ReadFull(c, n);
}

// ---- Sending ----

namespace {

const char* const notTaken = "the other device did not take the link: it may be showing a newer code; scan that one";

// The pause before a frame the offer dropped unread is sent again.
constexpr std::chrono::milliseconds retryAfter{20};

// What came back for one sealed frame.
enum class Answer { kTaken, kRefused, kDropped };

// Seals the link under the key, sends it as one frame on c and reads the answer: the byte 1, any
// other byte or the deadline (refused), or the connection closed before any answer: the offer
// dropped it unread, as it may when strangers crowd it.
Answer sendSealed(base::Conn& c, std::string_view key, std::string_view link, base::Deadline until) {
  (void)c.SetDeadline(until);
  // Each attempt draws a new nonce, so a link sent again under the same key never reuses one.
  std::string payload = sealLink(key, link, base::RandomBytes(nonceLen));
  base::Status wrote = writeFrame(c, payload);
  base::Wipe(payload);
  unsigned char b = 0;
  // Read even when the write failed, because the offer may have answered or closed the connection
  // first.
  base::Status st = base::ReadFull(c, &b, 1);
  if (st.ok()) return b == 1 ? Answer::kTaken : Answer::kRefused;
  if (st.Is(base::ErrTimeout)) return Answer::kRefused;
  // The read ended without a byte or a timeout, so the connection was closed and the frame may be
  // sent again. A write that itself timed out counts as refused, because the exchange has no time
  // left.
  return wrote.ok() || !wrote.Is(base::ErrTimeout) ? Answer::kDropped : Answer::kRefused;
}

}  // namespace

// Runs one exchange on a connection that is already open. invite is given this end's address on
// that connection, or an empty string when it cannot be split. There is no second try here: a
// dropped frame fails like a refused one.
base::Status sendTo(base::Conn& c, std::string_view key, const InviteFunc& invite) {
  const base::Deadline until = base::DeadlineIn(sendWithin);
  (void)c.SetDeadline(until);
  auto local = base::SplitHostPort(c.LocalAddr());
  std::string host = local.ok() ? local->first : std::string();
  ASSIGN_OR_RETURN(std::string link, invite(host));
  Answer a = sendSealed(c, key, link, until);
  base::Wipe(link);
  return a == Answer::kTaken ? base::Status() : base::Error(notTaken);
}

// The first address that accepts a connection decides the outcome: later ones are tried only when
// dialling fails. invite runs once, and its link is sent until it is taken, refused, out of time
// or cancelled.
base::Status SendLink(std::string_view code, const InviteFunc& invite, const base::Context& ctx) {
  ASSIGN_OR_RETURN(ParsedOffer o, parseOffer(code));
  // Wipes the key on every return path below. It holds a reference, so it must be declared after o
  // and the key must not be moved out.
  struct Wiper {
    std::string& k;
    ~Wiper() { base::Wipe(k); }
  } wipe{o.Key};
  base::Status last;
  for (const std::string& a : preferNear(o.Addrs, Addresses())) {
    if (ctx.Done()) return ctx.Err();
    const std::string target = base::JoinHostPort(a, o.Port);
    auto c = base::DialTCP(target, dialEach, ctx);
    if (!c.ok()) {
      if (ctx.Done()) return ctx.Err();
      last = c.status();
      continue;
    }
    // This address answers: it is the one the link is sent to, within the exchange's limit.
    const base::Deadline until = base::DeadlineIn(sendWithin);
    // The probe connection shows which of this device's addresses faces the other one, and the
    // link is made for that address. It has to be read before the connection is closed.
    auto local = base::SplitHostPort((*c)->LocalAddr());
    (void)(*c)->Close();
    auto link = invite(local.ok() ? local->first : std::string());
    if (!link.ok()) return link.status();
    struct LinkWiper {
      std::string& l;
      ~LinkWiper() { base::Wipe(l); }
    } wipeLink{*link};
    // The frame goes on a connection of its own, written the moment it is made: the offer reads it
    // at once, before anything crowding the offer can push the connection out. A connection the
    // offer closed unread is made again while the exchange has time left.
    for (;;) {
      // The limit started before invite ran, so time spent making the link counts against it too.
      const std::chrono::nanoseconds left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return base::Error(notTaken);
      auto fresh = base::DialTCP(target, std::min<std::chrono::nanoseconds>(dialEach, left), ctx);
      // Tested before the dial's own result, so that giving up is reported as such and not as a
      // link that was not taken.
      if (ctx.Done()) return ctx.Err();
      if (!fresh.ok()) return base::Error(notTaken);  // the offer ended (or went away) since
      // Shared with the callback below, whose copy keeps the connection alive whenever it runs.
      std::shared_ptr<base::Conn> conn(std::move(*fresh));
      // The answer is awaited for up to the exchange's limit: closing the connection ends that wait.
      auto closer = ctx.OnDone([conn] { (void)conn->Close(); });
      Answer got = sendSealed(*conn, o.Key, *link, until);
      (void)conn->Close();
      // Cancelling closes the connection, which sendSealed() would report as dropped. Testing the
      // context first keeps that from starting another try.
      if (ctx.Done()) return ctx.Err();
      if (got == Answer::kTaken) return base::Status();
      if (got == Answer::kRefused) return base::Error(notTaken);
      if (!ctx.SleepFor(retryAfter)) return ctx.Err();
    }
  }
  // Reached only when no address accepted a connection. The message lists the addresses in the
  // code's order and ends with the last dial error.
  std::string all;
  for (size_t i = 0; i < o.Addrs.size(); ++i) {
    if (i > 0) all += ", ";
    all += o.Addrs[i];
  }
  return base::Errorf("could not reach the other device (at {}): are both on the same network, with QuillFort open "
                      "there? ({})",
                      all, last.message());
}

// ---- Offers ----

// A connection being read: its socket, its source, when its frame must be whole, and what came.
struct Offer::Receiving {
  int fd = -1;
  std::string source;
  // Set once on accept and never extended, so a sender that trickles bytes gains no time.
  std::chrono::steady_clock::time_point until;
  // The 4 length bytes and whatever has arrived of the payload, kept between calls of read().
  std::string got;
};

base::Result<std::unique_ptr<Offer>> Offer::Listen(int port) {
  std::vector<std::string> addrs = Addresses();
  if (addrs.empty()) return base::Error("this device is not on a network: join the same Wi-Fi as your phone");
  // The socket listens on every IPv4 interface. The addresses found above only go into the code,
  // and port 0 stands for OfferPort.
  return listenOn(fmt::format("0.0.0.0:{}", port != 0 ? port : OfferPort), addrs);
}

namespace {

// "host:port" of a socket address.
std::string addrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return base::JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return base::JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

base::Status errnoStatus(const std::string& what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

}  // namespace

// addr must hold an IP address, since names are not resolved. Port 0 lets the kernel choose one,
// and getsockname finds it for the code.
base::Result<std::unique_ptr<Offer>> Offer::listenOn(const std::string& addr, const std::vector<std::string>& addrs) {
  ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(addr));
  sockaddr_storage sa{};
  socklen_t salen = 0;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&sa); ::inet_pton(AF_INET, hp.first.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(hp.second));
    salen = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
             ::inet_pton(AF_INET6, hp.first.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(hp.second));
    salen = sizeof(sockaddr_in6);
  } else {
    return base::Errorf("listen {}: not an IP address", addr);
  }
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoStatus("listen " + addr, errno);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return errnoStatus("listen " + addr, err);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // Close() writes to this descriptor to wake the thread out of poll, which may otherwise wait
  // without limit.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return errnoStatus("offer", err);
  }
  std::unique_ptr<Offer> o(new Offer());
  o->ln_ = fd;
  o->wake_ = wake;
  o->port_ = base::SplitHostPort(addrText(bound)).value_or(std::pair<std::string, int>{"", 0}).second;
  randombytes_buf(o->key_.data(), o->key_.size());
  o->code_ = offerCode(addrs, o->port_,
                       std::string_view(reinterpret_cast<const char*>(o->key_.data()), o->key_.size()));
  // Started last: run() uses the sockets and the key at once, so they must be in place before it
  // begins.
  o->thread_ = std::thread([p = o.get()] { p->run(); });
  return o;
}

// The order matters: Close() still writes to wake_ and the thread still polls it, so it is closed
// only after the join. The listening socket is closed by run() itself.
Offer::~Offer() {
  Close();
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

// The offer's thread. Each round drops late connections, polls, reads the connections it already
// has and then accepts new ones. However the loop ends, the sockets are closed and the key wiped
// before the end is announced.
void Offer::run() {
  std::vector<Receiving> current;
  std::vector<pollfd> fds;
  std::string link;
  bool delivered = false;
  while (!delivered) {
    // Connections whose frame is late are closed; the earliest deadline left bounds the wait.
    const auto now = std::chrono::steady_clock::now();
    // -1 makes poll wait without limit, which is right while no connection has a deadline.
    int waitMs = -1;
    for (size_t i = 0; i < current.size();) {
      if (current[i].until <= now) {
        ::close(current[i].fd);
        // The last element fills the gap and i stays put, so the element moved in is checked as
        // well.
        current[i] = std::move(current.back());
        current.pop_back();
        continue;
      }
      // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until the
      // deadline passed.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(current[i].until - now).count();
      if (waitMs < 0 || ms < waitMs) waitMs = static_cast<int>(ms);
      ++i;
    }
    // The slots are fixed: wake_ is 0, the listener is 1 and connection i is i + 2. Removals after
    // the poll wait until all results have been read, so that this mapping holds.
    fds.assign({{wake_, POLLIN, 0}, {ln_, POLLIN, 0}});
    for (const Receiving& c : current) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), waitMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) break;
    }
    // What the connections sent, before any new one can take a place.
    std::vector<bool> closed(current.size(), false);
    for (size_t i = 0; i < current.size() && !delivered; ++i) {
      // Any event counts, not just POLLIN: read() finds out about a hang-up or an error from recv.
      if (fds[i + 2].revents == 0) continue;
      Step s = read(current[i], link);
      delivered = s == Step::kLink;
      closed[i] = s != Step::kMore;
    }
    // Going backwards, the element moved in from the end has already been looked at, so the flags
    // in closed still match the places not yet visited.
    for (size_t i = current.size(); i-- > 0;) {
      if (!closed[i]) continue;
      current[i] = std::move(current.back());
      current.pop_back();
    }
    if (delivered || (fds[1].revents & POLLIN) == 0) continue;
    // New connections, a bounded number per round so the ones being read are not starved.
    for (size_t n = 0; n < maxReceiving && !delivered; ++n) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      const int fd = ::accept4(ln_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      Receiving c{fd, vexil::sync::SourceOf(addrText(sa)), std::chrono::steady_clock::now() + frameWithin, {}};
      // A sender's frame is usually here already: read at once, it needs no place.
      Step s = read(c, link);
      if (s == Step::kLink) delivered = true;
      // For any result but kMore, read() has already closed the socket.
      if (s != Step::kMore) continue;
      // Room is made before the push, so current never grows beyond maxReceiving.
      makeRoom(current, c.source);
      current.push_back(std::move(c));
    }
  }
  ::close(ln_);
  for (const Receiving& c : current) ::close(c.fd);
  sodium_memzero(key_.data(), key_.size());
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the same lock as link_, so a woken waiter sees both. The listener is already
    // closed here, so the port is free once Close() returns.
    ended_ = true;
    if (delivered) link_ = std::move(link);
  }
  base::Wipe(link);
  cv_.notify_all();
}

// Takes what has arrived without blocking. kMore keeps the connection for a later round; kClosed
// and kLink mean that its socket is closed and its buffer wiped. Frames that are cut off, too long
// or shorter than a nonce get no answer; others that hold no valid link get 0.
Offer::Step Offer::read(Receiving& c, std::string& link) {
  auto close = [&c](std::optional<unsigned char> answer) {
    if (answer) (void)::send(c.fd, &*answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c.fd);
    c.fd = -1;
    base::Wipe(c.got);
  };
  for (;;) {
    // First the 4 length bytes are wanted, then the whole frame: for a payload of 80, want goes
    // from 4 to 84. Asking recv for just the missing part means it never reads past the frame.
    size_t want = 4;
    if (c.got.size() >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(c.got.data());
      const uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
      // This limit also keeps the recv below inside buf, which holds 4 + maxFrame bytes.
      if (n > maxFrame) {
        close(std::nullopt);
        return Step::kClosed;
      }
      want = 4 + n;
    }
    if (c.got.size() == want && want > 4) break;
    if (c.got.size() == want) {  // a frame of no bytes
      close(std::nullopt);
      return Step::kClosed;
    }
    char buf[4 + maxFrame];
    const ssize_t r = ::recv(c.fd, buf, want - c.got.size(), 0);
    if (r > 0) {
      c.got.append(buf, static_cast<size_t>(r));
      sodium_memzero(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Nothing more for now: the part already read stays in c.got until poll reports the socket
    // again.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kMore;
    close(std::nullopt);  // the end of the stream, or an error, before the frame was whole
    return Step::kClosed;
  }
  const std::string_view f = std::string_view(c.got).substr(4);
  if (f.size() < nonceLen) {
    close(std::nullopt);
    return Step::kClosed;
  }
  std::string plain(f.size() - nonceLen, '\0');
  unsigned long long plen = 0;
  // Stays -1 for a payload with a nonce but too few bytes for a tag, which then gets the same
  // answer as one that fails to decrypt.
  int rc = -1;
  if (f.size() >= nonceLen + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
        reinterpret_cast<const unsigned char*>(f.data()) + nonceLen, f.size() - nonceLen,
        reinterpret_cast<const unsigned char*>(offerAAD().data()), offerAAD().size(),
        reinterpret_cast<const unsigned char*>(f.data()), key_.data());
  }
  if (rc == 0) {
    plain.resize(plen);
    // Opening under the key is not enough: the text must also be a vexil link. Otherwise the
    // sender gets 0 and the offer stays open.
    if (plain.rfind("vexil://", 0) == 0) {
      // This wipes c.got, which f points into, so f must not be used after it. plain is a separate
      // buffer.
      close(1);
      link = std::move(plain);
      return Step::kLink;
    }
  }
  base::Wipe(plain);
  close(0);
  return Step::kClosed;
}

// Closes at most one connection so that the new one fits. A source at its own limit loses one of
// its own, even while other places are free.
void Offer::makeRoom(std::vector<Receiving>& current, const std::string& source) {
  std::map<std::string, size_t> held;
  for (const Receiving& c : current) ++held[c.source];
  size_t most = 0;
  for (const auto& [src, n] : held) most = std::max(most, n);
  // The place given up: one of the source's own when it holds its share, else, when every place
  // is taken, one of the sources holding the most; which one of them is left to chance, so a
  // stranger cannot tell which of the places it crowds is a sender's.
  std::function<bool(const Receiving&)> pick;
  if (held[source] >= maxReceivingPerSource) {
    pick = [&source](const Receiving& c) { return c.source == source; };
  } else if (current.size() >= maxReceiving) {
    // If all places are taken and the sources hold 3, 3 and 1, the victim is one of the six
    // connections of the first two, each equally likely.
    pick = [&held, most](const Receiving& c) { return held[c.source] == most; };
  } else {
    return;
  }
  std::vector<size_t> candidates;
  for (size_t i = 0; i < current.size(); ++i) {
    if (pick(current[i])) candidates.push_back(i);
  }
  if (candidates.empty()) return;
  const size_t victim = candidates[randombytes_uniform(static_cast<uint32_t>(candidates.size()))];
  ::close(current[victim].fd);
  base::Wipe(current[victim].got);
  current[victim] = std::move(current.back());
  current.pop_back();
}

// May be called repeatedly, and returns only once the thread has shut the offer down. A link that
// was being read at that moment may still be delivered.
void Offer::Close() {
  std::unique_lock<std::mutex> l(mu_);
  // Setting closing_ before the write, under the lock run() takes to test it, ensures that the
  // woken thread sees the request.
  if (!ended_ && !closing_) {
    closing_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  cv_.wait(l, [this] { return ended_; });
}

bool Offer::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

// Blocks until the offer ends, and gives nullopt when it ended without a link. It returns a copy,
// so later calls give the same result.
std::optional<std::string> Offer::WaitLink() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return ended_; });
  return link_;
}

}  // namespace quillfort::node
