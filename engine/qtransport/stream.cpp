// The endpoint's public operations: listening, dialling, serving, stream connections, the
// non-QUIC datagram queue and the STUN adapter.
#include <arpa/inet.h>
#include <sodium.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "qtransport/core.h"

namespace vexil::qtransport {

namespace {

// Limit on bytes written to a stream but not yet acknowledged, 4 MiB; Write blocks once a stream
// holds this much.
constexpr size_t kSendBuf = 4 << 20;
// Largest piece Write puts in a stream's send queue, 64 KiB.
constexpr size_t kChunk = 64 << 10;
constexpr auto kPoll = std::chrono::milliseconds(50);  // how often a context wait looks at its context

const base::Status& ErrEndpointClosed = base::Sentinel("quic endpoint closed");

// Waits on cv until pred holds, the deadline (zero: none) passes or ctx ends; re-checks ctx
// every kPoll. Returns pred().
template <typename Pred>
bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const base::Context* ctx,
             base::Deadline dl, Pred pred) {
  // The predicate is tested before the context and the deadline, so a condition that already holds
  // wins even when ctx has ended. It runs with the lock held, and the lock is released only inside
  // the cv waits.
  while (!pred()) {
    if (ctx != nullptr && ctx->Done()) return false;
    auto until = std::chrono::steady_clock::now() + kPoll;
    if (dl != base::Deadline()) {
      if (std::chrono::steady_clock::now() >= dl) return false;
      until = std::min(until, dl);
    }
    // Without a context there is nothing to poll, so the sleep runs right up to the deadline, or
    // without limit if there is none.
    if (ctx == nullptr && dl != base::Deadline()) until = dl;
    if (ctx == nullptr && dl == base::Deadline()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, until);
    }
  }
  return true;
}

