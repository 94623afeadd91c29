// Peer requests over loopback, each against the anchor that bounds it from below:
//
// - BM_EstimatePeer: one one-shot request, dial to answer (TCP, secure handshake, BitTorrent and
//   extension handshakes, hello, request, reply) against BM_RawSecureRoundTrip (dial, secure
//   handshake, one small message echoed).
// - BM_SessionDo: one request on an open secure session against BM_SecureEcho (one small message
//   echoed over an open secure connection).
// - BM_Subscription/1 and /10: 100,000 documents of about 200 bytes, in publications of 1,000, to 1
//   and to 10 subscribers: documents per second and publish-to-read latency of each frame; against
//   BM_SyncRoundLatency (AppendOp to applied at the peer by one sync round) and the convergence
//   figures of bench/sync.
//
// Latencies are reported as counters p50_us and p99_us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "peersync/peersync.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "secure/secure.h"
#include "sync/requests.h"
#include "sync/server.h"
#include "sync/session.h"
#include "sync/subs.h"
#include "wire/wire.h"

namespace {

using namespace vexil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends the whole process instead of marking one benchmark as skipped, so it also works from the
// reader threads of BM_Subscription, which have no benchmark state to report into.
void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

struct Dir {
  Dir() : path(*base::MakeTempDir("requests-bench")) {}
  ~Dir() { (void)base::RemoveAll(path); }
  std::string Sub(const std::string& n) const { return base::JoinPath(path, n); }
  std::string path;
};

// The configuration holds the keys as hex text while SecCfg takes the raw bytes, so both are
// decoded here. `expect` is passed on as the node ID the other end should have.
sync::SecCfg SecOf(repo::Repo& r, const std::string& expect) {
  sync::SecCfg s;
  s.PrivSeed = *base::HexDecode(r.Config().PrivateKey);
  s.Pub = *base::HexDecode(r.Config().PublicKey);
  s.ExpectNodeID = expect;
  return s;
}

// Two libraries; the server of the first knows the second, answers estimates and serves
// subscriptions.
struct Pair {
  // Declared first and so destroyed last: the directory is removed after both repositories inside
  // it are gone.
  Dir dir;
  std::unique_ptr<repo::Repo> server, client;
  sync::Server srv;
  std::thread th;
  std::shared_ptr<sync::Subs> subs = std::make_shared<sync::Subs>();
  sync::Identity id;
  sync::SecCfg sec;

  Pair() {
    (void)base::InitCrypto();
    server = std::move(*repo::Repo::Init(dir.Sub("s"), "bench-lib", "server"));
    client = std::move(*repo::Repo::Init(dir.Sub("c"), "bench-lib", "client"));
    const repo::Config& c = server->Config();
    srv.Library = c.Library;
    srv.Identity.NodeID = c.NodeID;
    srv.Identity.NodeName = c.NodeName;
    srv.Local = peersync::Replica(*server);
    srv.PrivSeed = *base::HexDecode(c.PrivateKey);
    srv.Pub = *base::HexDecode(c.PublicKey);
    const std::string known = client->Config().NodeID;
    // The ID is captured by value, so the server thread compares against its own copy and does not
    // touch the client's repository.
    srv.IsKnownPeer = [known](const std::string& n) { return n == known; };
    // Hands the requested n straight back, so a request for 1 must come back with Take equal to 1,
    // which BM_EstimatePeer checks.
    srv.OnEstimate = [](const std::string&, int64_t n, int64_t) { return sync::EstimateAnswer{n, 0.5}; };
    subs->Granted = [](const std::string&, const std::string&) { return true; };
    // Both limits are set far above the load, because BM_Subscription aborts on a dropped frame.
    // One iteration queues at most 100 frames for each of 10 subscribers, about 192 MB of document
    // text in total, against 100,000 frames and 1 GiB.
    subs->QueueDepth = 100000;
    subs->QueueBytes = int64_t{1} << 30;
    srv.Subs = subs;
    // Listening comes before the thread starts, so the port is ready for clients as soon as the
    // constructor returns. The server's fields are filled in before that too, so the serving
    // thread sees them complete.
    if (!srv.Listen().ok()) Die("listen");
    th = std::thread([this] { (void)srv.Serve(); });
    id.NodeID = client->Config().NodeID;
    id.NodeName = "client";
    sec = SecOf(*client, c.NodeID);
  }
  // Closing first is what lets Serve return; joining before that would wait on a server still
  // running. The join is also required because destroying a joinable std::thread terminates the
  // process.
  ~Pair() {
    srv.Close();
    th.join();
  }
};

// Takes the samples by value because it sorts them. Percentiles are picked by index without
// interpolation: 300 samples give sorted positions 150 and 297, 5,000 give 2500 and 4950. With no
// samples, no counters are set.
void Report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_EstimatePeer(benchmark::State& state) {
  Pair p;
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto e = sync::EstimatePeer("127.0.0.1", p.srv.Port, "bench-lib", "scan", 1, 1, 10s, &p.sec);
    // The sample is taken before the answer is checked, so the check is not part of the latency.
    us.push_back(Micros(Clock::now() - t0));
    if (!e.ok() || e->Take != 1) Die("estimate: " + e.status().message());
  }
  Report(state, us);
}
BENCHMARK(BM_EstimatePeer)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// A secure-wire echo server: every accepted connection echoes what it reads.
struct Echo {
  std::unique_ptr<base::Listener> l;
  std::thread th;
  std::string seed, pub;
  std::vector<std::thread> conns;
  // Only the accepting thread appends to `conns`, and the destructor reads it after joining that
  // thread, so the vector needs no lock.
  Echo(const std::string& s, const std::string& p) : seed(s), pub(p) {
    l = std::move(*base::ListenTCP("127.0.0.1:0"));
    th = std::thread([this] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        conns.emplace_back([this, raw = std::move(c).value()]() mutable {
          // One byte is taken off the raw connection before secure::Server sees it. DialEcho
          // writes nothing of its own before secure::Client, so that byte comes from the client's
          // side of the handshake.
          char first = 0;
          if (!base::ReadFull(*raw, &first, 1).ok()) return;
          auto s = secure::Server(std::move(raw), seed, pub);
          if (!s.ok()) return;
          char buf[4096];
          for (;;) {
            auto n = s->conn->Read(buf, sizeof buf);
            if (!n.ok() || !s->conn->Write(buf, *n).ok()) return;
          }
        });
      }
    });
  }
  ~Echo() {
    // The order matters: closing the listener makes Accept fail and ends the accepting thread, and
    // once that is joined no further connection threads can be added while the loop joins them.
    l->Close();
    th.join();
    for (auto& t : conns) t.join();
  }
};

