// The console's HTTP side: listening, admission, the first-byte peek, TLS and plain HTTP on one
// port, and HTTP/1.1 over Boost.Beast. The only translation unit that includes Asio or Beast.
#include <utility>  // before Asio with g++ 12

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <list>

#include <fmt/format.h>

#include "access/access.h"
#include "base/net.h"
#include "hostres/nodestate.h"
#include "ui/kernels.h"
#include "ui/server.h"

namespace vexil::ui {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBufferedBody = 256 * 1024;

template <class Stream>
class ConnResponse : public Response {
 public:
  ConnResponse(Stream& s, bool head, bool close) : s_(s), headOnly_(head), close_(close) {}

  base::Status finish() {
    if (!HeadWritten()) WriteHeader(200);
    if (!err_.ok()) return err_;
    if (!flushed_) {
      if (fixed_ < 0 && bodyAllowed()) headers_["content-length"] = std::to_string(buf_.size());
      // The head and a buffered body leave in one write.
      RETURN_IF_ERROR(flushHead(headOnly_ ? std::string_view() : std::string_view(buf_)));
      if (fixed_ < 0 || !bodyAllowed()) return base::Status();
    }
    if (chunked_ && !headOnly_) return put("0\r\n\r\n");
    // A body shorter than its announced length leaves the stream unusable: the connection ends.
    if (fixed_ >= 0 && !headOnly_ && sent_ < fixed_) return base::Error("answer shorter than its content-length");
    return base::Status();
  }

 protected:
  base::Status sendHead(int status) override {
    status_ = status;
    auto cl = headers_.find("content-length");
    if (cl != headers_.end()) fixed_ = parseI64(cl->second);
    return base::Status();
  }
  base::Status sendBody(std::string_view data) override {
    if (!bodyAllowed()) return base::Status();
    if (fixed_ >= 0) {
      if (!flushed_) RETURN_IF_ERROR(flushHead());
      sent_ += static_cast<int64_t>(data.size());
      return put(data);
    }
    if (!chunked_ && buf_.size() + data.size() <= kBufferedBody) {
      buf_.append(data);
      return base::Status();
    }
    if (!chunked_) {
      chunked_ = true;
      headers_["transfer-encoding"] = "chunked";
      RETURN_IF_ERROR(flushHead());
      if (!buf_.empty()) RETURN_IF_ERROR(chunk(buf_));
      buf_.clear();
    }
    return chunk(data);
  }

 private:
  bool bodyAllowed() const { return status_ != 304 && status_ != 204 && status_ >= 200; }
  base::Status chunk(std::string_view data) {
    if (headOnly_) return base::Status();
    RETURN_IF_ERROR(put(fmt::format("{:x}\r\n", data.size())));
    RETURN_IF_ERROR(put(data));
    return put("\r\n");
  }
  base::Status flushHead(std::string_view body = {}) {
    flushed_ = true;
    if (close_) headers_["connection"] = "close";
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_,
                                   std::string(http::obsolete_reason(http::int_to_status(status_))));
    for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
    head += "\r\n";
    head.append(body);
    return write(head);
  }
  // Body bytes; none in an answer to HEAD.
  base::Status put(std::string_view data) {
    if (headOnly_ || data.empty()) return base::Status();
    return write(data);
  }
  base::Status write(std::string_view data) {
    if (!err_.ok()) return err_;
    beast::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) err_ = base::Error(ec.message());
    return err_;
  }

  Stream& s_;
  bool headOnly_;
  bool close_;
  int status_ = 200;
  int64_t fixed_ = -1;
  int64_t sent_ = 0;
  bool flushed_ = false;
  bool chunked_ = false;
  std::string buf_;
  base::Status err_;
};

std::string endpointText(const tcp::endpoint& ep) {
  return base::JoinHostPort(ep.address().to_string(), ep.port());
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  return base::JoinHostPort(buf, port);
}

// Ends our side, then reads what the client still sends for a moment before closing: closing with
// unread bytes resets the connection, and the client could lose the answer it was just sent.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  size_t drained = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