// Blocking connection over one QUIC stream. The stream state is shared with the core and guarded
// by core_->mu, so Read and Write only move bytes between the caller and the stream's buffers,
// then wake the core. The shared pointers keep core, connection and stream alive for as long as
// this object exists, even if the Endpoint is gone. owns_ is true for the stream Dial opened and
// false for streams handed out by Serve.
class StreamConn : public base::Conn {
 public:
  StreamConn(std::shared_ptr<Core> core, std::shared_ptr<QConn> qc, std::shared_ptr<Stream> st, bool owns)
      : core_(std::move(core)), qc_(std::move(qc)), st_(std::move(st)), owns_(owns) {
    local_ = AddrText(core_->local);
    remote_ = qc_->remoteText;
  }
  ~StreamConn() override { Close(); }

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::unique_lock<std::mutex> lk(core_->mu);
    Stream& st = *st_;
    // The order of the checks matters: buffered bytes are handed out before the end of stream, a
    // stream error, a dead connection or a passed deadline is reported, so data that arrived
    // before a failure is still read. Only a local Close cuts ahead of it.
    for (;;) {
      if (st.localClosed) return base::ErrClosed;
      if (st.rpos < st.rbuf.size()) {
        size_t k = std::min(n, st.rbuf.size() - st.rpos);
        std::memcpy(buf, st.rbuf.data() + st.rpos, k);
        st.rpos += k;
        // The buffer is emptied only when fully consumed; until then rpos marks the read position,
        // which avoids shifting the remaining bytes on each small read.
        if (st.rpos == st.rbuf.size()) {
          st.rbuf.clear();
          st.rpos = 0;
        }
        // Flow-control credit is returned as the caller consumes data, not as it arrives, so a
        // slow reader holds the peer back. Both the stream and the connection window must grow:
        // reading 30 of 100 buffered bytes returns 30 to each and leaves 70 outstanding.
        if (!qc_->dead && qc_->conn != nullptr) {
          ngtcp2_conn_extend_max_stream_offset(qc_->conn, st.id, k);
          ngtcp2_conn_extend_max_offset(qc_->conn, k);
          core_->wake();
        }
        return k;
      }
      if (st.rfin) return base::ErrEOF;
      if (!st.rerr.ok()) return st.rerr;
      if (qc_->dead) return qc_->err;
      if (st.rdl != base::Deadline() && std::chrono::steady_clock::now() >= st.rdl) return base::ErrTimeout;
      if (st.rdl != base::Deadline()) {
        // A wake-up proves nothing by itself; the loop runs through all the checks again and picks
        // up a deadline changed in the meantime.
        st.cv.wait_until(lk, st.rdl);
      } else {
        st.cv.wait(lk);
      }
    }
  }

  // Returns once all n bytes are queued, not when the peer has them. If it fails partway, the
  // pieces queued before the failure stay queued, and the caller isn't told how many there were.
  base::Status Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    std::unique_lock<std::mutex> lk(core_->mu);
    Stream& st = *st_;
    while (n > 0) {
      if (st.localClosed) return base::ErrClosed;
      if (!st.werr.ok()) return st.werr;
      if (qc_->dead) return qc_->err;
      // Counts bytes waiting to be sent as well as bytes in flight, since both may still be needed
      // for sending or retransmission. With 10 KiB of room left, a 100 KiB write queues 10 KiB and
      // then waits for acknowledgements.
      size_t held = static_cast<size_t>(st.written - st.acked);
      if (held < kSendBuf) {
        size_t k = std::min({n, kSendBuf - held, kChunk});
        // Small writes are merged into the last piece only if it is under 32 KiB, the result fits
        // in 64 KiB, and none of it has been sent. The last term computes the stream offset where
        // that piece starts: with sqBase 0 and pieces of 64 KiB and 10 KiB, it starts at 64 KiB,
        // so it may grow while sent is at most 64 KiB. Growing a string can move its bytes, which
        // must not happen to data already given to QUIC.
        if (!st.sq.empty() && st.sq.back().size() + k <= kChunk && st.sq.back().size() < kChunk / 2 &&
            st.sqBase + sqBytes(st) - st.sq.back().size() >= st.sent) {
          st.sq.back().append(p, k);  // still untouched by QUIC: safe to grow
        } else {
          st.sq.emplace_back(p, k);
        }
        st.written += k;
        p += k;
        n -= k;
        core_->wake();
        continue;
      }
      if (st.wdl != base::Deadline() && std::chrono::steady_clock::now() >= st.wdl) return base::ErrTimeout;
      if (st.wdl != base::Deadline()) {
        st.cv.wait_until(lk, st.wdl);
      } else {
        st.cv.wait(lk);
      }
    }
    return base::OkStatus();
  }
  using base::Conn::Write;

  // Sends the end of the stream, stops reading it and wakes every waiter; the stream that Dial
  // opened also closes its connection once what was written has been delivered (or once
  // delivery has made no progress for a few seconds).
  base::Status Close() override {
    std::lock_guard<std::mutex> lk(core_->mu);
    Stream& st = *st_;
    // Makes Close idempotent, which matters because the destructor calls it again after an
    // explicit Close.
    if (st.localClosed) return base::OkStatus();
    st.localClosed = true;
    st.finRequested = true;
    // Unread bytes give their credit back.
    size_t unread = st.rbuf.size() - st.rpos;
    st.rbuf.clear();
    st.rpos = 0;
    if (!qc_->dead && qc_->conn != nullptr) {
      // Asks the peer to stop sending, which is pointless if its end of stream has already arrived
      // or the library has closed the stream.
      if (!st.rfin && !st.libClosed) ngtcp2_conn_shutdown_stream_read(qc_->conn, st.id, 0);
      // Only the connection window gets this credit, as the stream itself will not be read again.
      // Without it, each stream closed with unread data would permanently shrink the window shared
      // by the connection's other streams.
      if (unread > 0) ngtcp2_conn_extend_max_offset(qc_->conn, unread);
      if (owns_ && !qc_->closeRequested) {
        qc_->closeRequested = true;
        qc_->closeCode = 0;
        qc_->closeReason.clear();
        qc_->closeBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      }
      core_->wake();
    }
    st.cv.notify_all();
    return base::OkStatus();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  base::Status SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    st_->rdl = d;
    // Wakes a blocked Read so that it recomputes its wait; otherwise it would sleep on under the
    // old deadline.
    st_->cv.notify_all();
    return base::OkStatus();
  }
  base::Status SetWriteDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(core_->mu);
    st_->wdl = d;
    st_->cv.notify_all();
    return base::OkStatus();
  }

 private:
  static uint64_t sqBytes(const Stream& st) {
    uint64_t s = 0;
    for (auto& c : st.sq) s += c.size();
    return s;
  }
  std::shared_ptr<Core> core_;
  std::shared_ptr<QConn> qc_;
  std::shared_ptr<Stream> st_;
  bool owns_;
  std::string local_, remote_;
};

