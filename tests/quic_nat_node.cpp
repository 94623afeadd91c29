// A test-only node for the NAT scenarios: one library served on TCP, one QUIC endpoint installed
// into the process, STUN discovery through the endpoint, driven by line commands on standard
// input (one answer line each on standard output).
//
//   quic_nat_node <dir> <name> <tcp port> <udp port> <stun server>...
//
// Commands: info; know <node id>; append <tag>; ops; introduce <node id> <token> <addr>...;
// punchdial <token> <addr>;
// introduced <node id>; remember <tcp addr> <node id> [<quic candidate>...]; converge <host>
// <port>; counts; failures; stop.
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "peersync/peersync.h"
#include "peersync/testutil_test.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"
#include "stun/stun.h"
#include "sync/dial.h"
#include "sync/server.h"

using namespace vexil;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: quic_nat_node <dir> <name> <tcp port> <udp port> <stun server>...\n";
    return 2;
  }
  repo::Options o;
  o.commit_sync = "off";
  auto lib = repo::Repo::Init(argv[1], "nat-lab", argv[2], o);
  if (!lib.ok()) {
    std::cerr << lib.status().message() << "\n";
    return 1;
  }
  repo::Repo& r = **lib;
  sync::Server srv;
  auto replica = peersync::testing::ServeLibrary(srv, r);
  srv.Log = base::DefaultLogger();
  srv.IsKnownPeer = [&r](const std::string& id) { return repo::testing::KnowsPeer(r, id); };
  srv.Port = std::atoi(argv[3]);
  if (!srv.Listen().ok()) return 1;
  std::thread tcp([&] { (void)srv.Serve(); });

  auto ep = qtransport::Endpoint::Listen(std::atoi(argv[4]));
  if (!ep.ok()) {
    std::cerr << ep.status().message() << "\n";
    return 1;
  }
  std::shared_ptr<qtransport::Endpoint> e(std::move(ep).value());
  std::vector<std::string> servers(argv + 5, argv + argc);
  stun::Result found;
  {
    auto sock = e->StunSocket();
    found = stun::Discover(*sock, servers, std::chrono::seconds(2));
  }
  // The public mapping is announced only when the servers agree.
  if (found.Agreed()) {
    sync::QuicHost.Set(found.Addr.IP);
    sync::QuicPubPort.Set(found.Addr.Port);
  }
  qtransport::Install(e, &srv);

  const std::string self = r.Config().NodeID;
  sync::SecCfg sec;
  sec.PrivSeed = *base::HexDecode(r.Config().PrivateKey);
  sec.Pub = *base::HexDecode(r.Config().PublicKey);
  sec.ExpectNodeID = self;
  sync::Identity id;
  id.NodeID = self;
  id.NodeName = argv[2];

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    if (cmd == "info") {
      std::string seen;
      for (const auto& m : found.Seen) seen += (seen.empty() ? "" : ",") + m.String();
      out = fmt::format("{} tcp={} udp={} agreed={} answered={} seen={} announced={}:{}", self, srv.Port, e->Port(),
                        found.Agreed() ? 1 : 0, found.Answered, seen.empty() ? "-" : seen,
                        sync::QuicHost.Get().empty() ? "-" : sync::QuicHost.Get(), sync::QuicPubPort.Get());
    } else if (cmd == "know") {
      repo::PeerInfo p;
      in >> p.NodeID;
      p.Name = "peer";
      p.Host = "0.0.0.0";
      p.Port = 1;
      p.WireTls = 1;
      out = r.RememberPeer(p).ok() ? "ok" : "error";
    } else if (cmd == "append") {
      std::string tag;
      in >> tag;
      out = r.AppendOp("tag_add", {{"hash", std::string(64, 'e')}, {"tag", tag}}).ok() ? "ok" : "error";
    } else if (cmd == "ops") {
      out = std::to_string(repo::testing::QueryInt(r, "SELECT COUNT(*) FROM ops"));
    } else if (cmd == "introduce") {
      // As the invitation code does: a "connect" to this very node over the secure wire.
      std::string node;
      int64_t token = 0;
      in >> node >> token;
      bencode::List addrs;
      std::string a;
      while (in >> a) addrs.emplace_back(a);
      bencode::Dict req{{"t", "connect"}, {"node", node}, {"addrs", std::move(addrs)}, {"token", token}};
      auto rep = sync::RequestOnce("127.0.0.1", srv.Port, r.Config().Library, id, req, std::chrono::seconds(5), &sec);
      out = rep.ok() ? fmt::format("{} {}", sync::DictText(*rep, "t"), sync::DictInt(*rep, "ack"))
                     : "error " + rep.status().message();
    } else if (cmd == "punchdial") {
      // Times one punch and the QUIC stream after it: the punch returns 400 ms after the first
      // accepted probe, so the first probe came that much earlier.
      int64_t token = 0;
      std::string addr;
      in >> token >> addr;
      auto t0 = std::chrono::steady_clock::now();
      auto holes = e->PunchAll(base::Context::Background(), {addr}, static_cast<uint32_t>(token));
      auto t1 = std::chrono::steady_clock::now();
      if (!holes.ok()) {
        out = "error " + holes.status().message();
      } else {
        auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
        auto c = e->Dial(ctx, holes->front());
        cancel();
        auto t2 = std::chrono::steady_clock::now();
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        out = c.ok() ? fmt::format("probe_ms={:.1f} stream_ms={:.1f}", ms(t1 - t0) - 400, ms(t2 - t0))
                     : "error " + c.status().message();
        if (c.ok()) (*c)->Close();
      }
    } else if (cmd == "introduced") {
      std::string node;
      in >> node;
      for (const auto& c : qtransport::IntroducedCandidates(node)) out += (out.empty() ? "" : " ") + c;
      if (out.empty()) out = "-";
    } else if (cmd == "remember") {
      std::string tcpAddr, node, c;
      in >> tcpAddr >> node;
      std::vector<std::string> cands;
      while (in >> c) cands.push_back(c);
      sync::RememberNode(tcpAddr, node);
      sync::RememberQUIC(tcpAddr, cands);
      out = "ok";
    } else if (cmd == "converge") {
      std::string host;
      int port = 0;
      in >> host >> port;
      auto start = std::chrono::steady_clock::now();
      auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), r, host, port, "");
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      out = err.ok() ? fmt::format("converged={} received={} sent={} ms={}", res.Converged ? 1 : 0, res.Received,
                                   res.Sent, ms)
                     : "error " + err.message();
    } else if (cmd == "counts") {
      auto [q, t] = sync::TransportCounts();
      out = fmt::format("quic={} tcp={}", q, t);
    } else if (cmd == "failures") {
      for (const auto& f : sync::DialFailures()) out += fmt::format("{}|{}|{}|{};", f.Op, f.Peer, f.N, f.Err);
      if (out.empty()) out = "-";
    } else if (cmd == "stop") {
      std::cout << "stopped" << std::endl;
      break;
    } else {
      out = "unknown";
    }
    std::cout << out << std::endl;
  }
  qtransport::Withdraw();
  e->Close();
  srv.Close();
  tcp.join();
  return 0;
}