std::unique_ptr<secure::Conn> DialEcho(Echo& e, const sync::SecCfg& sec) {
  auto raw = base::DialTCP(fmt::format("127.0.0.1:{}", e.l->Port()), 10s);
  if (!raw.ok()) Die("dial");
  auto s = secure::Client(std::move(raw).value(), sec.PrivSeed, sec.Pub, "");
  if (!s.ok()) Die("secure: " + s.status().message());
  return std::move(s->conn);
}

// The stream may return the 64 bytes in several reads, so ReadFull collects them. Both sizes must
// stay equal: a larger `back` would wait for bytes that are never echoed.
void EchoOnce(secure::Conn& c) {
  const std::string ping(64, 'p');
  if (!c.Write(ping).ok()) Die("write");
  char back[64];
  if (!base::ReadFull(c, back, sizeof back).ok()) Die("read");
}

void BM_RawSecureRoundTrip(benchmark::State& state) {
  Pair p;
  // Uses the key pair of the Pair's server, so the handshake runs with the same keys as in
  // BM_EstimatePeer; that server itself gets no requests here.
  Echo e(p.srv.PrivSeed, p.srv.Pub);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto c = DialEcho(e, p.sec);
    EchoOnce(*c);
    us.push_back(Micros(Clock::now() - t0));
    c->Close();
  }
  Report(state, us);
}
BENCHMARK(BM_RawSecureRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_SessionDo(benchmark::State& state) {
  Pair p;
  // Opened once outside the loop, so the samples leave out the dial and handshakes that
  // BM_EstimatePeer pays on every call.
  auto s = sync::OpenSecureSession("127.0.0.1", p.srv.Port, "bench-lib", p.id, &p.sec, 10s);
  if (!s.ok()) Die("session: " + s.status().message());
  const bencode::Dict req{{"t", "estimate"}, {"shape", "scan"}, {"n", 1}, {"budget_ms", 1}};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = s->Do(req, "estimated", 10s);
    us.push_back(Micros(Clock::now() - t0));
    if (!r.ok()) Die("do: " + r.status().message());
  }
  s->Close();
  Report(state, us);
}
BENCHMARK(BM_SessionDo)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_SecureEcho(benchmark::State& state) {
  Pair p;
  Echo e(p.srv.PrivSeed, p.srv.Pub);
  auto c = DialEcho(e, p.sec);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    EchoOnce(*c);
    us.push_back(Micros(Clock::now() - t0));
  }
  c->Close();
  Report(state, us);
}
BENCHMARK(BM_SecureEcho)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// 100,000 documents of about 200 bytes in 100 publications of 1,000 to n subscribers.
void BM_Subscription(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kPubs = 100, kDocs = 1000;
  Pair p;
  // Built once before timing and reused by every iteration; only Commit is written again for each
  // publication.
  std::vector<sync::Frame> frames(kPubs);
  for (int i = 0; i < kPubs; ++i) {
    frames[i].Collection = "feed";
    for (int j = 0; j < kDocs; ++j) {
      // Doubled braces are fmt's escape for literal ones. Each document comes to 192 bytes: 8 up
      // to the ID, 12 of ID, 10 up to the body, 160 of body and 2 to close.
      frames[i].Docs.push_back(fmt::format(R"({{"_id":"d{:06}-{:04}","body":"{}"}})", i, j, std::string(160, 'x')));
    }
  }
  std::vector<sync::SecureSession> sessions;
  for (int k = 0; k < n; ++k) {
    auto s = sync::OpenSecureSession("127.0.0.1", p.srv.Port, "bench-lib", p.id, &p.sec, 10s);
    if (!s.ok()) Die("session");
    if (!s->Do({{"t", "sub"}, {"colls", bencode::List{"feed"}}}, "sub-ok", 10s).ok()) Die("sub");
    sessions.push_back(std::move(s).value());
  }
  while (p.subs->Count() != n) std::this_thread::sleep_for(1ms);
  std::vector<double> us;
  std::mutex usMu;
  for (auto _ : state) {
    std::vector<std::thread> readers;
    std::vector<Clock::time_point> sent(kPubs);
    std::atomic<int> published{0};
    for (auto& s : sessions) {
      // The session vector no longer grows once readers start, so these pointers stay valid.
      readers.emplace_back([&, sp = &s] {
        // Turns a missing frame into a failed read, and so an abort, instead of a reader that
        // waits forever.
        sp->Sock().SetDeadline(base::DeadlineIn(60s));
        std::vector<double> mine;
        for (int got = 0; got < kPubs;) {
          auto m = sp->Wire().ReadExt();
          if (!m.ok()) Die("read: " + m.status().message());
          // Other messages on the session are passed over without counting towards the 100
          // publications.
          if (sync::DictText(m->Dict, "t") != "pub") continue;
          int i = std::stoi(sync::DictText(m->Dict, "commit"));
          while (published.load() <= i) std::this_thread::yield();
          mine.push_back(Micros(Clock::now() - sent[i]));
          ++got;
        }
        // Samples are gathered per thread and merged once at the end, which keeps the lock out of
        // the measured path.
        std::lock_guard<std::mutex> l(usMu);
        us.insert(us.end(), mine.begin(), mine.end());
      });
    }
    for (int i = 0; i < kPubs; ++i) {
      frames[i].Commit = std::to_string(i);
      sent[i] = Clock::now();
      // Stored after sent[i] and before Publish. A reader that gets commit "0" waits until
      // `published` exceeds 0, and seeing that value guarantees that the write of sent[0] is
      // visible to it, so the plain vector needs no lock.
      published = i + 1;
      auto [q, d] = p.subs->Publish(frames[i]);
      if (d != 0) Die("dropped");
    }
    // The iteration lasts until the slowest subscriber has read all 100 frames. None are left over
    // to be mistaken for the next iteration's, which uses the same commit numbers again.
    for (auto& t : readers) t.join();
  }
  for (auto& s : sessions) s.Close();
  state.SetItemsProcessed(state.iterations() * kPubs * kDocs);
  state.counters["docs_per_s_per_subscriber"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPubs * kDocs), benchmark::Counter::kIsRate);
  // Counts every copy: 5 iterations of 100,000 documents to 10 subscribers are 5,000,000
  // deliveries, against 500,000 in the counter above.
  state.counters["docs_delivered_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kPubs * kDocs * n), benchmark::Counter::kIsRate);
  Report(state, us);
}
BENCHMARK(BM_Subscription)->Arg(1)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One operation appended at the server's library, applied at the client by one sync round.
void BM_SyncRoundLatency(benchmark::State& state) {
  Pair p;
  repo::PeerInfo peer;
  peer.NodeID = p.client->Config().NodeID;
  (void)p.server->RememberPeer(peer);
  (void)p.server->AppendOp("tag_add", base::Json{{"hash", std::string(64, 'a')}, {"tag", "start"}});
  // An untimed round first brings over what the server already holds, so each timed round has
  // exactly one new operation to receive.
  if (!peersync::Once(*p.client, "127.0.0.1", p.srv.Port).ok()) Die("first round");
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!p.server->AppendOp("tag_add", base::Json{{"hash", std::string(64, 'a')}, {"tag", fmt::format("t{}", i++)}})
             .ok()) {
      Die("append");
    }
    auto r = peersync::Once(*p.client, "127.0.0.1", p.srv.Port);
    us.push_back(Micros(Clock::now() - t0));
    if (!r.ok() || r->Received != 1) Die("round: " + (r.ok() ? std::to_string(r->Received) : r.status().message()));
  }
  Report(state, us);
}
BENCHMARK(BM_SyncRoundLatency)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