struct Server::Impl {
  struct Conn {
    int fd = -1;
    bool busy = false;
    bool done = false;
    // While a request's headers or body are awaited: when they must be in (the body: its next
    // part); the accept loop cuts a connection that is late.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::thread thread;
  };

  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string addr;  // as asked
  std::unique_ptr<ssl::context> tls;
  int wake[2] = {-1, -1};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
  std::list<std::shared_ptr<Conn>> conns;

  ~Impl() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Ends connections whose request headers or body are overdue.
  void cutLate() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(mu);
    for (auto& c : conns) {
      if (c->deadline && *c->deadline <= now && c->fd >= 0) {
        ::shutdown(c->fd, SHUT_RDWR);
        c->deadline.reset();
      }
    }
  }

  // Connections whose threads still run.
  size_t open() {
    std::lock_guard<std::mutex> l(mu);
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->done; }));
  }

  void reap() {
    std::vector<std::shared_ptr<Conn>> ended;
    {
      std::lock_guard<std::mutex> l(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          ended.push_back(*it);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : ended) {
      if (c->thread.joinable()) c->thread.join();
    }
  }
};

namespace {

int ALPNSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProtos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// A request body must arrive this much at a time within the body timeout of waiting.
constexpr size_t kBodyStep = 64 * 1024;

// What serveStream tells its connection's record.
struct StreamHooks {
  // What is awaited next (the next request's first bytes, or the rest of its headers) must come
  // within the time given.
  std::function<void(std::chrono::steady_clock::duration)> arm;
  std::function<bool()> begin;   // a request is in flight (false: the server is stopping)
  std::function<void()> end;     // it has been answered
  // A body read waits until the time given (none: it returned).
  std::function<void(std::optional<std::chrono::steady_clock::time_point>)> bodyWait;
  std::chrono::steady_clock::duration idleTimeout;    // for the next request to begin
  std::chrono::steady_clock::duration headerTimeout;  // for its headers, once begun
  std::chrono::steady_clock::duration bodyTimeout;
  size_t bodyRate = 0;  // bytes a second a body must average beyond its body timeout of waiting
};

// Reads requests from one connection and answers them until it closes. busy/idle changes go
// through the hooks so shutdown can tell a request in flight from a waiting connection.
template <class Stream>
void serveStream(Stream& s, beast::flat_buffer& buf, const Handler& handler, const std::string& remote, bool tls,
                 const StreamHooks& hooks) {
  const auto& arm = hooks.arm;
  const auto& begin = hooks.begin;
  const auto& end = hooks.end;
  for (;;) {
    beast::error_code ec;
    // A connection that sends no next request within the idle time is closed; once a request
    // begins, its headers have the header time.
    if (buf.size() == 0) {
      arm(hooks.idleTimeout);
      const size_t got = s.read_some(buf.prepare(4096), ec);
      if (ec) return;
      buf.commit(got);
    }
    arm(hooks.headerTimeout);
    http::request_parser<http::buffer_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(s, buf, p, ec);
    if (ec) {
      const bool parseFault = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parseFault) {
        ConnResponse<Stream> w(s, false, true);
        sendError(w, 400, "malformed request");
        (void)w.finish();
      }
      return;
    }
    if (!begin()) return;
    auto& msg = p.get();
    Request r;
    r.Method = std::string(msg.method_string());
    r.Target = std::string(msg.target());
    size_t q = r.Target.find('?');
    r.RawQuery = q == std::string::npos ? "" : r.Target.substr(q + 1);
    {
      Request tmp = Request::Make("GET", r.Target.substr(0, q));
      r.Path = tmp.Path;
    }
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto [it, fresh] = r.Headers.emplace(name, std::string(f.value()));
      if (!fresh) it->second += ", " + std::string(f.value());
    }
    r.RemoteAddr = remote;
    r.TLS = tls;
    if (!p.chunked() && p.content_length()) r.ContentLength = *p.content_length();
    bool bodyFault = false;
    // The body must keep moving: each kBodyStep bytes of it (and its end) within the body
    // timeout of time spent waiting for them; time the route spends between reads does not count.
    // And the whole body is bounded: the time spent waiting for it in all stays within the body
    // timeout plus what its bytes take at the body rate, so a body that trickles in just fast
    // enough for each step still ends.
    auto waitLeft = hooks.bodyTimeout;
    auto wholeLeft = hooks.bodyTimeout;
    size_t stepGot = 0;
    const double perByte = hooks.bodyRate > 0 ? 1e9 / static_cast<double>(hooks.bodyRate) : 0;
    r.Body = [&](char* out, size_t n) -> base::Result<size_t> {
      while (!p.is_done()) {
        msg.body().data = out;
        msg.body().size = n;
        beast::error_code rec;
        const auto t0 = std::chrono::steady_clock::now();
        hooks.bodyWait(t0 + (hooks.bodyRate > 0 ? std::min(waitLeft, wholeLeft) : waitLeft));
        http::read_some(s, buf, p, rec);
        hooks.bodyWait(std::nullopt);
        const auto waited = std::chrono::steady_clock::now() - t0;
        waitLeft -= waited;
        wholeLeft -= waited;
        if (rec == http::error::need_buffer) rec = {};
        if (rec) {
          bodyFault = true;
          return base::Error(rec.message());
        }
        size_t got = n - msg.body().size;
        wholeLeft += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(static_cast<int64_t>(perByte * static_cast<double>(got))));
        stepGot += got;
        if (stepGot >= kBodyStep) {
          stepGot = 0;
          waitLeft = hooks.bodyTimeout;
        }
        if (got > 0) return got;
      }
      return size_t{0};
    };
    const bool close = !p.keep_alive();
    ConnResponse<Stream> w(s, r.Method == "HEAD", close);
    handler(r, w);
    base::Status st = w.finish();
    end();
    // A body the route left unread (or could not read) leaves the stream mid-message.
    if (!st.ok() || close || bodyFault || !p.is_done()) return;
  }
}

}  // namespace

