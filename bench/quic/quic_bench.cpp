// QUIC streams against TCP connections on loopback, both ends in this process: the dial with the
// secure wire inside, and 1 GiB over one stream with and without the secure wire.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/net.h"
#include "keys/keys.h"
#include "qtransport/qtransport.h"
#include "secure/secure.h"

using namespace vexil;
using namespace std::chrono_literals;

namespace {

struct Id {
  std::string seed, pub;
  static Id Make() {
    base::InitCrypto();
    Id i;
    i.seed = keys::GenerateSeed();
    i.pub = keys::KeypairFromSeed(i.seed).first;
    return i;
  }
};

// User plus system time of the whole process. Both ends of a transfer run here, so a difference of
// two calls charges the sender and the receiver together.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the far side does with one connection: optionally the secure wire, then read everything
// (answering one byte at the end) or echo one byte.
void serveOne(std::unique_ptr<base::Conn> c, bool secure, bool drain, const Id& id) {
  if (secure) {
    std::string first(1, '\0');
    // This byte is taken off the connection and not passed on: secure::Server starts reading at
    // the one after it.
    if (!base::ReadFull(*c, first.data(), 1).ok()) return;
    auto s = secure::Server(std::move(c), id.seed, id.pub);
    if (!s.ok()) return;
    // The secure connection replaces the raw one, so the code below is the same with and without
    // the secure wire.
    c = std::move(s->conn);
  }
  std::vector<char> buf(1 << 20);
  if (drain) {
    for (;;) {
      auto r = c->Read(buf.data(), buf.size());
      // Looking at the last byte of each read is enough, because the client sends the end mark
      // after all its data and then waits for the answer.
      if (!r.ok() || (*r > 0 && buf[*r - 1] == '\x01')) break;  // the data is all 'q'; 1 ends it
    }
    (void)c->Write("k");
  } else {
    auto r = c->Read(buf.data(), 1);
    if (r.ok()) (void)c->Write(buf.data(), 1);
  }
  // Returning destroys the connection, so this read keeps it open while the client collects its
  // answer.
  char x;
  (void)c->Read(&x, 1);  // until the client goes
}

// A QUIC server and client endpoint, with the accepting loop on its own thread. That thread holds
// this object's address and a reference to id, so the object must stay in place and id must
// outlive it; the benchmarks declare the Id first.
struct QuicSide {
  std::unique_ptr<qtransport::Endpoint> srv, cli;
  std::thread t;
  std::function<void()> stop;
  QuicSide(bool secure, bool drain, const Id& id) {
    // One client dials many times in a row: lift the per-source handshake budget.
    qtransport::Limits l;
    l.HandshakesPerSec = 1e6;
    l.HandshakeBurst = 1e6;
    srv = std::move(qtransport::Endpoint::Listen(0, l)).value();
    cli = std::move(qtransport::Endpoint::Listen(0)).value();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop = cancel;
    // The init-capture gives the thread its own ctx; before C++20 a lambda cannot capture a
    // structured binding by plain name.
    t = std::thread([this, ctx = ctx, secure, drain, &id] {
      (void)srv->Serve(ctx, [secure, drain, &id](std::unique_ptr<base::Conn> c) { serveOne(std::move(c), secure, drain, id); });
    });
  }
  ~QuicSide() {
    // The cancel comes before the join, which waits for Serve to return. The endpoints are closed
    // last, when the thread no longer uses srv.
    stop();
    t.join();
    cli->Close();
    srv->Close();
  }
  std::unique_ptr<base::Conn> dial() {
    auto c = cli->Dial(base::Context::Background(), fmt::format("127.0.0.1:{}", srv->Port()));
    return c.ok() ? std::move(*c) : nullptr;
  }
};

// The TCP counterpart, with the same constructor arguments and dial(), so the templates below can
// take either side.
struct TcpSide {
  std::unique_ptr<base::Listener> l;
  std::thread t;
  TcpSide(bool secure, bool drain, const Id& id) {
    // Port 0 lets the system choose a free port, which dial() reads back from the listener.
    l = std::move(base::ListenTCP("127.0.0.1:0")).value();
    t = std::thread([this, secure, drain, &id] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        std::thread(serveOne, std::move(*c), secure, drain, std::cref(id)).detach();
      }
    });
  }
  ~TcpSide() {
    // Closing the listener makes Accept fail, which is how the loop ends and the join can finish.
    l->Close();
    t.join();
  }
  std::unique_ptr<base::Conn> dial() {
    auto c = base::DialTCP(fmt::format("127.0.0.1:{}", l->Port()), 5s);
    return c.ok() ? std::move(*c) : nullptr;
  }
};

