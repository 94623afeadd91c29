// Channels between two engine nodes on loopback (one process, each node its own library, sync
// server and hub): messages per second and send-to-wait latency of 200-byte bodies, pushed and
// pulled, one at a time and in bursts of 1,000; a 16 MiB attachment's delivery. Anchors: the raw
// secure-session round trip of an empty chan-put on an open session (what one delivery needs on
// the wire at the least), and the same 16 MiB over a bare secure-wire connection.
//
//   channels_bench [burst=1000] [singles=50]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "channel/channel.h"
#include "invite/invite.h"
#include "keys/keys.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/put.h"
#include "node/node.h"
#include "secure/secure.h"
#include "sync/announce.h"
#include "sync/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vexil::channel::Hub;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Pct {
  double p50 = 0, p99 = 0;
};
Pct pct(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(v.size() * 0.99))]};
}

std::unique_ptr<vexil::node::Node> startNode(const std::string& dir, const std::string& lib, const std::string& name,
                                             const std::string& join, int listen = 0) {
  vexil::node::Config c;
  c.Dir = dir;
  c.Library = lib;
  c.Name = name;
  c.Join = join;
  c.API = vexil::node::Off;
  if (listen > 0) c.Listen = listen;
  c.SyncEvery = vexil::node::Off;
  c.FollowEvery = vexil::node::Off;
  // The nodes' lines go to standard error only when asked for (CHANNELS_BENCH_LOG=1).
  if (const char* v = std::getenv("CHANNELS_BENCH_LOG"); v != nullptr && std::string_view(v) == "1") {
    c.Log = [name](std::string_view l) { fmt::print(stderr, "{}: {}\n", name, l); };
  } else {
    c.Log = [](std::string_view) {};
  }
  auto n = vexil::node::Node::Start(c);
  if (!n.ok()) {
    fmt::print(stderr, "start {}: {}\n", name, n.status().message());
    std::exit(1);
  }
  return std::move(*n);
}

// Reads B's inbox from cursor until n messages came; the arrival time of each id. Gives up (and
// ends the run) when nothing arrives for a minute, rather than waiting for ever.
void collect(Hub& hb, const std::string& ch, int64_t& cursor, size_t n, std::map<std::string, Clock::time_point>& at) {
  auto quiet = Clock::now();
  while (at.size() < n) {
    auto w = hb.Wait(base::Context::Background(), ch, cursor, 5s);
    const auto now = Clock::now();
    if (w.ok() && !w->Messages.empty()) {
      for (const auto& m : w->Messages) at.emplace(m.ID, now);
      cursor = w->Cursor;
      quiet = now;
      continue;
    }
    if (now - quiet > 60s) {
      fmt::print(stderr, "channel {}: {} of {} messages arrived, then nothing for a minute\n", ch, at.size(), n);
      std::exit(1);
    }
  }
}

struct Run {
  double perSec = 0;
  Pct lat;
  Pct send;  // the Send call alone (the outbox write)
};

Run singles(Hub& ha, Hub& hb, const std::string& ch, const std::string& to, int n) {
  int64_t cursor = hb.Wait(base::Context::Background(), ch, -1, 0s)->Cursor;
  std::vector<double> lat, send;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto s = Clock::now();
    auto m = ha.Send(ch, to, std::string(200, 'x'), "", "", "", {});
    send.push_back(ms(Clock::now() - s));
    if (!m.ok()) {
      fmt::print(stderr, "send: {}\n", m.status().message());
      std::exit(1);
    }
    std::map<std::string, Clock::time_point> at;
    collect(hb, ch, cursor, 1, at);
    lat.push_back(ms(at.begin()->second - s));
  }
  return {n / std::chrono::duration<double>(Clock::now() - t0).count(), pct(lat), pct(send)};
}