// Presents the endpoint's non-QUIC traffic as a STUN socket, so queries leave from the same UDP
// port as the QUIC connections. It keeps a plain reference, and its destructor may call
// UnlockReader, so it must be destroyed before the Endpoint.
class StunAdapter : public stun::Socket {
 public:
  explicit StunAdapter(Endpoint& e) : e_(e) {}
  ~StunAdapter() override {
    if (locked_) e_.UnlockReader();
  }
  base::Result<std::pair<size_t, std::string>> ReadFrom(void* buf, size_t n) override {
    if (deadline_ == base::Deadline()) return e_.ReadNonQUIC(base::Context::Background(), buf, n);
    auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline_);
    auto r = e_.ReadNonQUIC(ctx, buf, n);
    cancel();
    // The context exists only to carry the deadline, so its end is reported as a read timeout. A
    // closed endpoint keeps its own error even if the deadline has passed too.
    if (!r.ok() && ctx.Done() && !e_.Closed()) return timeoutReadError();
    return r;
  }
  // A deadline starts a query: the adapter takes the endpoint's reader lock until the deadline is
  // cleared, so a punch never takes a STUN answer.
  base::Status SetReadDeadline(base::Deadline d) override {
    deadline_ = d;
    // The lock is taken once per query: moving a deadline that is already set only changes
    // deadline_. Waiting for the lock counts against the same deadline, so a busy reader can use
    // up the whole query time.
    if (d != base::Deadline() && !locked_) {
      auto [ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), d);
      locked_ = e_.LockReader(ctx);
      cancel();
      if (!locked_) return e_.Closed() ? ErrEndpointClosed : timeoutReadError();
    } else if (d == base::Deadline() && locked_) {
      e_.UnlockReader();
      locked_ = false;
    }
    return base::OkStatus();
  }
  base::Result<size_t> WriteTo(std::string_view data, const std::string& addr) override {
    return e_.WriteTo(data, addr);
  }

 private:
  Endpoint& e_;
  base::Deadline deadline_{};
  bool locked_ = false;
};

}  // namespace

base::Status timeoutReadError() { return base::Wrap(base::ErrTimeout, "read"); }

base::Result<std::unique_ptr<Endpoint>> Endpoint::Listen(int port, const Limits& limits) {
  auto core = std::make_shared<Core>();
  RETURN_IF_ERROR(core->open(port, limits));
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Endpoint::~Endpoint() { Close(); }

void Endpoint::SetAdmit(AdmitFunc admit) {
  // Serve copies the function under this lock for each connection it takes, so a change applies to
  // connections taken afterwards. An empty function admits everyone.
  std::lock_guard<std::mutex> lk(core_->mu);
  core_->admit = std::move(admit);
}

int Endpoint::Port() const { return core_->port; }

bool Endpoint::Closed() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->closed;
}

base::Status Endpoint::Close() {
  core_->close();
  return base::OkStatus();
}

Counters Endpoint::Dropped() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  return core_->counters;
}

int Endpoint::Connections() const {
  std::lock_guard<std::mutex> lk(core_->mu);
  int n = 0;
  // Dead connections can still be in the list, so they are skipped rather than counted.
  for (auto& c : core_->conns) n += c->dead ? 0 : 1;
  return n;
}

// Sends one datagram from the endpoint's own UDP socket. The address is resolved before the lock
// is taken, so that work doesn't hold up the endpoint.
base::Result<size_t> Endpoint::WriteTo(std::string_view data, const std::string& addr) {
  auto to = stun::ResolveUDP4(addr);
  if (!to.ok()) return to.status();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(to->Port));
  inet_pton(AF_INET, to->IP.c_str(), &sa.sin_addr);
  std::lock_guard<std::mutex> lk(core_->mu);
  if (core_->closed) return ErrEndpointClosed;
  ssize_t w = ::sendto(core_->fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (w < 0) return base::Errorf("write udp {}: {}", addr, std::strerror(errno));
  return static_cast<size_t>(w);
}