// Takes over the raw connection and returns it wrapped in the secure wire, or null if the
// handshake fails.
std::unique_ptr<base::Conn> secureClient(std::unique_ptr<base::Conn> raw, const Id& id) {
  auto s = secure::Client(std::move(raw), id.seed, id.pub, "");
  return s.ok() ? std::unique_ptr<base::Conn>(std::move(s->conn)) : nullptr;
}

template <typename Side>
void handshake(benchmark::State& state) {
  Id sid = Id::Make(), cid = Id::Make();
  Side side(true, false, sid);
  for (auto _ : state) {
    // One iteration covers the dial, the secure handshake, a one-byte echo and the close. The echo
    // shows that the far side has finished its handshake as well.
    auto c = secureClient(side.dial(), cid);
    if (!c || !c->Write("x").ok()) {
      state.SkipWithError("dial failed");
      break;
    }
    char b;
    (void)c->Read(&b, 1);
    c->Close();
  }
}
void BM_QuicDialSecure(benchmark::State& s) { handshake<QuicSide>(s); }
// The QUIC dial alone (handshake and stream, one byte echoed, no secure wire).
void BM_QuicDialPlain(benchmark::State& state) {
  Id sid = Id::Make();
  QuicSide side(false, false, sid);
  for (auto _ : state) {
    auto c = side.dial();
    if (!c || !c->Write("x").ok()) {
      state.SkipWithError("dial failed");
      break;
    }
    char b;
    (void)c->Read(&b, 1);
    c->Close();
  }
}
void BM_TcpDialSecure(benchmark::State& s) { handshake<TcpSide>(s); }

template <typename Side>
void bulk(benchmark::State& state, bool secure) {
  // The argument is in MiB: 1024 << 20 is 1073741824 bytes, sent below as 1024 chunks of 1 MiB.
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  Id sid = Id::Make(), cid = Id::Make();
  Side side(secure, true, sid);
  std::string chunk(1 << 20, 'q');
  double cpu = 0;
  for (auto _ : state) {
    auto c = side.dial();
    if (c && secure) c = secureClient(std::move(c), cid);
    if (!c) {
      state.SkipWithError("dial failed");
      break;
    }
    // Read after the dial, so the CPU figure leaves out connecting and the secure handshake, while
    // the benchmark's own time includes them.
    const double c0 = cpuSeconds();
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!c->Write(chunk).ok()) {
        state.SkipWithError("write failed");
        break;
      }
    }
    (void)c->Write("\x01");
    char b;
    (void)c->Read(&b, 1);
    // The answer arrives only after the far side has read up to the end mark, so the CPU spent
    // receiving is counted, not just the writes.
    cpu += cpuSeconds() - c0;
    c->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  // MB here means 1e6 bytes. If one run of 1 GiB (1073.7 MB) used 2 s of CPU, this would give 2000
  // / 1073.7, about 1.86 ms per MB.
  state.counters["cpu_ms_per_MB"] =
      benchmark::Counter(cpu * 1000 / (static_cast<double>(state.iterations()) * static_cast<double>(total) / 1e6));
}
void BM_QuicBulk(benchmark::State& s) { bulk<QuicSide>(s, false); }
void BM_QuicSecureBulk(benchmark::State& s) { bulk<QuicSide>(s, true); }
void BM_TcpSecureBulk(benchmark::State& s) { bulk<TcpSide>(s, true); }

}  // namespace

// Real time is used because much of the work happens on other threads, which the benchmark
// thread's CPU clock does not see.
BENCHMARK(BM_QuicDialSecure)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicDialPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpDialSecure)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration already moves 1 GiB, so the count is fixed instead of being left to the library.
BENCHMARK(BM_QuicBulk)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicSecureBulk)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpSecureBulk)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