Run burst(Hub& ha, Hub& hb, const std::string& ch, const std::string& to, int n) {
  int64_t cursor = hb.Wait(base::Context::Background(), ch, -1, 0s)->Cursor;
  std::mutex mu;
  std::map<std::string, Clock::time_point> sentAt, at;
  std::atomic<int> next{0};
  const auto t0 = Clock::now();
  std::thread reader([&] { collect(hb, ch, cursor, size_t(n), at); });
  std::vector<std::thread> ts;
  for (int k = 0; k < 16; ++k) {
    ts.emplace_back([&] {
      while (next++ < n) {
        const auto s = Clock::now();
        auto m = ha.Send(ch, to, std::string(200, 'x'), "", "", "", {});
        std::lock_guard<std::mutex> l(mu);
        if (m.ok()) {
          sentAt[m->ID] = s;
        } else {
          fmt::print(stderr, "send: {}\n", m.status().message());
          std::exit(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat;
  for (const auto& [id, s] : sentAt) lat.push_back(ms(at[id] - s));
  return {n / secs, pct(lat), {}};
}

// A bare secure-wire connection over loopback TCP moving the same bytes.
double bareSecure(const std::string& bytes) {
  auto ln = base::ListenTCP("127.0.0.1:0").value();
  auto fut = std::async(std::launch::async, [&] { return ln->Accept(); });
  auto c = base::DialTCP(ln->Addr(), 5s).value();
  auto s = fut.get().value();
  auto [cpub, cseed] = vexil::keys::KeypairFromSeed(vexil::keys::GenerateSeed());
  auto [spub, sseed] = vexil::keys::KeypairFromSeed(vexil::keys::GenerateSeed());
  auto sf = std::async(std::launch::async, [&] {
    char first;
    (void)base::ReadFull(*s, &first, 1);
    return vexil::secure::Server(std::move(s), sseed, spub);
  });
  auto cs = vexil::secure::Client(std::move(c), cseed, cpub, "");
  auto ss = sf.get();
  const auto t0 = Clock::now();
  std::thread w([&] { (void)cs->conn->Write(bytes); });
  std::string buf(1 << 20, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto k = ss->conn->Read(buf.data(), buf.size());
    if (!k.ok()) break;
    got += *k;
  }
  w.join();
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int kBurst = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int kSingles = argc > 2 ? std::atoi(argv[2]) : 50;
  // Each figure is printed as soon as it is measured, also into a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)base::InitCrypto();
  const char* duck = std::getenv("VEXIL_DUCKDB");
  if (duck == nullptr) {
    fmt::print(stderr, "set VEXIL_DUCKDB to the DuckDB stand-in (build/rel/tools/duckdb/duckdb)\n");
    return 2;
  }
  const std::string dir = *base::MakeTempDir("channels-bench");
  auto a = startNode(dir + "/a", "bench", "alpha", "");
  auto link = a->Invite(fmt::format("127.0.0.1:{}", a->Port()));
  // A keeps the address B's first hello names (the joining one) until a dial to another works; a
  // joiner on a port the system picks names the joiners' default port there, which nothing serves
  // here. B listens on a port fixed up front, which its hellos name.
  int portB = 0;
  {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (l.ok()) portB = (*l)->Port();
  }
  auto b = startNode(dir + "/b", "", "beta", *link, portB);
  b->Sync();
  Hub& ha = *a->Channels();
  Hub& hb = *b->Channels();
  const std::string A = a->Repo().Config().NodeID, B = b->Repo().Config().NodeID;
  (void)ha.Open("push", {B}, {});
  (void)hb.Open("push", {"any"}, {});
  (void)ha.Open("pull", {B}, {});
  (void)hb.Open("pull", {"any"}, {A});
  (void)hb.Open("echo", {"any"}, {});
  std::this_thread::sleep_for(3s);  // the collector is up

  fmt::print("| 200-byte messages | msgs/s | send-to-wait p50 | p99 |\n|---|---|---|---|\n");
  for (const char* ch : {"push", "pull"}) {
    Run one = singles(ha, hb, ch, B, kSingles);
    fmt::print("| {} one at a time ({}) | {:.1f} | {:.1f} ms | {:.1f} ms |\n", ch, kSingles, one.perSec, one.lat.p50,
               one.lat.p99);
    fmt::print("| {} one at a time: the Send call alone | | {:.1f} ms | {:.1f} ms |\n", ch, one.send.p50,
               one.send.p99);
    Run many = burst(ha, hb, ch, B, kBurst);
    fmt::print("| {} burst of {} (16 senders) | {:.1f} | {:.1f} ms | {:.1f} ms |\n", ch, kBurst, many.perSec,
               many.lat.p50, many.lat.p99);
  }

  // The anchor: an empty chan-put round trip on an open secure session.
  {
    const auto& c = a->Repo().Config();
    vexil::sync::SecCfg sec;
    sec.PrivSeed = base::HexDecode(c.PrivateKey).value_or("");
    sec.Pub = base::HexDecode(c.PublicKey).value_or("");
    sec.ExpectNodeID = B;
    vexil::sync::Identity id;
    id.NodeID = A;
    id.NodeName = "alpha";
    auto s = vexil::sync::OpenSecureSession("127.0.0.1", b->Port(), c.Library, id, &sec, 10s);
    if (s.ok()) {
      std::vector<double> lat;
      const auto t0 = Clock::now();
      for (int i = 0; i < 500; ++i) {
        const auto st = Clock::now();
        (void)s->ChanPut("push", "[]", 10s);
        lat.push_back(ms(Clock::now() - st));
      }
      const double perSec = 500 / std::chrono::duration<double>(Clock::now() - t0).count();
      Pct p = pct(lat);
      fmt::print("| raw empty chan-put round trip (anchor) | {:.0f} | {:.2f} ms | {:.2f} ms |\n", perSec, p.p50, p.p99);
      // One 200-byte message per round trip on the same session, which B stores in its inbox
      // before it answers: the wire plus the receiving side's write.
      lat.clear();
      const auto t1 = Clock::now();
      for (int i = 1; i <= kSingles; ++i) {
        vexil::channel::Message m;
        m.ID = fmt::format("echo-{}", i);
        m.Channel = "echo";
        m.From = A;
        m.To = B;
        m.Body = std::string(200, 'x');
        m.TS = 1;
        m.Seq = i;
        const std::string batch = vexil::channel::EncodeMessages({m});
        const auto st = Clock::now();
        auto ack = s->ChanPut("echo", batch, 10s);
        if (!ack.ok()) {
          fmt::print(stderr, "chan-put: {}\n", ack.status().message());
          break;
        }
        lat.push_back(ms(Clock::now() - st));
      }
      p = pct(lat);
      fmt::print("| raw chan-put of one stored message, one at a time ({}) | {:.1f} | {:.1f} ms | {:.1f} ms |\n",
                 kSingles, kSingles / std::chrono::duration<double>(Clock::now() - t1).count(), p.p50, p.p99);
      s->Close();
    } else {
      fmt::print(stderr, "session: {}\n", s.status().message());
    }
  }

  // One document put through the library's write path (as each outbox and inbox write is).
  {
    std::vector<double> lat;
    const auto t0 = Clock::now();
    for (int i = 0; i < kSingles; ++i) {
      const auto st = Clock::now();
      (void)vexil::lake::DocPutTS(a->Repo(), "bench.docs",
                                  {base::Json{{"_id", fmt::format("d{}", i)}, {"body", std::string(200, 'x')}}});
      lat.push_back(ms(Clock::now() - st));
    }
    Pct p = pct(lat);
    fmt::print("| one 200-byte document put, one at a time ({}) | {:.1f} | {:.1f} ms | {:.1f} ms |\n", kSingles,
               kSingles / std::chrono::duration<double>(Clock::now() - t0).count(), p.p50, p.p99);
  }

  // 16 MiB.
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  {
    int64_t cursor = hb.Wait(base::Context::Background(), "push", -1, 0s)->Cursor;
    vexil::channel::Attachment at;
    at.Name = "big.bin";
    at.Data = base::Base64Encode(big);
    const auto t0 = Clock::now();
    auto m = ha.Send("push", B, nullptr, "", "", "", {at});
    const double sendCall = ms(Clock::now() - t0);
    std::map<std::string, Clock::time_point> arrived;
    if (m.ok()) collect(hb, "push", cursor, 1, arrived);
    const double chan = ms(Clock::now() - t0);
    const double bare = bareSecure(big);
    fmt::print("\n| 16 MiB | ms |\n|---|---|\n| channel message, send to wait | {:.0f} |\n"
               "| of which the Send call (file kept, outbox written) | {:.0f} |\n"
               "| bare secure-wire connection (anchor) | {:.0f} |\n", chan, sendCall, bare);
  }
  b->Stop(base::Context::Background());
  a->Stop(base::Context::Background());
  b.reset();
  a.reset();
  (void)base::RemoveAll(dir);
  return 0;
}
