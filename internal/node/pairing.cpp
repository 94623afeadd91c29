#include "appnode/pairing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

std::mutex listerMu;
std::function<std::vector<std::string>()> lister;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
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
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return base::Error("invalid semicolon separator in query");
    if (part.empty()) continue;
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
    auto it = std::find_if(out.begin(), out.end(), [&](const Iface& i) { return i.Name == p->ifa_name; });
    if (it == out.end()) {
      out.push_back(Iface{p->ifa_name, (p->ifa_flags & IFF_UP) != 0, (p->ifa_flags & IFF_LOOPBACK) != 0, {}});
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
  static constexpr char label[] = "QuillFort pairing offer v1";
  static_assert(sizeof label - 1 == 26);
  return std::string_view(label, 26);
}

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

base::Result<ParsedOffer> parseOffer(std::string_view code) {
  std::string c = trim(code);
  if (c.rfind("quillfort-pair:", 0) != 0) return base::Error("that is not a QuillFort pairing code");
  std::string_view rest = std::string_view(c).substr(15);
  if (!rest.empty() && rest[0] == '?') rest.remove_prefix(1);
  ASSIGN_OR_RETURN(auto q, parseQuery(rest));
  ParsedOffer out;
  auto first = [&q](const char* k) -> std::string {
    auto it = q.find(k);
    return it == q.end() || it->second.empty() ? std::string() : it->second.front();
  };
  std::string p = first("p");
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
  while (pos <= a.size()) {
    size_t comma = a.find(',', pos);
    std::string piece = a.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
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
  uint32_t n = (uint32_t(uint8_t(hdr[0])) << 24) | (uint32_t(uint8_t(hdr[1])) << 16) |
               (uint32_t(uint8_t(hdr[2])) << 8) | uint32_t(uint8_t(hdr[3]));
  if (n > maxFrame) return base::Error("too long");
  return base::ReadFull(c, n);
}

// ---- Sending ----

namespace {

// Seals the link under the key, sends it as one frame on c and reads the answer.
base::Status sendLink(base::Conn& c, std::string_view key, std::string link) {
  (void)c.SetDeadline(base::DeadlineIn(sendWithin));
  std::string nonce = base::RandomBytes(nonceLen);
  std::string payload = sealLink(key, link, nonce);
  base::Wipe(link);
  RETURN_IF_ERROR(writeFrame(c, payload));
  unsigned char b = 0;
  base::Status st = base::ReadFull(c, &b, 1);
  if (st.ok() && b == 1) return base::Status();
  return base::Error("the other device did not take the link: it may be showing a newer code; scan that one");
}

}  // namespace

base::Status sendTo(base::Conn& c, std::string_view key, const InviteFunc& invite) {
  (void)c.SetDeadline(base::DeadlineIn(sendWithin));
  auto local = base::SplitHostPort(c.LocalAddr());
  std::string host = local.ok() ? local->first : std::string();
  ASSIGN_OR_RETURN(std::string link, invite(host));
  return sendLink(c, key, std::move(link));
}

base::Status SendLink(std::string_view code, const InviteFunc& invite, const base::Context& ctx) {
  ASSIGN_OR_RETURN(ParsedOffer o, parseOffer(code));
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
    const auto dialled = std::chrono::steady_clock::now();
    auto local = base::SplitHostPort((*c)->LocalAddr());
    auto link = invite(local.ok() ? local->first : std::string());
    if (!link.ok()) {
      (void)(*c)->Close();
      return link.status();
    }
    // The offer drops a connection whose frame does not begin at once: when making the link took
    // a while, the frame goes on a fresh connection.
    if (std::chrono::steady_clock::now() - dialled > firstBytesWithin / 2) {
      (void)(*c)->Close();
      c = base::DialTCP(target, dialEach, ctx);
      if (!c.ok()) {
        base::Wipe(*link);
        if (ctx.Done()) return ctx.Err();
        last = c.status();
        continue;
      }
    }
    // The answer is awaited for up to its own limit: closing the connection ends that wait too.
    std::shared_ptr<base::Conn> conn(std::move(*c));
    auto closer = ctx.OnDone([conn] { (void)conn->Close(); });
    base::Status st = sendLink(*conn, o.Key, std::move(*link));
    (void)conn->Close();
    if (ctx.Done()) return ctx.Err();
    return st;
  }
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

base::Result<std::unique_ptr<Offer>> Offer::Listen(int port) {
  std::vector<std::string> addrs = Addresses();
  if (addrs.empty()) return base::Error("this device is not on a network: join the same Wi-Fi as your phone");
  int p = port != 0 ? port : OfferPort;
  ASSIGN_OR_RETURN(auto ln, base::ListenTCP(fmt::format("0.0.0.0:{}", p)));
  return start(std::move(ln), addrs, 0);
}

std::unique_ptr<Offer> Offer::start(std::unique_ptr<base::Listener> ln, const std::vector<std::string>& addrs,
                                    int port) {
  std::unique_ptr<Offer> o(new Offer());
  o->port_ = port != 0 ? port : ln->Port();
  randombytes_buf(o->key_.data(), o->key_.size());
  o->code_ = offerCode(addrs, o->port_,
                       std::string_view(reinterpret_cast<const char*>(o->key_.data()), o->key_.size()));
  o->ln_ = std::move(ln);
  o->thread_ = std::thread([p = o.get()] { p->accept(); });
  return o;
}

Offer::~Offer() {
  Close();
  if (thread_.joinable()) thread_.join();
  // No reader starts any more; those still reading were closed by Close.
  std::list<std::unique_ptr<Reader>> readers;
  {
    std::lock_guard<std::mutex> l(mu_);
    readers.swap(readers_);
  }
  for (auto& r : readers) r->t.join();
}

void Offer::accept() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c.ok()) return;
    std::shared_ptr<base::Conn> conn(std::move(c).value());
    std::vector<std::unique_ptr<Reader>> ended;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = readers_.begin(); it != readers_.end();) {
        if ((*it)->done) {
          ended.push_back(std::move(*it));
          it = readers_.erase(it);
        } else {
          ++it;
        }
      }
      // One source (a stranger on the network) reads in a few of the readers only.
      const std::string source = vexil::sync::SourceOf(conn->RemoteAddr());
      if (ended_) {
        (void)conn->Close();
      } else if (current_.size() >= maxReceiving || bySource_[source] >= maxReceivingPerSource) {
        (void)conn->Close();  // nothing read or written
        conn.reset();
      } else {
        current_.insert(conn);
        ++bySource_[source];
        auto r = std::make_unique<Reader>();
        Reader* self = r.get();
        r->t = std::thread([this, conn, self, source] { serve(conn, self, source); });
        readers_.push_back(std::move(r));
        conn.reset();
      }
    }
    for (auto& r : ended) r->t.join();
    if (conn) return;  // the offer ended
  }
}

