/*
 * Runs the leaf end of a reverse channel: keepReverse repeats serveReverseOnce, with growing
 * waits, until its context ends. One pass dials, secures, handshakes, sends the hello and the open
 * message, then reads requests on the calling thread while up to kReverseHandlers detached threads
 * answer them and one more sends keepalives. Once those threads exist, writes go through wmu, and
 * closing the raw socket is what ends a blocked read. The threads use locals of serveReverseOnce,
 * so it waits for them before it returns.
 */
#include "sync/revleaf.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/net.h"
#include "sync/client.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

// Missing text comes back empty, so a message without "t" matches none of the names tested in the
// read loop and goes to the handler as a request.
std::string textOf(const bencode::Dict& d, std::string_view key) {
  const std::string* s = bencode::GetString(d, key);
  return s ? *s : std::string();
}

// Counts the handlers running on one channel.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
  void Take() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return busy < kReverseHandlers; });
    ++busy;
  }
  void Give() {
    std::lock_guard<std::mutex> lk(mu);
    --busy;
    // Notifies while still holding mu: the thread in WaitIdle cannot return and destroy this
    // object until the lock is released, when cv is no longer in use.
    cv.notify_all();
  }
  void WaitIdle() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return busy == 0; });
  }
};

}  // namespace

base::Status serveReverseOnce(const base::Context& stop, const std::string& host, int port,
                              const std::string& library, const Identity& id, const SecCfg& sec,
                              const ReverseHandler& handler, const base::Logger& log, const LeafTimes& times) {
  const std::string addr = fmt::format("{}:{}", host, port);
  auto dialed = base::DialTCP(base::JoinHostPort(host, port), kReverseDialTimeout, stop);
  if (!dialed.ok()) {
    DialFailed("reverse", addr, dialed.status());
    return dialed.status();
  }
  std::shared_ptr<base::Conn> raw = std::move(dialed).value();
  // A stop closes the socket, which ends every read and write on it.
  auto watch = stop.OnDone([raw] { (void)raw->Close(); });
  (void)raw->SetDeadline(base::DeadlineIn(kReverseOpenDeadline));

  // The secure layer owns a handle that leaves the socket shared with the watcher.
  struct Borrowed : base::Conn {
    explicit Borrowed(std::shared_ptr<base::Conn> c) : c(std::move(c)) {}
    base::Result<size_t> Read(void* b, size_t n) override { return c->Read(b, n); }
    base::Status Write(const void* b, size_t n) override { return c->Write(b, n); }
    using base::Conn::Write;
    base::Status Close() override { return c->Close(); }
    std::string RemoteAddr() const override { return c->RemoteAddr(); }
    std::string LocalAddr() const override { return c->LocalAddr(); }
    base::Status SetReadDeadline(base::Deadline d) override { return c->SetReadDeadline(d); }
    base::Status SetWriteDeadline(base::Deadline d) override { return c->SetWriteDeadline(d); }
    std::shared_ptr<base::Conn> c;
  };
  // The 20 second open deadline set above covers everything from here to the reverse-open message;
  // the read loop lifts it.
  auto secured = SecureClient(std::make_unique<Borrowed>(raw), sec);
  if (!secured.ok()) {
    (void)raw->Close();
    return base::Wrap(secured.status(), "secure");
  }
  std::unique_ptr<base::Conn> conn = std::move(secured->conn);
  // Refers to conn without owning it, so conn has to be declared first and outlive it.
  wire::Conn wc(*conn);
  // Closes the socket under the secure layer, not conn itself, so another thread can end the
  // blocked ReadExt.
  auto closeAll = [&] { (void)raw->Close(); };

  if (auto hs = wc.Handshake(TopicInfohash(library), makePeerID()); !hs.ok()) {
    closeAll();
    return base::Wrap(hs.status(), "handshake");
  }
  bencode::Dict names;
  names[std::string(wire::kSyncExtension)] = int64_t{wire::kSyncLocalID};
  if (base::Status st = wc.ExtHandshake(names); !st.ok()) {
    closeAll();
    return st;
  }
  // The hub adopts the channel only after an admitted hello on the same connection.
  if (base::Status st = wc.WriteExt(wire::kSyncLocalID, ClientHello(id)); !st.ok()) {
    closeAll();
    return st;
  }
  bencode::Dict open{{"t", "reverse-open"},
                     {"node", id.NodeID},
                     {"name", id.NodeName},
                     {"addr", AdvertiseHost.Get()},
                     {"aport", int64_t{AdvertisePort.Get()}},
                     {"ver", VersionOf(id)},
                     {"res", ResourceReportText()}};
  if (base::Status st = wc.WriteExt(wire::kSyncLocalID, open); !st.ok()) {
    closeAll();
    return st;
  }
  if (log) log(fmt::format("reverse channel open to {}", addr));

  // Keeps whole messages apart: final answers, intermediate sends and keepalives come from
  // different threads over one connection.
  std::mutex wmu;
  std::mutex emu;
  base::Status write_err;
  std::atomic<bool> failed{false};
  auto postFailure = [&](const base::Status& st) {
    std::lock_guard<std::mutex> lk(emu);
    // The first failed write wins. Later ones, often caused by the close below, do not overwrite
    // its status.
    if (failed.exchange(true)) return;
    write_err = st;
    closeAll();
  };

  std::mutex kmu;
  std::condition_variable kcv;
  bool ending = false;
  std::thread keepalive([&] {
    std::unique_lock<std::mutex> lk(kmu);
    while (!kcv.wait_for(lk, times.keepalive, [&] { return ending; })) {
      // kmu is free during the write, which may block, so the shutdown below can set ending
      // without waiting for it.
      lk.unlock();
      base::Status st;
      {
        std::lock_guard<std::mutex> wl(wmu);
        st = wc.WriteExt(wire::kSyncLocalID, bencode::Dict{{"t", "keepalive"}});
      }
      lk.lock();
      if (!st.ok()) {
        // Makes the reader's ReadExt fail, which is how a failed keepalive ends the channel.
        closeAll();
        return;
      }
    }
  });

  Slots slots;
  base::Status result;
  for (;;) {
    (void)raw->SetDeadline(base::NoDeadline());
    auto msg = wc.ReadExt();
    if (!msg.ok()) {
      result = msg.status();
      break;
    }
    if (failed.load()) {
      // A message may still arrive after an answer failed to go out. The flag flips before
      // write_err is stored, so emu is taken to be sure of reading the stored status.
      std::lock_guard<std::mutex> lk(emu);
      result = write_err;
      break;
    }
    bencode::Dict req = std::move(msg->Dict);
    const std::string t = textOf(req, "t");
    // The hub's own hello and its verdicts are no requests.
    if (msg->ID == 0 || t == "hello" || t == "revwant") continue;
    if (t == "error") {
      result = base::Error(textOf(req, "error").empty() ? "the hub refused the channel" : textOf(req, "error"));
      break;
    }
    int64_t rid = 0;
    if (auto v = bencode::GetInt(req, "id")) rid = *v;
    // Blocks the reader when all slots are taken: with eight handlers running, the ninth request
    // waits here and nothing more is read until one finishes.
    slots.Take();
    // The request and its id are owned by the thread, as the next turn of the loop replaces them.
    // The rest is captured by reference, which holds only because WaitIdle runs before those
    // locals go.
    std::thread([&, req = std::move(req), rid] {
      // Refers to the connection and its lock, so a handler must not keep send after it returns.
      ReverseSend send = [&, rid](bencode::Dict m) {
        m["id"] = rid;
        std::lock_guard<std::mutex> wl(wmu);
        return wc.WriteExt(wire::kSyncLocalID, m);
      };
      std::pair<bencode::Dict, base::Status> out;
      if (handler) {
        out = handler(req, send);
      } else {
        out.second = base::Error("this node answers no requests");
      }
      // Fields the handler filled in before failing are still sent, with the error added. The id
      // is set last, so it replaces one the handler may have put there.
      if (!out.second.ok()) out.first["error"] = out.second.message();
      out.first["id"] = rid;
      base::Status st;
      {
        std::lock_guard<std::mutex> wl(wmu);
        st = wc.WriteExt(wire::kSyncLocalID, out.first);
      }
      if (!st.ok()) postFailure(st);
      // Has to be the last step: once the count reaches zero, serveReverseOnce may return and its
      // locals are gone.
      slots.Give();
    }).detach();
  }
  // The close comes first so that handlers blocked in a write fail and give back their slots. A
  // handler busy with its own work is not interrupted, and the return waits for it.
  closeAll();
  slots.WaitIdle();
  {
    std::lock_guard<std::mutex> lk(kmu);
    ending = true;
  }
  kcv.notify_all();
  keepalive.join();
  watch.reset();
  return result;
}

void keepReverse(const base::Context& stop, const std::string& host, int port, const std::string& library,
                 const Identity& id, const SecCfg& sec, const ReverseHandler& handler, const base::Logger& log,
                 const LeafTimes& times) {
  std::chrono::nanoseconds backoff = times.backoff;
  while (!stop.Done()) {
    base::Status st = serveReverseOnce(stop, host, port, library, id, sec, handler, log, times);
    // A stop closes the socket and makes the pass fail, so this leaves before that expected error
    // is logged.
    if (stop.Done()) return;
    if (!st.ok() && log) {
      log(fmt::format("reverse channel to {}:{} ended: {} (retry in {})", host, port, st.message(),
                      base::FormatDuration(backoff)));
    }
    if (!stop.SleepFor(backoff)) return;
    // The cap is tested before doubling: from the default start the waits are 2, 4, 8, 16, 32 and
    // then 64 seconds, where they stay.
    if (backoff < kReverseBackoffCap) backoff *= 2;
  }
}

}  // namespace vexil::sync
