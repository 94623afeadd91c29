/*
 * Runs QUIC connections over one non-blocking IPv4 UDP socket, with ngtcp2 for the protocol and
 * GnuTLS for TLS. One I/O thread, started by open, loops in run(): it hands datagrams to
 * onDatagram, serves timers, lets writeConn send, then frees dead connections. The ngtcp2
 * callbacks turn library events into changes of stream and connection state and wake waiters. The
 * core's mutex guards this state; the thread gives it up while it polls, so other threads can
 * queue work and call wake(). A failure ends in kill, which only marks the connection dead and
 * leaves the freeing to run() or close().
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "qtransport/core.h"

namespace vexil::qtransport {

namespace {

// Ids issued here must all have this length, because onDatagram assumes it when it looks up a
// short-header packet.
constexpr size_t kCidLen = 18;
// How far ahead each acknowledgement moves the deadline of a connection that is closing.
constexpr auto kFlushPatience = std::chrono::seconds(3);
// QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, so both are fixed here.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Guards clientALPN, which is shared by the whole process, so no single core's mutex could protect
// it.
std::mutex alpnMu;
std::string clientALPN(kALPN);

std::string currentClientALPN() {
  std::lock_guard<std::mutex> lk(alpnMu);
  return clientALPN;
}

// The values index kKindText, the counter table in count() and Core::lastLog, so the order and
// number must agree in all of them.
enum Kind { kTooLong, kQueueFull, kRejected, kUnknownShort, kRefused, kUnclaimed };
const char* const kKindText[] = {
    "non-QUIC datagram over 1500 bytes", "non-QUIC queue full", "datagram rejected by QUIC",
    "QUIC packet for no connection", "new handshake beyond a limit", "datagram nobody waited for",
};

// Ids are raw bytes that may hold zeros, so the length is passed along instead of being found from
// a terminator.
std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

QConn* qconnOf(void* user) { return static_cast<QConn*>(user); }

std::shared_ptr<Stream> findStream(QConn& qc, int64_t id) {
  auto it = qc.streams.find(id);
  return it == qc.streams.end() ? nullptr : it->second;
}

// ---- ngtcp2 callbacks (called on the I/O thread or a user thread, always under the core's mutex) ----

void randCb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { randombytes_buf(dest, n); }

// Supplies another id for the peer to use. It goes into byCid at once, so that the first packet
// sent to it already finds this connection.
int getNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  QConn& qc = *qconnOf(user);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  qc.core->registerCid(qc, cidKey(cid->data, cid->datalen));
  return 0;
}

int removeCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  QConn& qc = *qconnOf(user);
  qc.core->unregisterCid(qc, cid);
  return 0;
}

int handshakeCompleted(ngtcp2_conn*, void* user) {
  QConn& qc = *qconnOf(user);
  gnutls_datum_t proto{};
  // A missing or different protocol ends the handshake: the library call in progress returns the
  // callback failure, and the connection is failed.
  if (gnutls_alpn_get_selected_protocol(qc.session, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kALPN) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  qc.handshakeDone = true;
  qc.cv.notify_all();
  // A client connection has no place in serveQ; whoever waits for it is woken through qc.cv.
  if (qc.server && !qc.core->closed) {
    // The endpoint owns the connection through its list; Serve picks it up from the queue.
    for (auto& c : qc.core->conns) {
      if (c.get() == &qc) {
        qc.core->serveQ.push_back(c);
        break;
      }
    }
    qc.core->serveCv.notify_all();
  }
  return 0;
}

int streamOpen(ngtcp2_conn*, int64_t id, void* user) {
  QConn& qc = *qconnOf(user);
  // SettingsFor allows the peer no unidirectional streams, so nothing is kept for one.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<Stream>();
  st->id = id;
  // The map finds the stream by id for later callbacks, while acceptQ keeps the order of arrival.
  qc.streams[id] = st;
  qc.acceptQ.push_back(st);
  qc.cv.notify_all();
  return 0;
}

int recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n,
                   void* user, void*) {
  QConn& qc = *qconnOf(user);
  auto st = findStream(qc, id);
  if (!st || st->localClosed) {
    // Nobody reads this stream any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
    return 0;
  }
  // Read bytes are cut off only once they fill half the buffer, which keeps the cost of moving the
  // rest low. With 1,000 bytes held, rpos 499 leaves the buffer alone and rpos 500 removes 500.
  if (st->rpos > 0 && st->rpos >= st->rbuf.size() / 2) {
    st->rbuf.erase(0, st->rpos);
    st->rpos = 0;
  }
  // No credit is returned here for a stream still being read, so this callback does not let the
  // peer send beyond the window it already has.
  st->rbuf.append(reinterpret_cast<const char*>(data), n);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->rfin = true;
  st->cv.notify_all();
  return 0;
}

int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  QConn& qc = *qconnOf(user);
  auto st = findStream(qc, id);
  if (!st) return 0;
  st->acked = std::max(st->acked, offset + len);
  // A connection closing after its data keeps waiting while the data makes progress.
  if (qc.closeRequested && qc.closeBy > std::chrono::steady_clock::now()) {
    qc.closeBy = std::chrono::steady_clock::now() + kFlushPatience;
  }
  // Only whole chunks are released, because the library may resend from their memory until they
  // are acknowledged. With chunks of 100 and 50 bytes from offset 0 and 120 acknowledged, the
  // first goes, sqBase becomes 100, and the second stays since 150 > 120.
  while (!st->sq.empty() && st->sqBase + st->sq.front().size() <= st->acked) {
    st->sqBase += st->sq.front().size();
    st->sq.pop_front();
  }
  st->cv.notify_all();
  return 0;
}

int streamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* user, void*) {
  QConn& qc = *qconnOf(user);
  auto st = findStream(qc, id);
  if (!st) return 0;
  st->libClosed = true;
  // When the end of the stream has arrived, rerr stays ok, so bytes still in rbuf can be read up
  // to that end.
  if (!st->rfin && st->rerr.ok()) st->rerr = base::Errorf("stream {} closed (code {})", id, code);
  if (st->werr.ok()) st->werr = base::Errorf("stream {} closed (code {})", id, code);
  // The local st keeps the stream alive past this erase, for the notify below.
  qc.streams.erase(id);
  st->cv.notify_all();
  return 0;
}

int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  QConn& qc = *qconnOf(user);
  if (auto st = findStream(qc, id)) {
    // The first error is kept, and bytes already in rbuf are left in place.
    if (st->rerr.ok()) st->rerr = base::Errorf("stream {} reset by the peer (code {})", id, code);
    st->cv.notify_all();
  }
  return 0;
}

// The peer now allows more streams, so threads waiting on the connection get a chance to check
// again.
int extendStreams(ngtcp2_conn*, uint64_t, void* user) {
  qconnOf(user)->cv.notify_all();
  return 0;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QConn*>(ref->user_data)->conn; }

}  // namespace

// The two sides differ only in the entries that start a handshake. The cryptographic entries go to
// ngtcp2's own helpers, the others to the functions above.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = getNewCid;
  cb.remove_connection_id = removeCid;
  cb.handshake_completed = handshakeCompleted;
  cb.stream_open = streamOpen;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.extend_max_local_streams_bidi = extendStreams;
  return cb;
}

void SettingsFor(ngtcp2_settings& s, ngtcp2_transport_params& p, const Limits& l) {
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the Now() given to later calls, since the library compares
  // the two.
  s.initial_ts = Now();
  // These caps equal the initial windows set below, so window tuning has no room to grow beyond
  // the limits.
  s.max_window = l.ConnWindow;
  s.max_stream_window = l.StreamWindow;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = l.StreamWindow;
  p.initial_max_stream_data_bidi_remote = l.StreamWindow;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = l.ConnWindow;
  p.initial_max_streams_bidi = static_cast<uint64_t>(l.MaxStreams);
  p.initial_max_streams_uni = 0;
  // The server's keep-alive of 30 seconds is a third of this, so a quiet connection with a living
  // peer does not time out.
  p.max_idle_timeout = 90 * NGTCP2_SECONDS;
}

namespace {

// A self-signed ECDSA P-256 certificate for "vexil", valid from an hour ago for 87,600 hours.
base::Status makeCert(gnutls_certificate_credentials_t* out) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Runs on success as well as failure: once the credentials are filled, the local certificate and
  // key are no longer needed.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto fail = [&](const char* what, int rc) {
    cleanup();
    return base::Errorf("certificate: {}: {}", what, gnutls_strerror(rc));
  };
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail("key", rc);
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail("key", rc);
  if ((rc = gnutls_x509_crt_init(&crt)) < 0) return fail("init", rc);
  gnutls_x509_crt_set_version(crt, 3);
  // A serial from 1 to 2^128-1, encoded as a positive integer.
  unsigned char serial[17] = {0};
  do {
    randombytes_buf(serial + 1, 16);
  } while (std::all_of(serial + 1, serial + 17, [](unsigned char c) { return c == 0; }));
  // Certificate integers are signed, so a set top bit would read as negative. A first random byte
  // of 0x9A is sent as 17 bytes starting 00 9A; with 0x12 the 16 random bytes are enough.
  const bool pad = (serial[1] & 0x80) != 0;
  if ((rc = gnutls_x509_crt_set_serial(crt, pad ? serial : serial + 1, pad ? 17 : 16)) < 0) return fail("serial", rc);
  if ((rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "vexil", 5)) < 0) {
    return fail("subject", rc);
  }
  const time_t now = time(nullptr);
  // Dated back 3,600 seconds, so a checker whose clock runs a little slow does not find the
  // certificate not yet valid.
  gnutls_x509_crt_set_activation_time(crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(crt, now + 87600L * 3600);
  if ((rc = gnutls_x509_crt_set_key(crt, key)) < 0) return fail("key", rc);
  if ((rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) return fail("sign", rc);
  if ((rc = gnutls_certificate_allocate_credentials(out)) < 0) return fail("credentials", rc);
  if ((rc = gnutls_certificate_set_x509_key(*out, &crt, 1, key)) < 0) {
    // Freed and set to null here, so that ~Core does not free it a second time.
    gnutls_certificate_free_credentials(*out);
    *out = nullptr;
    return fail("credentials", rc);
  }
  cleanup();
  return base::OkStatus();
}

}  // namespace

// Nanoseconds on the steady clock, which does not jump when the system time is changed; run()
// compares library expiry times with this same scale.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// Affects client sessions that initTLS sets up afterwards; an empty string brings back kALPN.
void qtest::SetClientALPN(std::string alpn) {
  std::lock_guard<std::mutex> lk(alpnMu);
  clientALPN = alpn.empty() ? std::string(kALPN) : std::move(alpn);
}

// ---- Core ----

Core::~Core() {
  close();
  if (serverCred) gnutls_certificate_free_credentials(serverCred);
  if (clientCred) gnutls_certificate_free_credentials(clientCred);
}

// Starts the thread last, because run() uses the socket, the eventfd and the server credentials.
// Port 0 lets the kernel choose one, and getsockname then reads the real number back into port.
base::Status Core::open(int p, const Limits& l) {
  limits = l;
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("listen udp: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, as closing the socket may overwrite errno.
    int e = errno;
    ::close(fd);
    fd = -1;
    return base::Errorf("listen udp :{}: bind: {}", p, std::strerror(e));
  }
  // 8 << 20 is 8,388,608 bytes. The kernel may grant less, and open goes on either way.
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  port = ntohs(local.sin_port);
  if (base::Status st = makeCert(&serverCred); !st.ok()) {
    ::close(fd);
    // Reset so that close(), which ~Core also runs, does not close the same number again.
    fd = -1;
    return st;
  }
  gnutls_certificate_allocate_credentials(&clientCred);
  efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    ::close(fd);
    fd = -1;
    return base::Errorf("eventfd: {}", std::strerror(errno));
  }
  io = std::thread([this] { run(); });
  return base::OkStatus();
}

// Works in two steps. Under mu it says goodbye on each living connection and kills it; then it
// releases mu, because run() must take it to see closed, and joins the thread before the library
// state is freed. Repeating the call is harmless for the handles, since they are reset to null or
// -1.
void Core::close() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!closed) {
      closed = true;
      for (auto& c : std::vector<std::shared_ptr<QConn>>(conns)) {
        if (c->dead) continue;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        // Must come before kill, because sendClose does nothing for a dead connection.
        sendClose(*c, ccerr);
        kill(*c, base::Error("endpoint closed"));
      }
      serveQ.clear();
      serveCv.notify_all();
      nqCv.notify_all();
      readerCv.notify_all();
    }
  }
  wake();
  if (io.joinable() && io.get_id() != std::this_thread::get_id()) io.join();
  std::lock_guard<std::mutex> lk(mu);
  // The I/O thread has ended: nothing can touch the connections any more.
  for (auto& c : conns) {
    if (c->conn) ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    if (c->session) gnutls_deinit(c->session);
    c->session = nullptr;
  }
  conns.clear();
  byCid.clear();
  if (fd >= 0) ::close(fd);
  if (efd >= 0) ::close(efd);
  fd = efd = -1;
}

void Core::wake() {
  if (efd < 0) return;
  // Only the first caller since run() last cleared the flag writes to the eventfd; the others rely
  // on that pending wake-up.
  if (wakePending.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

// The first drop of a kind is logged at once, as its lastLog is still the zero time. After that
// there is at most one line a minute per kind, while the counter rises on each call.
void Core::count(int kind) {
  uint64_t* c[] = {&counters.NonQUICTooLong, &counters.NonQUICQueueFull, &counters.Rejected,
                   &counters.UnknownShort,   &counters.Refused,          &counters.Unclaimed};
  ++*c[kind];
  auto now = std::chrono::steady_clock::now();
  if (lastLog[kind] == std::chrono::steady_clock::time_point() || now - lastLog[kind] >= std::chrono::minutes(1)) {
    lastLog[kind] = now;
    base::Logf("quic: dropped a {} (seen {} so far)", kKindText[kind], *c[kind]);
  }
}

void Core::registerCid(QConn& qc, const std::string& cid) {
  // byCid needs a shared_ptr, so the owning one is looked up in conns. A connection outside that
  // list gets no entry.
  for (auto& c : conns) {
    if (c.get() == &qc) {
      byCid[cid] = c;
      qc.cids.push_back(cid);
      return;
    }
  }
}

void Core::unregisterCid(QConn& qc, const ngtcp2_cid* cid) {
  std::string k = cidKey(cid->data, cid->datalen);
  auto it = byCid.find(k);
  // The key may by now lead to another connection, whose entry must stay.
  if (it != byCid.end() && it->second.get() == &qc) byCid.erase(it);
  qc.cids.erase(std::remove(qc.cids.begin(), qc.cids.end(), k), qc.cids.end());
}

// Leaves out dead connections not yet reaped, whereas the MaxConns check in onDatagram uses
// conns.size() and so includes them.
int Core::halfOpen() const {
  int n = 0;
  for (auto& c : conns) n += (c->server && !c->handshakeDone && !c->dead) ? 1 : 0;
  return n;
}

bool Core::takeHandshakeToken(uint32_t ip) {
  auto now = std::chrono::steady_clock::now();
  // Past 4,096 addresses, those without an attempt for over 10 seconds are dropped; one that comes
  // back starts with a full burst.
  if (buckets.size() > 4096) {
    for (auto it = buckets.begin(); it != buckets.end();) {
      if (now - it->second.last > std::chrono::seconds(10)) {
        it = buckets.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto [it, fresh] = buckets.try_emplace(ip);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = limits.HandshakeBurst;
  } else {
    double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(limits.HandshakeBurst, b.tokens + secs * limits.HandshakesPerSec);
  }
  // Set on refusal too: the time since the last attempt has just been turned into tokens and must
  // not count twice.
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Waits for room in the socket buffer up to 100 times 10 ms, about one second, and the callers
// here hold mu meanwhile. On any other error the packet is given up, and QUIC's loss recovery has
// to make up for it.
void Core::sendTo(const uint8_t* data, size_t n, const sockaddr_in& to) {
  if (fd < 0) return;
  for (int tries = 0; tries < 100; ++tries) {
    ssize_t w = ::sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (w >= 0 || (errno != EAGAIN && errno != EINTR)) return;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 10);
  }
}

// The connection enters conns before it is set up, so a caller whose setup fails must kill it for
// run() to remove it.
std::shared_ptr<QConn> Core::newConn(bool server) {
  auto qc = std::make_shared<QConn>();
  qc->core = this;
  qc->server = server;
  qc->ref.get_conn = getConn;
  qc->ref.user_data = qc.get();
  conns.push_back(qc);
  return qc;
}

// Needs qc.conn to exist, since the last step ties the session to it. After a failure the session
// stays in qc.session and is freed when the connection is reaped.
base::Status Core::initTLS(QConn& qc) {
  int rc = gnutls_init(&qc.session, qc.server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rc < 0) return base::Errorf("tls: {}", gnutls_strerror(rc));
  rc = qc.server ? ngtcp2_crypto_gnutls_configure_server_session(qc.session)
                 : ngtcp2_crypto_gnutls_configure_client_session(qc.session);
  if (rc != 0) return base::Error("tls: cannot configure the QUIC session");
  if ((rc = gnutls_priority_set_direct(qc.session, kPriority, nullptr)) < 0) {
    return base::Errorf("tls: {}", gnutls_strerror(rc));
  }
  // The ngtcp2 helpers read the session pointer as a conn_ref and call getConn through it to find
  // the connection.
  gnutls_session_set_ptr(qc.session, &qc.ref);
  gnutls_credentials_set(qc.session, GNUTLS_CRD_CERTIFICATE, qc.server ? serverCred : clientCred);
  std::string alpn = qc.server ? std::string(kALPN) : currentClientALPN();
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
  // The mandatory flag makes the handshake fail when the two sides share no protocol.
  gnutls_alpn_set_protocols(qc.session, &proto, 1, GNUTLS_ALPN_MANDATORY);
  ngtcp2_conn_set_tls_native_handle(qc.conn, qc.session);
  return base::OkStatus();
}

// Records the reason, takes the ids out of byCid so that no more packets arrive, and wakes the
// waiters. It does not free the library state, so callers can still finish their work with the
// object. Later calls change nothing, and the first reason stands.
void Core::kill(QConn& qc, base::Status why) {
  if (qc.dead) return;
  qc.dead = true;
  qc.err = std::move(why);
  for (const std::string& k : qc.cids) {
    auto it = byCid.find(k);
    if (it != byCid.end() && it->second.get() == &qc) byCid.erase(it);
  }
  qc.cids.clear();
  for (auto& [id, st] : qc.streams) {
    // Earlier errors are kept, and a reader whose peer had already finished still reaches the
    // normal end.
    if (st->rerr.ok() && !st->rfin) st->rerr = qc.err;
    if (st->werr.ok()) st->werr = qc.err;
    st->cv.notify_all();
  }
  for (auto& st : qc.acceptQ) st->cv.notify_all();
  qc.cv.notify_all();
  serveCv.notify_all();
}

void Core::sendClose(QConn& qc, const ngtcp2_connection_close_error& ccerr) {
  if (qc.dead || qc.conn == nullptr) return;
  // In these periods a close has already been sent or received, so another is not started.
  if (ngtcp2_conn_is_in_closing_period(qc.conn) || ngtcp2_conn_is_in_draining_period(qc.conn)) return;
  uint8_t out[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(qc.conn, &ps.path, &pi, out, sizeof out, &ccerr, Now());
  if (n > 0) sendTo(out, static_cast<size_t>(n), qc.remote);
}

// A library error on a connection: answer with a connection close where the protocol wants one,
// then drop the connection.
void Core::fail(QConn& qc, int rv) {
  // The connection is already closing, so nothing is sent; the stored close details only supply
  // the error text.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(qc.conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      kill(qc, base::Errorf("application error 0x{:x} (remote): {}", cc.error_code, reason));
    } else {
      kill(qc, base::Errorf("connection closed by the peer: transport error 0x{:x}{}", cc.error_code,
                            reason.empty() ? "" : ": " + reason));
    }
    return;
  }
  // Both cases end the connection silently, without a packet to the peer.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE) {
    kill(qc, rv == NGTCP2_ERR_IDLE_CLOSE ? base::Error("timeout: no recent network activity")
                                         : base::Error("connection dropped"));
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS failure has its own alert code, which tells the peer more than a general library error
  // would.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(qc.conn), nullptr,
                                                                0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  sendClose(qc, ccerr);
  kill(qc, base::Errorf("quic: {}", ngtcp2_strerror(rv)));
}

// Sorts one datagram in a fixed order: known connection, non-QUIC traffic, unusable packet, then a
// possible new handshake. The lookup comes first, so a packet carrying a known id reaches its
// connection before its first bits are judged.
void Core::onDatagram(const uint8_t* data, size_t n, const sockaddr_in& from) {
  if (n == 0) return;
  ngtcp2_version_cid vc{};
  // A short header does not state the length of its id, so kCidLen supplies it; a long header
  // gives its own.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen);
  if (rv == 0) {
    auto it = byCid.find(cidKey(vc.dcid, vc.dcidlen));
    if (it != byCid.end() && !it->second->dead) {
      std::shared_ptr<QConn> qc = it->second;
      ngtcp2_path path{};
      path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
      path.local.addrlen = sizeof local;
      // The library's path takes pointers to non-const addresses, so the const sender address is
      // copied.
      sockaddr_in remote = from;
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
      path.remote.addrlen = sizeof remote;
      ngtcp2_pkt_info pi{};
      int r = ngtcp2_conn_read_pkt(qc->conn, &path, &pi, data, n, Now());
      if (r != 0) {
        // A discarded packet does no harm to the connection, so it is counted without a log line
        // or a close.
        if (r == NGTCP2_ERR_DISCARD_PKT) {
          ++counters.Rejected;
        } else {
          fail(*qc, r);
        }
      } else {
        qc->remote = from;
      }
      return;
    }
  }
  // QUIC packets set at least one of the top two bits here, so a first byte from 0x00 to 0x3F is
  // taken as other traffic. This comes before the rv test because a short message, say 5 bytes
  // starting with 0x01, fails to decode as QUIC and must still be queued.
  if ((data[0] & 0xC0) == 0) {
    if (n > limits.NonQUICMax) {
      count(kTooLong);
    } else if (nonQUIC.size() >= limits.NonQUICQueue) {
      count(kQueueFull);
    } else {
      nonQUIC.emplace_back(std::string(reinterpret_cast<const char*>(data), n), AddrText(from));
      nqCv.notify_all();
    }
    return;
  }
  if (rv != 0) {
    count(kRejected);
    return;
  }
  if ((data[0] & 0x80) == 0) {
    count(kUnknownShort);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, n) != 0) {
    count(kRejected);
    return;
  }
  // The conditions run left to right, so a handshake token is spent only when the other limits
  // would admit the connection.
  if (closed || static_cast<int>(conns.size()) >= limits.MaxConns || halfOpen() >= limits.MaxHalfOpen ||
      !takeHandshakeToken(ntohl(from.sin_addr.s_addr))) {
    count(kRefused);
    return;
  }
  std::shared_ptr<QConn> qc = newConn(true);
  qc->remote = from;
  qc->remoteText = AddrText(from);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  SettingsFor(settings, params, limits);
  // The client checks that the server repeats the id it first chose, and ends the handshake
  // otherwise.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = sizeof local;
  sockaddr_in remote = from;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
  path.remote.addrlen = sizeof remote;
  ngtcp2_callbacks cb = Callbacks(true);
  int r = ngtcp2_conn_server_new(&qc->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                 qc.get());
  base::Status st = r == 0 ? initTLS(*qc) : base::Errorf("quic: {}", ngtcp2_strerror(r));
  if (st.ok()) {
    registerCid(*qc, cidKey(scid.data, scid.datalen));
    // The client keeps using the id it made up until it learns the server's, so both must lead to
    // this connection.
    registerCid(*qc, cidKey(hd.dcid.data, hd.dcid.datalen));
    ngtcp2_conn_set_keep_alive_timeout(qc->conn, 30 * NGTCP2_SECONDS);
    ngtcp2_pkt_info pi{};
    // Feeds in the packet that opened the connection; the reply goes out when run() reaches
    // writeConn later in the same round.
    r = ngtcp2_conn_read_pkt(qc->conn, &path, &pi, data, n, Now());
    if (r == NGTCP2_ERR_CRYPTO) {
      // A handshake that TLS refuses (no common application protocol) is told so.
      fail(*qc, r);
      return;
    }
    if (r != 0) st = base::Errorf("quic: {}", ngtcp2_strerror(r));
  }
  if (!st.ok()) {
    // A handshake that cannot start leaves no state behind.
    kill(*qc, st);
    count(kRejected);
  }
}

// Builds one packet per pass, each with data from at most one stream, until the library has
// nothing more to send or the cap is reached. Streams take turns, and when none is ready a pass
// still sends acknowledgements and other control frames.
void Core::writeConn(QConn& qc) {
  if (qc.dead || qc.conn == nullptr) return;
  uint8_t out[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = Now();
  // 1,200 bytes is the datagram size that QUIC requires a path to carry.
  size_t payload = std::max<size_t>(1200, ngtcp2_conn_get_max_tx_udp_payload_size(qc.conn));
  size_t quantum = ngtcp2_conn_get_send_quantum(qc.conn);
  // A quantum of 14,720 bytes with a payload of 1,472 allows 10 packets. A quantum below one
  // payload divides to 0 and is raised to 1, so each call can make some progress.
  size_t maxPkts = std::clamp<size_t>(quantum / payload, 1, 64);
  // Streams the library refused in this call; without this set the loop would pick the same one
  // again and never end.
  std::set<int64_t> blocked;
  std::vector<std::shared_ptr<Stream>> ready;
  for (auto& [id, st] : qc.streams) {
    if (st->werr.ok() && (st->sent < st->written || (st->finRequested && !st->finSent))) ready.push_back(st);
  }
  size_t pkts = 0;
  while (pkts < maxPkts) {
    std::shared_ptr<Stream> st;
    // With three ready streams and rr at 1, the order is 1, 2, 0. If 2 is chosen, rr becomes 0, so
    // the next search starts after it. An empty list skips the loop, and with it the division by
    // zero.
    for (size_t i = 0; i < ready.size(); ++i) {
      auto& c = ready[(qc.rr + i) % ready.size()];
      if (blocked.count(c->id) == 0 && (c->sent < c->written || (c->finRequested && !c->finSent))) {
        st = c;
        qc.rr = (qc.rr + i + 1) % ready.size();
        break;
      }
    }
    ngtcp2_vec vec{};
    uint32_t flags = 0;
    int64_t sid = -1;
    if (st) {
      sid = st->id;
      // Finds the unsent part of the queue. With sqBase 100, chunks of 50 and 80 bytes and sent at
      // 170, the second chunk starts at 150, so the data begins 20 bytes into it and is 60 long.
      uint64_t off = st->sqBase;
      for (auto& chunk : st->sq) {
        if (st->sent < off + chunk.size()) {
          size_t at = static_cast<size_t>(st->sent - off);
          vec.base = reinterpret_cast<uint8_t*>(chunk.data()) + at;
          vec.len = chunk.size() - at;
          break;
        }
        off += chunk.size();
      }
      // The end may be marked only when this piece reaches the last written byte. With nothing
      // left to send, vec is empty and the packet carries the end alone.
      if (st->finRequested && st->sent + vec.len == st->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc.conn, &ps.path, &pi, out, std::min(sizeof out, payload), &ndatalen,
                                               flags, sid, st ? &vec : nullptr, st ? 1 : 0, ts);
    if (n < 0) {
      // These errors concern one stream only, so it sits out and the others go on; other errors
      // end the connection.
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        blocked.insert(st->id);
        if (n == NGTCP2_ERR_STREAM_SHUT_WR && st->werr.ok()) {
          st->werr = base::Errorf("stream {} no longer read by the peer", st->id);
          st->cv.notify_all();
        }
        continue;
      }
      fail(qc, static_cast<int>(n));
      return;
    }
    if (st && ndatalen >= 0) {
      st->sent += static_cast<uint64_t>(ndatalen);
      // The library may take less than was offered, so the end counts as sent only when the last
      // byte went too.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->finSent = true;
    }
    if (n == 0) break;
    sendTo(out, static_cast<size_t>(n), qc.remote);
    ++pkts;
  }
  // No pacing: a paced packet would wait for the connection's next timer, which here comes tens
  // of milliseconds later; the per-round packet cap above keeps bursts bounded instead.
}

// Each round has two locked parts with the poll between them: the first works out how long to
// sleep, the second reads, serves timers, sends and reaps. Holding mu during the poll would keep
// other threads out for up to a second.
void Core::run() {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    std::chrono::nanoseconds wait = std::chrono::seconds(1);
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closed) return;
      const ngtcp2_tstamp now = Now();
      for (auto& c : conns) {
        if (c->dead) continue;
        ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c->conn);
        if (exp != UINT64_MAX) {
          // Both times are unsigned, so an expiry already past must become 0 instead of wrapping
          // to a huge wait.
          wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(exp > now ? exp - now : 0));
        }
        // A closing connection is checked at least every 5 ms for delivered data or a passed
        // deadline.
        if (c->closeRequested) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(5));
        for (auto& [id, st] : c->streams) {
          // Unsent data may have been held back by the packet cap, so it is tried again within a
          // millisecond.
          if (st->werr.ok() && st->sent < st->written) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1));
        }
      }
    }
    pollfd pfd[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    // Splits nanoseconds into the two fields: 5 ms gives 0 seconds and 5,000,000 nanoseconds.
    timespec tsp{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    int rc = ::ppoll(pfd, 2, &tsp, nullptr);
    if (rc < 0 && errno != EINTR) return;
    if (pfd[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(efd, &v, sizeof v);
    }
    // Cleared after the read and before taking mu. A wake() that falls between the two writes
    // nothing, but work queued before it is still seen in the locked part below.
    wakePending = false;
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    // Capped so that a flood of datagrams cannot keep timers and sending waiting; what is left
    // makes the next poll return at once.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0) break;
      if (from.sin_family != AF_INET) continue;
      onDatagram(buf.data(), static_cast<size_t>(got), from);
    }
    const ngtcp2_tstamp now = Now();
    const auto steadyNow = std::chrono::steady_clock::now();
    for (auto& c : std::vector<std::shared_ptr<QConn>>(conns)) {
      if (c->dead) continue;
      if (ngtcp2_conn_get_expiry(c->conn) <= now) {
        int r = ngtcp2_conn_handle_expiry(c->conn, now);
        if (r != 0) {
          fail(*c, r);
          continue;
        }
      }
      if (c->closeRequested) {
        // Flushed means that written bytes are acknowledged and a requested end has been handed
        // over. Streams with a write error are left out, as their data can no longer be delivered.
        bool flushed = true;
        for (auto& [id, st] : c->streams) {
          if (st->werr.ok() && (st->acked < st->written || (st->finRequested && !st->finSent))) flushed = false;
        }
        if (flushed || steadyNow >= c->closeBy) {
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          ngtcp2_connection_close_error_set_application_error(
              &ccerr, c->closeCode, reinterpret_cast<const uint8_t*>(c->closeReason.data()), c->closeReason.size());
          sendClose(*c, ccerr);
          kill(*c, base::Errorf("application error 0x{:x} (local): {}", c->closeCode, c->closeReason));
          continue;
        }
      }
      writeConn(*c);
    }
    // Reap dead connections: the library state goes at once; the object lives on in the hands
    // of streams that still point at it.
    for (auto it = conns.begin(); it != conns.end();) {
      QConn& c = **it;
      if (!c.dead) {
        ++it;
        continue;
      }
      for (auto& st : c.acceptQ) st->cv.notify_all();
      if (c.conn) ngtcp2_conn_del(c.conn);
      // Set to null because others may still hold the object; writeConn and sendClose test for it.
      c.conn = nullptr;
      if (c.session) gnutls_deinit(c.session);
      c.session = nullptr;
      // Must come before the erase below, which ends the life of the iterator used here.
      serveQ.erase(std::remove(serveQ.begin(), serveQ.end(), *it), serveQ.end());
      it = conns.erase(it);
    }
  }
}

}  // namespace vexil::qtransport