// Takes one datagram from the queue, waiting for one if needed. It doesn't check the reader lock
// itself: exclusive reading works only if the competing readers call LockReader first.
base::Result<std::pair<size_t, std::string>> Endpoint::ReadNonQUIC(const base::Context& ctx, void* buf, size_t n) {
  std::unique_lock<std::mutex> lk(core_->mu);
  Core& c = *core_;
  waitFor(lk, c.nqCv, &ctx, base::Deadline(), [&] { return c.closed || !c.nonQUIC.empty(); });
  // Queued datagrams are still delivered after the endpoint has closed or ctx has ended; the
  // errors below apply only to an empty queue.
  if (!c.nonQUIC.empty()) {
    auto [data, from] = std::move(c.nonQUIC.front());
    c.nonQUIC.pop_front();
    // A datagram longer than the buffer is cut and the rest is dropped: with n = 1000, a 1500-byte
    // datagram returns 1000 bytes.
    size_t k = std::min(n, data.size());
    std::memcpy(buf, data.data(), k);
    return std::make_pair(k, from);
  }
  if (c.closed) return ErrEndpointClosed;
  return ctx.Err();
}

bool Endpoint::LockReader(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(core_->mu);
  Core& c = *core_;
  if (!waitFor(lk, c.readerCv, &ctx, base::Deadline(), [&] { return c.closed || !c.readerBusy; })) return false;
  // The wait also ends successfully on close, so this check keeps a closed endpoint from granting
  // the lock.
  if (c.closed) return false;
  c.readerBusy = true;
  return true;
}

void Endpoint::UnlockReader() {
  std::lock_guard<std::mutex> lk(core_->mu);
  // No owner is recorded, so only a caller whose LockReader returned true may call this; otherwise
  // it would end someone else's turn.
  core_->readerBusy = false;
  core_->readerCv.notify_all();
}

std::unique_ptr<stun::Socket> Endpoint::StunSocket() { return std::make_unique<StunAdapter>(*this); }

// Opens a client connection and its first bidirectional stream, and returns that stream as the
// connection. No time limit is set here, so ctx alone bounds the handshake and the wait for a
// stream.
base::Result<std::unique_ptr<base::Conn>> Endpoint::Dial(const base::Context& ctx, const std::string& addr) {
  auto to = stun::ResolveUDP4(addr);
  if (!to.ok()) return to.status();
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(to->Port));
  inet_pton(AF_INET, to->IP.c_str(), &remote.sin_addr);

  // Wakes the waits below as soon as ctx ends (a dial that lost a race is cancelled) rather than at
  // their next look at ctx. Registered before the lock: it runs at once if ctx has already ended.
  auto wake = ctx.OnDone([core = core_] {
    std::lock_guard<std::mutex> g(core->mu);
    for (auto& x : core->conns) x->cv.notify_all();
  });

  // Stays held to the end except inside the waits, so the connection can't be seen half set up.
  // Being declared after the OnDone registration, it is released before that registration is
  // destroyed.
  std::unique_lock<std::mutex> lk(core_->mu);
  Core& c = *core_;
  if (c.closed) return ErrEndpointClosed;
  int live = 0;
  for (auto& x : c.conns) live += x->dead ? 0 : 1;
  if (live >= c.limits.MaxConns) return base::Error("quic: too many connections");
  std::shared_ptr<QConn> qc = c.newConn(false);
  qc->remote = remote;
  qc->remoteText = AddrText(remote);
  ngtcp2_cid dcid, scid;
  // QUIC version 1 allows IDs of up to 20 bytes and requires the client's first destination ID to
  // have at least 8.
  dcid.datalen = scid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  SettingsFor(settings, params, c.limits);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local);
  path.local.addrlen = sizeof c.local;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  ngtcp2_callbacks cb = Callbacks(false);
  int r = ngtcp2_conn_client_new(&qc->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                 nullptr, qc.get());
  base::Status st = r == 0 ? c.initTLS(*qc) : base::Errorf("quic: {}", ngtcp2_strerror(r));
  if (!st.ok()) {
    c.kill(*qc, st);
    return st;
  }
  // The peer addresses its packets to this ID, so it must be registered before any reply can be
  // matched to the connection.
  c.registerCid(*qc, std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  ngtcp2_conn_set_keep_alive_timeout(qc->conn, 30 * NGTCP2_SECONDS);
  c.wake();

  waitFor(lk, qc->cv, &ctx, base::Deadline(), [&] { return qc->handshakeDone || qc->dead || c.closed; });
  // The outcome is read from the connection's state rather than from waitFor, because the wait
  // also ends when the connection dies or the endpoint closes.
  if (!qc->handshakeDone || qc->dead) {
    base::Status why = qc->dead ? qc->err : (c.closed ? ErrEndpointClosed : ctx.Err());
    if (!qc->dead) c.kill(*qc, why);
    c.wake();
    return base::Wrap(why, fmt::format("quic dial {}", addr));
  }
  int64_t sid = -1;
  base::Status streamErr;
  // This predicate has a side effect: it tries to open the stream each time it runs, and success
  // ends the wait, so only one is opened. A blocked stream ID means the peer hasn't yet allowed
  // another stream, so it is retried on the next wake-up or poll; other errors end the wait.
  waitFor(lk, qc->cv, &ctx, base::Deadline(), [&] {
    if (qc->dead || c.closed) return true;
    int rv = ngtcp2_conn_open_bidi_stream(qc->conn, &sid, nullptr);
    if (rv == 0) return true;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      streamErr = base::Errorf("quic: {}", ngtcp2_strerror(rv));
      return true;
    }
    return false;
  });
  // Stream IDs start at 0, so -1 reliably means that none was opened.
  if (sid < 0) {
    if (streamErr.ok()) streamErr = qc->dead ? qc->err : (c.closed ? ErrEndpointClosed : ctx.Err());
    if (!qc->dead) {
      qc->closeRequested = true;
      qc->closeCode = 0;
      qc->closeReason = "no stream";
      // Nothing was written, so there is no delivery to wait for and the close is due at once.
      qc->closeBy = std::chrono::steady_clock::now();
      c.wake();
    }
    return base::Wrap(streamErr, fmt::format("quic dial {}", addr));
  }
  auto stream = std::make_shared<Stream>();
  stream->id = sid;
  // Added under the same hold of the lock that opened the stream, so the stream is known before
  // any of its data can be processed.
  qc->streams[sid] = stream;
  return std::unique_ptr<base::Conn>(new StreamConn(core_, qc, stream, true));
}