Server::~Server() {
  if (impl_->acceptor) (void)Shutdown(base::Context::Background());
  // Jobs started in-process end with the server too, and so do the notebook kernels.
  if (cancelJobs_) cancelJobs_();
  stopKernels();
  (void)waitJobs(std::nullopt);
}

Server::Server() : jobsCtx_(base::Context::Background()), impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  jobsCtx_ = ctx;
  cancelJobs_ = cancel;
}

base::Status Server::Listen(const std::string& addr, int port) {
  beast::error_code ec;
  asio::ip::address ip;
  if (addr.empty()) {
    ip = asio::ip::address_v4::any();
  } else {
    std::string a = addr;
    if (a.size() > 1 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    ip = asio::ip::make_address(a, ec);
    if (ec) {
      tcp::resolver res(impl_->io);
      auto results = res.resolve(a, std::to_string(port), ec);
      if (ec || results.empty()) return base::Errorf("lookup {}: {}", a, ec ? ec.message() : "no address");
      ip = results.begin()->endpoint().address();
      ec = {};
    }
  }
  auto acc = std::make_unique<tcp::acceptor>(impl_->io);
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", base::JoinHostPort(ip.to_string(), port), ec.message());
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error("pipe: cannot make the wake pipe");
  impl_->addr = addr;
  impl_->acceptor = std::move(acc);
  // This console's own base URL, from the port actually bound (also for port 0).
  const bool localHost = addr.empty() || Loopback(addr) || addr == "0.0.0.0" || addr == "::" || addr == "[::]";
  std::string host = localHost ? "127.0.0.1" : addr;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  apiBase_ = "http://" + base::JoinHostPort(host, BoundPort());
  // Recorded before serving, so whoever learns the node is up finds the address; a failure is
  // ignored.
  if (Repo != nullptr) {
    (void)hostres::UpdateNodeState(libraryDir(), [&](hostres::NodeState& s) { s.UI = apiBase_; });
  }
  return base::Status();
}

std::string Server::BoundAddr() const {
  if (!impl_->acceptor) return "";
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

int Server::BoundPort() const {
  if (!impl_->acceptor) return 0;
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::startLines(const std::string& addr, int port) {
  const std::string shown = addr.empty() ? "0.0.0.0" : addr;
  if (!Loopback(addr)) {
    logf(fmt::format("ui: WARNING — {} is reachable from other machines and the UI has NO", shown));
    logf(fmt::format("ui:           authentication. Anyone who can reach port {} can add and delete", port));
    logf("ui:           files, run SQL, and write to any object store this node can reach.");
    logf("ui:           It answers requests for localhost and this host's addresses only; to reach it");
    logf("ui:           by a name, list that name with --allow-host NAME.");
  }
  if (TLSCert) {
    logf(fmt::format("ui: https://{}:{}/ (certificate for {}; plain http on the same port for local tools)", shown,
                     port, certNames(TLSCert->CertPEM)));
  } else {
    logf(fmt::format("ui: http://{}:{}/", shown, port));
  }
}

base::Status Server::ListenAndServeOn(const std::string& addr, int port) {
  startLines(addr, port);
  RETURN_IF_ERROR(Listen(addr, port));
  return Serve(false);
}

base::Status Server::Serve(bool announce) {
  Impl& im = *impl_;
  if (!im.acceptor) return base::Error("ui: serve without a listener");
  ui::Handler handler = this->Handler();
  const int port = BoundPort();
  const std::string& addr = im.addr;
  if (announce) startLines(addr, port);
  if (TLSCert) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain(asio::buffer(TLSCert->CertPEM), ec);
    if (!ec) ctx->use_private_key(asio::buffer(TLSCert->KeyPEM), ssl::context::pem, ec);
    if (ec) return base::Errorf("ui: the TLS certificate cannot be used: {}", ec.message());
    SSL_CTX_set_alpn_select_cb(ctx->native_handle(), ALPNSelect, nullptr);
    im.tls = std::move(ctx);
  }
  {
    std::lock_guard<std::mutex> l(im.mu);
    if (im.stopping) return base::Status();
    im.serving = true;
  }
  const int lfd = im.acceptor->native_handle();
  // The loop wakes often enough to cut late headers and bodies near their deadline.
  const int64_t shortest = std::min({PeekTimeout.count(), HeaderTimeout.count(), BodyTimeout.count()});
  const int tick = static_cast<int>(std::clamp<int64_t>(shortest / 4, 20, 1000));
  const size_t maxConns = static_cast<size_t>(std::max(1, MaxConns));
  int64_t capLoggedAt = 0;  // when a refusal at the connection limit was last logged (steady seconds + 1)
  im.acceptor->non_blocking(true);
  base::Status result;
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, tick);
    im.cutLate();
    im.reap();
    if (n < 0 && errno != EINTR) {
      result = base::Errorf("accept: {}", std::strerror(errno));
      break;
    }
    {
      std::lock_guard<std::mutex> l(im.mu);
      if (im.stopping) break;
    }
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // An answer goes out in a few writes (head, body pieces): without this, the small last write
    // of an answer waits for the client's delayed acknowledgement.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string remote = sockaddrText(ss);
    if (im.open() >= maxConns) {
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count() +
          1;
      if (capLoggedAt == 0 || now - capLoggedAt >= 60) {
        capLoggedAt = now;
        logf(fmt::format("ui: refused a connection from {}: {} connections are open (further refusals for a minute "
                         "are not logged)",
                         remote, maxConns));
      }
      ::close(fd);  // nothing read, nothing written
      continue;
    }
    std::function<void()> release;
    if (Access) {
      auto adm = Access->Admit(remote);
      if (!adm.Admitted) {
        ::close(fd);  // nothing read, nothing written
        continue;
      }
      release = std::move(adm.Release);
    }
    auto rec = std::make_shared<Impl::Conn>();
    rec->fd = fd;
    const int family = ss.ss_family;
    std::lock_guard<std::mutex> l(im.mu);
    im.conns.push_back(rec);
    rec->thread = std::thread([this, &im, rec, fd, family, remote, handler, release = std::move(release)] {
      auto finish = [&] {
        std::lock_guard<std::mutex> l2(im.mu);
        rec->fd = -1;
      };
      // The first byte decides TLS or plain; a client that sends nothing in time is closed.
      unsigned char first = 0;
      pollfd pfd{fd, POLLIN, 0};
      const auto peekEnd = std::chrono::steady_clock::now() + PeekTimeout;
      int ready;
      do {  // a signal (the task dump's) interrupts the wait without ending it
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(peekEnd - std::chrono::steady_clock::now());
        ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      } while (ready < 0 && errno == EINTR);
      bool ok = ready > 0 && ::recv(fd, &first, 1, MSG_PEEK) == 1;
      {
        std::lock_guard<std::mutex> l2(im.mu);
        ok = ok && !im.stopping;
      }
      if (ok) {
        tcp::socket sock(im.io);
        beast::error_code ec;
        sock.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (!ec) {
          StreamHooks hooks;
          hooks.arm = [&](std::chrono::steady_clock::duration within) {
            std::lock_guard<std::mutex> l2(im.mu);
            rec->deadline = std::chrono::steady_clock::now() + within;
            // A connection that finished its request after shutdown began waits for no next one.
            if (im.stopping) ::shutdown(fd, SHUT_RDWR);
          };
          hooks.begin = [&] {
            std::lock_guard<std::mutex> l2(im.mu);
            rec->deadline.reset();
            if (im.stopping) return false;
            rec->busy = true;
            return true;
          };
          hooks.end = [&] {
            std::lock_guard<std::mutex> l2(im.mu);
            rec->busy = false;
            im.cv.notify_all();
          };
          hooks.bodyWait = [&](std::optional<std::chrono::steady_clock::time_point> until) {
            std::lock_guard<std::mutex> l2(im.mu);
            rec->deadline = until;
          };
          hooks.idleTimeout = std::min(PeekTimeout, HeaderTimeout);
          hooks.headerTimeout = HeaderTimeout;
          hooks.bodyTimeout = BodyTimeout;
          hooks.bodyRate = BodyRate;
          beast::flat_buffer buf;
          if (first == 0x16 && im.tls) {
            ssl::stream<tcp::socket&> tlsStream(sock, *im.tls);
            hooks.arm(HeaderTimeout);  // the handshake too
            tlsStream.handshake(ssl::stream_base::server, ec);
            if (!ec) serveStream(tlsStream, buf, handler, remote, true, hooks);
            if (!ec) tlsStream.shutdown(ec);
          } else {
            serveStream(sock, buf, handler, remote, false, hooks);
          }
          lingerClose(fd);
          finish();
          sock.close(ec);
        } else {
          finish();
          ::close(fd);
        }
      } else {
        finish();
        ::close(fd);
      }
      if (release) release();
      std::lock_guard<std::mutex> l2(im.mu);
      rec->done = true;
      im.cv.notify_all();
    });
  }
  beast::error_code ec;
  im.acceptor->close(ec);
  std::lock_guard<std::mutex> l(im.mu);
  im.serving = false;
  im.cv.notify_all();
  return result;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& im = *impl_;
  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> l(im.mu);
    im.stopping = true;
    if (im.wake[1] >= 0) (void)!::write(im.wake[1], "x", 1);
    // Connections waiting for a request end now; requests in flight may finish.
    for (auto& c : im.conns) {
      if (!c->busy && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  if (cancelJobs_) cancelJobs_();
  stopKernels();
  base::Status result;
  std::unique_lock<std::mutex> l(im.mu);
  im.cv.wait_until(l, deadline, [&] {
    if (im.serving) return false;
    for (auto& c : im.conns) {
      if (!c->done) return false;
    }
    return true;
  });
  for (auto& c : im.conns) {
    if (!c->done) {
      result = base::ErrDeadlineExceeded;
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Serve returns within a poll period once told; its connections' threads are joined here.
  im.cv.wait(l, [&] { return !im.serving; });
  std::list<std::shared_ptr<Impl::Conn>> all;
  all.swap(im.conns);
  l.unlock();
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
  // The jobs were told to end with the context; none may outlive the server (they use the
  // repository its owner closes next), so after the deadline they are still waited for.
  if (!waitJobs(deadline)) {
    if (result.ok()) result = base::ErrDeadlineExceeded;
    (void)waitJobs(std::nullopt);
  }
  return result;
}

}  // namespace vexil::ui
