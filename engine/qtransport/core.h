// The endpoint's inner state, shared by the endpoint, its I/O thread and its stream connections.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qtransport/qtransport.h"

namespace vexil::qtransport {

struct QConn;

// A stream can outlive its entry in QConn::streams: streamClose drops the entry, while a
// shared_ptr held elsewhere keeps the buffers and error states readable.
struct Stream {
  int64_t id = -1;
  // Receiving.
  std::string rbuf;
  // Bytes of rbuf before this index have been read; recvStreamData cuts them off once they make up
  // half the buffer.
  size_t rpos = 0;
  bool rfin = false;
  base::Status rerr;  // the peer reset its side
  // Sending: chunks from stream offset sqBase; sent = handed to QUIC; acked = delivered.
  std::deque<std::string> sq;
  // Stream offsets that keep sqBase <= acked <= sent <= written. With 100, 120, 170 and 230, 60
  // bytes still wait to be handed over and 110 are not yet acknowledged.
  uint64_t sqBase = 0, sent = 0, acked = 0, written = 0;
  bool finRequested = false, finSent = false;
  base::Status werr;  // the peer stopped reading, or the stream ended
  // Once this is set, recvStreamData throws arriving bytes away and returns their credit.
  bool localClosed = false;
  bool libClosed = false;  // QUIC is done with the stream
  base::Deadline rdl{}, wdl{};
  std::condition_variable cv;
};

struct QConn {
  Core* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // The TLS session keeps a pointer to this member, so a QConn must stay at one address for life.
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  sockaddr_in remote{};
  std::string remoteText;
  // Keys this connection holds in byCid, kept so that kill can take them out.
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> acceptQ;
  bool handshakeDone = false;
  // Set by kill and not cleared again; from then on packets, timers and writes pass the connection
  // by until run() reaps it.
  bool dead = false;
  base::Status err;
  bool closeRequested = false;
  uint64_t closeCode = 0;
  std::string closeReason;
  std::chrono::steady_clock::time_point closeBy{};
  std::condition_variable cv;
  size_t rr = 0;  // round-robin position among sending streams
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core();
  base::Status open(int port, const Limits& limits);
  void close();

  // Everything below runs under mu.
  std::mutex mu;
  bool closed = false;
  Limits limits;
  int fd = -1;
  int efd = -1;
  int port = 0;
  sockaddr_in local{};
  std::thread io;
  std::atomic<bool> wakePending{false};

  gnutls_certificate_credentials_t serverCred = nullptr;
  gnutls_certificate_credentials_t clientCred = nullptr;

  // Several keys can lead to one connection; a server connection starts with two.
  std::unordered_map<std::string, std::shared_ptr<QConn>> byCid;
  // A connection must be in this list before registerCid can find it.
  std::vector<std::shared_ptr<QConn>> conns;
  std::deque<std::shared_ptr<QConn>> serveQ;
  std::condition_variable serveCv;

  std::deque<std::pair<std::string, std::string>> nonQUIC;
  std::condition_variable nqCv;
  bool readerBusy = false;
  std::condition_variable readerCv;

  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};
  };
  std::unordered_map<uint32_t, Bucket> buckets;

  Counters counters;
  std::chrono::steady_clock::time_point lastLog[6]{};
  AdmitFunc admit;

  void wake();
  void run();
  void onDatagram(const uint8_t* data, size_t n, const sockaddr_in& from);
  void writeConn(QConn& qc);
  void kill(QConn& qc, base::Status why);
  void sendClose(QConn& qc, const ngtcp2_connection_close_error& ccerr);
  void fail(QConn& qc, int liberr);
  bool takeHandshakeToken(uint32_t ip);
  void count(int kind);
  void registerCid(QConn& qc, const std::string& cid);
  void unregisterCid(QConn& qc, const ngtcp2_cid* cid);
  std::shared_ptr<QConn> newConn(bool server);
  base::Status initTLS(QConn& qc);
  int halfOpen() const;
  void sendTo(const uint8_t* data, size_t n, const sockaddr_in& to);
};

ngtcp2_tstamp Now();
ngtcp2_callbacks Callbacks(bool server);
void SettingsFor(ngtcp2_settings& s, ngtcp2_transport_params& p, const Limits& l);
std::string AddrText(const sockaddr_in& a);

}  // namespace vexil::qtransport