// Hands each incoming stream to handle on its own detached thread, with one more thread per
// connection accepting streams. It blocks until ctx ends or the endpoint closes. The threads keep
// the core alive through their own references, and handle can run in several of them at once, even
// after Serve has returned.
base::Status Endpoint::Serve(const base::Context& ctx, std::function<void(std::unique_ptr<base::Conn>)> handle) {
  std::shared_ptr<Core> core = core_;
  for (;;) {
    std::shared_ptr<QConn> qc;
    AdmitFunc admit;
    {
      std::unique_lock<std::mutex> lk(core->mu);
      waitFor(lk, core->serveCv, &ctx, base::Deadline(), [&] { return core->closed || !core->serveQ.empty(); });
      if (core->closed) return base::Error("server closed");
      if (core->serveQ.empty()) return ctx.Err();
      qc = core->serveQ.front();
      core->serveQ.pop_front();
      // A connection that died while queued is dropped before admission, so no admission is taken
      // for it.
      if (qc->dead) continue;
      admit = core->admit;
    }
    std::function<void()> release;
    if (admit) {
      // Called without the lock, so a slow admit function doesn't stall the endpoint and may call
      // back into it. The connection can die meanwhile, which is why dead is checked again below.
      Admission a = admit(qc->remoteText);
      if (!a.Admitted) {
        std::lock_guard<std::mutex> lk(core->mu);
        if (!qc->dead) {
          qc->closeRequested = true;
          qc->closeCode = 1;
          qc->closeReason = "refused";
          qc->closeBy = std::chrono::steady_clock::now();
          core->wake();
        }
        continue;
      }
      release = std::move(a.Release);
    }
    std::thread([core, qc, ctx, handle, release = std::move(release)] {
      for (;;) {
        std::shared_ptr<Stream> st;
        {
          std::unique_lock<std::mutex> lk(core->mu);
          waitFor(lk, qc->cv, &ctx, base::Deadline(),
                  [&] { return qc->dead || core->closed || !qc->acceptQ.empty(); });
          // Streams already queued are handed out even if the connection has died; the loop ends
          // only when the queue is empty.
          if (qc->acceptQ.empty()) break;
          st = qc->acceptQ.front();
          qc->acceptQ.pop_front();
        }
        std::thread([core, qc, st, handle] {
          handle(std::unique_ptr<base::Conn>(new StreamConn(core, qc, st, false)));
        }).detach();
      }
      // Gives the admission back once per admitted connection, when no more streams will be
      // accepted. It doesn't wait for handlers that are still running.
      if (release) release();
    }).detach();
  }
}

}  // namespace vexil::qtransport