void Offer::serve(std::shared_ptr<base::Conn> conn, Reader* self, const std::string& source) {
  std::optional<std::string> link = receive(*conn);
  (void)conn->Close();
  {
    std::lock_guard<std::mutex> l(mu_);
    current_.erase(conn);
    if (auto it = bySource_.find(source); it != bySource_.end() && --it->second <= 0) bySource_.erase(it);
  }
  if (link) finish(std::move(link));
  std::lock_guard<std::mutex> l(mu_);
  self->done = true;
}

std::optional<std::string> Offer::receive(base::Conn& c) {
  const base::Deadline whole = base::DeadlineIn(receiveWithin);
  // The whole frame comes at once, or the connection is dropped, however its bytes are paced.
  (void)c.SetDeadline(std::min(whole, base::DeadlineIn(firstBytesWithin)));
  unsigned char hdr[4] = {};
  if (!base::ReadFull(c, hdr, sizeof hdr).ok()) return std::nullopt;
  const uint32_t n = (uint32_t(hdr[0]) << 24) | (uint32_t(hdr[1]) << 16) | (uint32_t(hdr[2]) << 8) | uint32_t(hdr[3]);
  if (n > maxFrame) return std::nullopt;
  auto frame = base::ReadFull(c, n);
  (void)c.SetDeadline(whole);
  if (!frame.ok() || frame->size() < nonceLen) return std::nullopt;
  std::array<unsigned char, 32> key{};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return std::nullopt;
    key = key_;
  }
  const std::string& f = *frame;
  std::string plain(f.size() - nonceLen, '\0');
  unsigned long long plen = 0;
  int rc = -1;
  if (f.size() >= nonceLen + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
        reinterpret_cast<const unsigned char*>(f.data()) + nonceLen, f.size() - nonceLen,
        reinterpret_cast<const unsigned char*>(offerAAD().data()), offerAAD().size(),
        reinterpret_cast<const unsigned char*>(f.data()), key.data());
  }
  sodium_memzero(key.data(), key.size());
  if (rc == 0) {
    plain.resize(plen);
    if (plain.rfind("vexil://", 0) == 0) {
      unsigned char one = 1;
      (void)c.Write(&one, 1);
      return plain;
    }
  }
  base::Wipe(plain);
  unsigned char zero = 0;
  (void)c.Write(&zero, 1);
  return std::nullopt;
}

void Offer::finish(std::optional<std::string> link) {
  std::set<std::shared_ptr<base::Conn>> cur;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) {
      if (link) base::Wipe(*link);
      return;
    }
    ended_ = true;
    link_ = std::move(link);
    sodium_memzero(key_.data(), key_.size());
    cur = current_;
  }
  (void)ln_->Close();
  for (const auto& c : cur) (void)c->Close();
  cv_.notify_all();
}

void Offer::Close() { finish(std::nullopt); }

bool Offer::Ended() const {
  std::lock_guard<std::mutex> l(mu_);
  return ended_;
}

std::optional<std::string> Offer::WaitLink() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return ended_; });
  return link_;
}

}  // namespace quillfort::node
