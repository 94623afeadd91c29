/*
 * Gives callers blocking TCP calls with deadlines, cancellation and a Close() usable from another
 * thread, all on non-blocking sockets. Reads, writes and accepts try the system call first and
 * poll only when it would block. Poll also watches an eventfd, so that a close or a new deadline
 * ends the wait and the loop looks at that state again; dialling uses one for its context in the
 * same way. FdOwner counts the threads inside such calls and puts off closing the descriptors
 * until the last has left.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/memory.h"

namespace base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The system's text for an errno value in the lower-case form error messages use here
// ("connection refused").
std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  std::string s = d ? d : fmt::format("errno {}", e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SockaddrString(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer of a dual-stack listener arrives as a mapped IPv6 address; its last four bytes
    // are the IPv4 address, printed the way an IPv4 socket would show it.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return JoinHostPort(buf, ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(in6->sin6_scope_id, ifname) != nullptr) {
        host += '%';
        host += ifname;
      } else {
        host += '%' + std::to_string(in6->sin6_scope_id);
      }
    }
    return JoinHostPort(host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss));
}

std::string RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss));
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Signal(int efd) {
  uint64_t one = 1;
  // The result can be ignored: a full counter makes the write fail, but the eventfd is then
  // already readable, which is all a waiter needs.
  [[maybe_unused]] ssize_t r = write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t r = read(efd, &v, sizeof v);
}

int64_t ToNs(Deadline d) { return d.time_since_epoch().count(); }

// Milliseconds for poll until deadline ns (0: none → -1), rounded up so a wait never ends early.
int PollTimeout(int64_t dl_ns) {
  if (dl_ns == 0) return -1;
  int64_t left = dl_ns - SteadyClock::now().time_since_epoch().count();
  if (left <= 0) return 0;
  // With 1 ns left this gives (1 + 999,999) / 1,000,000 = 1 ms; plain division would give 0 and
  // make the caller spin until the deadline.
  int64_t ms = (left + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Passed(int64_t dl_ns) {
  return dl_ns != 0 && SteadyClock::now().time_since_epoch().count() >= dl_ns;
}

// Waits until fd is ready for events or the wake eventfd fires (which it drains when drain).
void WaitReady(int fd, short events, int efd, int64_t dl_ns, bool drain) {
  pollfd p[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
  int r = poll(p, 2, PollTimeout(dl_ns));
  // Without draining, one deadline change would leave the eventfd readable and make later polls
  // return at once.
  if (r > 0 && drain && (p[1].revents & POLLIN)) Drain(efd);
}

// Tracks threads inside blocking calls so the descriptors are closed only once none is inside
// poll on them: Close() shuts the socket down and wakes the waiters, and the last one out (or the
// destructor) closes the descriptors.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {
    efd_[0] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    efd_[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~FdOwner() { Release(); }

  // Returns false once closed, and then Leave() must not be called. Between a successful Enter()
  // and its Leave(), Close() leaves the descriptors open and their numbers unchanged.
  bool Enter() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    if (--inside_ == 0 && closed_) Release();
  }
  // False when already closed.
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    // closed_ is read under mu_; the atomic copy lets the I/O loops ask without taking the lock.
    closed_flag_ = true;
    if (inside_ == 0) {
      Release();
    } else {
      // Threads still inside may be using this number in poll or recv, so closing it now could let
      // a new socket take the number under them. The shutdown ends their socket calls and the
      // signals end their polls.
      shutdown(fd_, SHUT_RDWR);
      Signal(efd_[0]);
      Signal(efd_[1]);
    }
    return true;
  }
  // Wakes the waiter of one direction (0 read, 1 write) so it re-reads its deadline.
  void Wake(int dir) {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) Signal(efd_[dir]);
  }
  bool closed() const { return closed_flag_.load(); }
  int fd() const { return fd_; }
  int efd(int dir) const { return efd_[dir]; }

 private:
  void Release() {
    // Setting each number to -1 makes a second call do nothing, as when the destructor runs after
    // Close().
    for (int* f : {&fd_, &efd_[0], &efd_[1]}) {
      if (*f >= 0) close(*f);
      *f = -1;
    }
  }

  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  int inside_ = 0;
  int fd_;
  int efd_[2];
};

// Scoped Enter() and Leave(): callers must check ok() and stop on false, and each way out of the
// scope after a successful entry counts the thread out again.
class Inside {
 public:
  explicit Inside(FdOwner& o) : o_(o), ok_(o.Enter()) {}
  ~Inside() {
    if (ok_) o_.Leave();
  }
  bool ok() const { return ok_; }

 private:
  FdOwner& o_;
  bool ok_;
};

class TcpConn : public Conn {
 public:
  explicit TcpConn(int fd) : fds_(fd), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {}
  // Gives -1 from the moment of Close(), even while a thread inside still keeps the descriptor
  // open.
  int Fd() const override { return fds_.closed() ? -1 : fds_.fd(); }

  Result<size_t> Read(void* buf, size_t n) override {
    Inside in(fds_);
    if (!in.ok()) return ErrClosed;
    // recv with a zero length returns 0, which would be taken for the end of the stream below.
    if (n == 0) return size_t{0};
    for (;;) {
      if (fds_.closed()) return ErrClosed;
      // Loaded afresh each round, so a deadline set during the wait takes effect. An expired one
      // wins even when bytes are ready.
      int64_t dl = rd_dl_.load();
      if (Passed(dl)) return ErrTimeout;
      ssize_t r = recv(fds_.fd(), buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      // Close() shuts the socket down, which recv also reports as 0; the flag tells that from the
      // peer's end of stream.
      if (r == 0) return fds_.closed() ? ErrClosed : ErrEOF;
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        WaitReady(fds_.fd(), POLLIN, fds_.efd(0), dl, true);
        continue;
      }
      if (fds_.closed()) return ErrClosed;
      return OpError("read", e);
    }
  }

  // Succeeds only when all n bytes are handed to the kernel. The status carries no count, so after
  // a timeout or error some bytes may already be sent and the caller cannot simply repeat the
  // call.
  Status Write(const void* buf, size_t n) override {
    Inside in(fds_);
    if (!in.ok()) return ErrClosed;
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      if (fds_.closed()) return ErrClosed;
      int64_t dl = wr_dl_.load();
      if (Passed(dl)) return ErrTimeout;
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // by default end the process.
      ssize_t r = send(fds_.fd(), p, n, MSG_NOSIGNAL);
      if (r >= 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        WaitReady(fds_.fd(), POLLOUT, fds_.efd(1), dl, true);
        continue;
      }
      if (fds_.closed()) return ErrClosed;
      return OpError("write", e);
    }
    return OkStatus();
  }
  using Conn::Write;

  Status Close() override { return fds_.Close() ? OkStatus() : ErrClosed; }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(Deadline d) override {
    // Stored before waking: a thread woken first could read the old deadline, drain the signal and
    // go back to sleep on it.
    rd_dl_ = ToNs(d);
    fds_.Wake(0);
    return OkStatus();
  }
  Status SetWriteDeadline(Deadline d) override {
    wr_dl_ = ToNs(d);
    fds_.Wake(1);
    return OkStatus();
  }

 private:
  Status OpError(std::string_view op, int e) const {
    return Errorf("{} tcp {}->{}: {}", op, local_, remote_, ErrnoText(e));
  }

  FdOwner fds_;
  std::string local_, remote_;
  std::atomic<int64_t> rd_dl_{0}, wr_dl_{0};
};

class TcpListener : public Listener {
 public:
  explicit TcpListener(int fd) : fds_(fd), addr_(LocalOf(fd)) {
    // The address was read back from the socket, so a listener asked for port 0 reports the port
    // the kernel chose.
    auto hp = SplitHostPort(addr_);
    port_ = hp.ok() ? hp->second : 0;
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    Inside in(fds_);
    if (!in.ok()) return ErrClosed;
    for (;;) {
      if (fds_.closed()) return ErrClosed;
      // On Linux accepted sockets do not inherit the non-blocking flag, and without it TcpConn's
      // loops could sit in recv past their deadline.
      int c = accept4(fds_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        SetNoDelay(c);
        return std::unique_ptr<Conn>(new TcpConn(c));
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Not drained: only Close() signals a listener, and leaving the eventfd readable wakes
        // every thread waiting in Accept(), not just one.
        WaitReady(fds_.fd(), POLLIN, fds_.efd(0), 0, false);
        continue;
      }
      // A connection that died in the queue or an interrupted call: try the next one.
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (fds_.closed()) return ErrClosed;
      // Out of descriptors or memory for now (a flood of connections, say): try again shortly
      // rather than end the accept loop or spin.
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Asks for no event on the socket, since the connection still queued would make POLLIN
        // return at once; the eventfd still lets Close() cut the pause short.
        WaitReady(fds_.fd(), 0, fds_.efd(0), ToNs(DeadlineIn(std::chrono::milliseconds(50))), false);
        continue;
      }
      return Errorf("accept tcp {}: {}", addr_, ErrnoText(e));
    }
  }

  Status Close() override { return fds_.Close() ? OkStatus() : ErrClosed; }
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  FdOwner fds_;
  std::string addr_;
  int port_ = 0;
};

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves host (a name or an address literal; "" for the local system) and port.
Status Resolve(const std::string& host, int port, int flags, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | flags;
  std::string ps = std::to_string(port);
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), ps.c_str(), &hints, &out.head);
  if (r == 0 && out.head != nullptr) return OkStatus();
  std::string why;
  if (r == EAI_NONAME || r == EAI_NODATA || r == 0) {
    why = "no such host";
  } else if (r == EAI_SYSTEM) {
    why = ErrnoText(errno);
  } else {
    why = gai_strerror(r);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  }
  return Errorf("lookup {}: {}", host, why);
}

// An eventfd that a context's OnDone callback signals; shared so a late callback never writes to
// a descriptor that was closed and reused.
struct WakeFd {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) close(fd);
  }
};

Status DialError(const std::string& ra, const Context& ctx) {
  Status err = ctx.Err();
  if (err.Is(ErrCanceled)) return WrapAs(ErrCanceled, fmt::format("dial tcp {}: operation was canceled", ra));
  return WrapAs(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", ra));
}

Result<int> DialOne(const addrinfo* ai, int64_t dl_ns, const Context& ctx, int wake) {
  std::string ra = SockaddrString(ai->ai_addr);
  if (ctx.Done()) return DialError(ra, ctx);
  if (Passed(dl_ns)) return WrapAs(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", ra));
  int s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (s < 0) return Errorf("dial tcp {}: socket: {}", ra, ErrnoText(errno));
  // The status argument is built before the call, so errno is read before close() can change it.
  auto fail = [&](Status st) -> Result<int> {
    close(s);
    return st;
  };
  if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) return s;
  // After EINTR the connect goes on in the background just as with EINPROGRESS, so both go on to
  // wait for the outcome.
  if (errno != EINPROGRESS && errno != EINTR) {
    return fail(Errorf("dial tcp {}: connect: {}", ra, ErrnoText(errno)));
  }
  for (;;) {
    if (ctx.Done()) return fail(DialError(ra, ctx));
    if (Passed(dl_ns)) return fail(WrapAs(ErrTimeout, fmt::format("dial tcp {}: i/o timeout", ra)));
    pollfd p[2] = {{s, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, PollTimeout(dl_ns));
    if (r <= 0 || p[0].revents == 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Being writable means only that the attempt has ended; SO_ERROR says whether it worked.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0) return s;
    if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
    return fail(Errorf("dial tcp {}: connect: {}", ra, ErrnoText(soerr)));
  }
}

}  // namespace

Status Conn::WriteParts(std::span<const std::string_view> parts) {
  if (parts.size() == 1) return Write(parts[0]);
  // Joining costs a copy but makes one Write, so with TCP_NODELAY set the parts do not leave as
  // separate small packets. The joined buffer lives until Write returns.
  return Write(JoinParts(parts).view());
}

Status ReadFull(Conn& c, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(p + got, n - got);
    if (!r.ok()) {
      // A stream that ends at got = 0 stopped between reads, a normal end for the caller; one that
      // ends after 3 of 4 bytes was cut short.
      if (r.status().Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return r.status();
    }
    got += *r;
  }
  return OkStatus();
}

Result<std::string> ReadFull(Conn& c, size_t n) {
  std::string s(n, '\0');
  RETURN_IF_ERROR(ReadFull(c, s.data(), n));
  return s;
}

Result<size_t> PrefixConn::Read(void* buf, size_t n) {
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::memcpy(buf, prefix_.data() + pos_, k);
    pos_ += k;
    if (pos_ == prefix_.size()) {
      // Swapping with an empty string gives back the prefix's memory, which clear() would normally
      // keep. With size and position both 0, later reads go straight to inner_.
      std::string().swap(prefix_);
      pos_ = 0;
    }
    return k;
  }
  return inner_->Read(buf, n);
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPortText(std::string_view hp) {
  auto fail = [&](std::string_view why) -> Status {
    return Errorf("address {}: {}", hp, why);
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  // rfind found a colon, so hp is not empty here. For "[a:b]:80", i is 5 and end is 4, so the host
  // is a:b and the bracket searches below start at 1 and 5, each past the bracket already matched.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  ASSIGN_OR_RETURN(auto parts, SplitHostPortText(hp));
  const std::string& ps = parts.second;
  auto bad = Errorf("address {}: invalid port", hp);
  // At most five digits keep port below 100,000, so the int cannot overflow. 65536 is then caught
  // by the range check, and "000080" is refused for its length.
  if (ps.empty() || ps.size() > 5) return bad;
  int port = 0;
  for (char c : ps) {
    if (c < '0' || c > '9') return bad;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return bad;
  return std::make_pair(std::move(parts.first), port);
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, std::chrono::nanoseconds timeout,
                                      const Context& ctx) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap(hp.status(), "dial tcp");
  const auto& [host, port] = *hp;
  if (ctx.Done()) return DialError(std::string(addr), ctx);

  int64_t dl_ns = 0;
  if (timeout > std::chrono::nanoseconds::zero()) {
    dl_ns = (SteadyClock::now() + timeout).time_since_epoch().count();
  }
  if (auto cd = ctx.Deadline()) {
    int64_t c = cd->time_since_epoch().count();
    // The earlier limit wins: a timeout of 5 s with a context 2 s from its deadline gives 2 s.
    // When neither is set dl_ns stays 0, meaning no limit.
    if (dl_ns == 0 || c < dl_ns) dl_ns = c;
  }

  AddrInfoList ais;
  Status rs = Resolve(host, port, 0, ais);
  if (!rs.ok()) return Wrap(rs, "dial tcp");

  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return Errorf("dial tcp {}: eventfd: {}", addr, ErrnoText(errno));
  auto reg = ctx.OnDone([wake] { Signal(wake->fd); });

  Status first;
  for (const addrinfo* ai = ais.head; ai != nullptr; ai = ai->ai_next) {
    auto r = DialOne(ai, dl_ns, ctx, wake->fd);
    if (r.ok()) {
      SetNoDelay(*r);
      return ConnFromFd(*r);
    }
    // The first failure is reported, not the last: when the first address refuses and the second
    // times out, the caller sees the refusal.
    if (first.ok()) first = r.status();
    // The deadline and context are shared by all the addresses, so once either has ended an
    // attempt, the next ones would fail the same way.
    if (r.status().Is(ErrTimeout) || r.status().Is(ErrCanceled)) break;
  }
  return first;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Wrap(hp.status(), "listen tcp");
  const auto& [host, port] = *hp;

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty() || host == "0.0.0.0") {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (host == "::") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    AddrInfoList ais;
    Status rs = Resolve(host, port, AI_PASSIVE, ais);
    if (!rs.ok()) return Wrap(rs, "listen tcp");
    const addrinfo* pick = ais.head;
    // A name that resolves to both families listens on its first IPv4 address; IPv6 is used only
    // when there is none.
    for (const addrinfo* ai = ais.head; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    // Copied because ais frees its list at the end of this block.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
  }

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errorf("listen tcp {}: socket: {}", addr, ErrnoText(errno));
  int one = 1, zero = 0;
  // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && host == "::") {
    // Set explicitly because the system default may be IPv6 only; with it off, "::" takes IPv4
    // peers too.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return Errorf("listen tcp {}: bind: {}", addr, ErrnoText(e));
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return Errorf("listen tcp {}: listen: {}", addr, ErrnoText(e));
  }
  return std::unique_ptr<Listener>(new TcpListener(fd));
}

// Takes over fd, which the returned connection closes. TcpConn's loops need it non-blocking, so a
// blocking one is switched here with its other flags kept.
std::unique_ptr<Conn> ConnFromFd(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::unique_ptr<Conn>(new TcpConn(fd));
}

}  // namespace base
