/*
 * Opens an authenticated client connection, sends a short hello, then runs one request at a time
 * over it as bencode dictionaries told apart by "t". The two channel calls build a request, pass
 * it to Do, and turn a non-empty "err" in the reply into a refusal. Do matches replies by kind
 * alone, so requests must not overlap on one session.
 */
#include "sync/session.h"

#include <fmt/format.h>

#include "wire/wire.h"

namespace vexil::sync {

namespace {

// The detail takes its copy before msg is moved into the status, so both carry the same text.
base::Status Refusal(std::string msg) {
  auto d = std::make_shared<ChanRefused>();
  d->Msg = msg;
  return base::Status::WithDetail(std::move(msg), std::move(d));
}

}  // namespace

base::Result<SecureSession> OpenSecureSession(const std::string& host, int port, const std::string& library,
                                              const Identity& id, const SecCfg* sec, Duration timeout) {
  return openSecure(host, port, TopicInfohash(library), id, sec, timeout);
}

base::Result<SecureSession> openSecure(const std::string& host, int port, const std::string& infohash,
                                       const Identity& id, const SecCfg* sec, Duration timeout) {
  if (sec == nullptr) {
    return base::Error("the secure wire needs this node's keys (VEXIL_WIRE_TLS=0, or a library with none)");
  }
  SecureSession s;
  OpenOptions oo;
  oo.DialLimit = std::chrono::seconds(15);
  if (auto fail = OpenClient(s.d_, host, port, infohash, timeout, sec, oo)) {
    switch (fail->Stage) {
      case OpenStage::kSecure: return base::Wrap(fail->Err, "secure");
      case OpenStage::kHandshake: return base::Wrap(fail->Err, "handshake");
      case OpenStage::kExtRead: return base::Wrap(fail->Err, "awaiting ext-handshake");
      default: return fail->Err;
    }
  }
  // A failed hello closes the connection here, because the caller receives only the status and no
  // session to close.
  if (auto st = s.d_.Send(ShortHello(id)); !st.ok()) {
    s.d_.Close();
    return st;
  }
  s.used_ = std::chrono::steady_clock::now();
  return s;
}

base::Result<bencode::Dict> SecureSession::Do(const bencode::Dict& req, const std::string& want,
                                              Duration timeout) {
  if (!d_.conn) return base::ErrClosed;
  // Set once, before the send, and not renewed in the loop: skipped messages use up the same time.
  // With a timeout of 10 seconds, one skipped after 8 leaves 2 for the reply.
  d_.conn->SetDeadline(base::DeadlineIn(timeout));
  RETURN_IF_ERROR(d_.Send(req));
  for (;;) {
    auto m = d_.wc->ReadExt();
    if (!m.ok()) return m.status();
    if (m->ID == 0) continue;
    const std::string* t = bencode::GetString(m->Dict, "t");
    if (t == nullptr) continue;
    if (*t == want) {
      used_ = std::chrono::steady_clock::now();
      return std::move(m->Dict);
    }
    if (*t == "error") return base::Errorf("peer refused: {}", DictText(m->Dict, "error"));
  }
}

base::Result<std::string> SecureSession::ChanPut(const std::string& channel, const std::string& msgs,
                                                 Duration timeout) {
  bencode::Dict req;
  req["t"] = "chan-put";
  req["channel"] = channel;
  req["msgs"] = msgs;
  ASSIGN_OR_RETURN(bencode::Dict r, Do(req, "chan-put-result", timeout));
  // An "err" inside the wanted reply is a completed exchange, so used_ has already moved on; a
  // message of kind "error" fails inside Do instead.
  if (std::string err = DictText(r, "err"); !err.empty()) return Refusal(std::move(err));
  return DictText(r, "acked");
}

base::Result<std::string> SecureSession::ChanWait(const std::string& channel, int64_t after, Duration wait) {
  bencode::Dict req;
  req["t"] = "chan-wait";
  req["channel"] = channel;
  req["after"] = after;
  req["wait"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  // The local limit outlasts the wait asked of the peer, so an answer sent at the very end still
  // arrives: a wait of 60 seconds gives 90 here.
  ASSIGN_OR_RETURN(bencode::Dict r, Do(req, "chan-wait-result", wait + std::chrono::seconds(30)));
  if (std::string err = DictText(r, "err"); !err.empty()) return Refusal(std::move(err));
  return DictText(r, "msgs");
}

Duration SecureSession::Idle() const { return std::chrono::steady_clock::now() - used_; }

// A second call returns at once, since conn is null after the first. A failed goodbye does not
// stop the closing.
void SecureSession::Close() {
  if (!d_.conn) return;
  d_.conn->SetDeadline(base::DeadlineIn(std::chrono::seconds(2)));
  bencode::Dict bye;
  bye["t"] = "bye";
  (void)d_.Send(bye);
  d_.Close();
  d_.wc.reset();
  d_.conn.reset();
}

}  // namespace vexil::sync
