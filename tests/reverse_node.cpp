// A test-only engine node for the scenarios in network namespaces (reverse channels, cut links):
// a node with the reverse switch on (as the host program runs it), driven by line commands on
// standard input, one answer line each on standard output; its log goes to standard error.
//
//   reverse_node <dir> <name> <sync port> <sync every ms> <fresh-fail ms> <stun server>...
//
// The node serves SQL to its peers (over reverse channels too), runs DuckDB from this build (or
// the program VEXIL_DUCKDB names), and refreshes what its peers hold on every distributed query.
//
// Commands: start <library>; join <link>; id; port; add <name> <bytes>; files; invite <host:port>;
// hasrev <node id>; blobs <node id>; fetch <hash>; held <hash>; push <hash> <host> <port>;
// table <name> <n> (n Parquet members of 1000 rows x = member * 1000 + 0..999, committed as a
// table); scatter <sql> (a distributed query needing a peer: "ok <JSON rows>", its progress lines
// on standard error); meet <link> (redeems another member's invitation while running); sync (one
// sync pass: "reached <n> of <m>"); put <collection> <id> (the document {"_id": id, "v": id});
// get <collection> <id> (fetches the members not held, then "doc <JSON>" or "none"); targets; verdicts; nat (a QUIC endpoint with
// STUN, installed); inviteudp <host:port> [<udp>]; joinrunning <link> <window s> (answers
// "reply <code>" first, then the outcome); accept <code>; hold <host> <port> <node id> <n> <seconds> [proven|hello|vector]
// (keeps n connections to that node's sync port open, each through the secure wire, which proves
// this node, and the handshakes; then silent, or after an admitted hello, or after a hello and one
// vector; one that closes is opened again at once; "held <most open at once> <opened>"); stop.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "invite/invite.h"
#include "invite/join.h"
#include "invite/rendezvous.h"
#include "lake/docs/docops.h"
#include "lake/docs/put.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/sql/scatter.h"
#include "lake/tables/replicate.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "stun/stun.h"
#include "sync/announce.h"
#include "sync/client.h"
#include "node/node.h"
#include "peersync/peersync.h"
#include "xfer/push.h"

using namespace vexil;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: reverse_node <dir> <name> <sync port> <sync every ms> <fresh-fail ms>\n";
    return 2;
  }
  const std::string dir = argv[1];
  node::Config cfg;
  cfg.Dir = dir;
  cfg.Name = argv[2];
  cfg.Listen = std::atoi(argv[3]);
  cfg.API = node::Off;
  cfg.SyncEvery = std::chrono::milliseconds(std::atoi(argv[4]));
  cfg.Converge = true;
  cfg.Reverse = true;
  cfg.ReachFreshFail = std::chrono::milliseconds(std::atoi(argv[5]));
  cfg.Log = base::DefaultLogger();
  cfg.ServeSQL = true;
  lake::SetEnvLookup([](const std::string& name) -> std::optional<std::string> {
    // The scenario may put a wrapper in front of DuckDB (VEXIL_DUCKDB in the node's environment).
    if (name == "VEXIL_DUCKDB") {
      const char* v = std::getenv("VEXIL_DUCKDB");
      return std::string(v != nullptr && *v != '\0' ? v : QF_DUCKDB_BIN);
    }
    // Every query refreshes what its peers hold, and waits for it.
    if (name == "VEXIL_DUCKDB_RSS_MAX" || name == "VEXIL_REFRESH_WAIT" || name == "VEXIL_REFRESH_TTL")
      return std::string("0");
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  sync::ListenPort.Set(cfg.Listen);
  stun::SetServers(std::vector<std::string>(argv + 6, argv + argc));
  std::unique_ptr<node::Node> n;
  std::shared_ptr<qtransport::Endpoint> ep;
  auto keys = [&](const std::string& expect) {
    return sync::SecCfg{*base::HexDecode(n->Repo().Config().PrivateKey), *base::HexDecode(n->Repo().Config().PublicKey),
                        expect, {}};
  };
  auto self = [&] {
    sync::Identity id;
    id.NodeID = n->Repo().Config().NodeID;
    id.NodeName = n->Repo().Config().NodeName;
    return id;
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string out;
    if (cmd == "start" || cmd == "join") {
      std::string arg;
      in >> arg;
      (cmd == "start" ? cfg.Library : cfg.Join) = arg;
      auto started = node::Node::Start(cfg);
      if (started.ok()) n = std::move(started).value();
      out = started.ok() ? "ok" : "error " + started.status().message();
    } else if (!n) {
      out = "error not started";
    } else if (cmd == "id") {
      out = n->Repo().Config().NodeID;
    } else if (cmd == "port") {
      out = std::to_string(n->Port());
    } else if (cmd == "add") {
      std::string name;
      size_t size = 0;
      in >> name >> size;
      std::string data(size, '\0');
      uint32_t x = 7;
      for (auto& c : data) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
      const std::string src = dir + "/../" + name + ".src";
      auto h = base::WriteFile(src, data).ok() ? n->Repo().AddFile(src, {}, {}) : base::Error("write");
      out = h.ok() ? *h : "error " + h.status().message();
    } else if (cmd == "files") {
      auto files = n->Repo().ListFiles(false);
      if (files.ok()) {
        for (const auto& f : *files) out += (out.empty() ? "" : " ") + f.Name + "/" + f.Hash;
      }
      if (out.empty()) out = "-";
    } else if (cmd == "invite") {
      std::string host;
      in >> host;
      auto link = n->Invite(host);
      out = link.ok() ? *link : "error " + link.status().message();
    } else if (cmd == "hasrev") {
      std::string id;
      in >> id;
      out = n->ReverseHub()->Has(id) ? "1" : "0";
    } else if (cmd == "blobs") {
      std::string id;
      in >> id;
      auto b = n->ReverseHub()->BlobsReverse(id, std::chrono::seconds(10));
      if (!b.ok()) {
        out = "error " + b.status().message();
      } else {
        for (const auto& h : *b) out += (out.empty() ? "" : " ") + h;
        if (out.empty()) out = "-";
      }
    } else if (cmd == "fetch") {
      std::string hash;
      in >> hash;
      auto st = lake::FetchBlob(n->Repo(), hash);
      out = st.ok() ? "ok" : "error " + st.message();
    } else if (cmd == "table") {
      std::string name;
      int count = 0;
      in >> name >> count;
      std::vector<std::string> stmts;
      for (int i = 0; i < count; i++) {
        stmts.push_back(fmt::format("COPY (SELECT {} * 1000 + range AS x FROM range(1000)) TO {};", i,
                                    lake::sqlQuote(fmt::format("{}/../{}-{}.parquet", dir, name, i))));
      }
      auto made = lake::runDuckTimed(QF_DUCKDB_BIN, stmts, "SELECT 1", false, {});
      repo::TableEntry t;
      t.Name = name + ".table";
      t.Members = std::vector<std::string>{};
      t.Schema = {{"x", "BIGINT"}};
      for (int i = 0; made.ok() && i < count; i++) {
        auto h = n->Repo().AddFile(fmt::format("{}/../{}-{}.parquet", dir, name, i), {}, {});
        if (h.ok()) t.Members->push_back(*h);
      }
      if (!made.ok()) {
        out = "error " + made.status().message();
      } else if (t.Members->size() != size_t(count)) {
        out = "error add";
      } else {
        auto done = n->Repo().CommitTables({t});
        out = done.ok() ? "ok" : "error " + done.status().message();
      }
    } else if (cmd == "scatter") {
      std::string sql;
      std::getline(in, sql);
      lake::ScatterEnv env;
      env.Repo = &n->Repo();
      env.Library = n->Repo().Config().Library;
      env.Identity = self();
      env.Log = [](std::string_view l) { std::cerr << "scatter: " << l << std::endl; };
      lake::ScatterOpts o;
      o.Json = true;
      o.RequirePeer = true;
      auto got = lake::ScatterRun(env, sql, o);
      if (got.ok()) {
        out = "ok " + got->Output;
        std::replace(out.begin(), out.end(), '\n', ' ');
      } else {
        out = "error " + got.status().message();
      }
    } else if (cmd == "meet") {
      // Redeems another member's invitation while this node runs, so that both know each other.
      std::string link;
      in >> link;
      auto inv = invite::Parse(link);
      if (!inv.ok()) {
        out = "error " + inv.status().message();
      } else {
        auto [met, err] =
            peersync::ConvergeWithin(base::Context::Background(), n->Repo(), inv->Host, inv->Port, inv->Secret);
        out = err.ok() ? "ok" : "error " + err.message();
      }
    } else if (cmd == "hold") {
      std::string host, expect, mode;
      int port = 0, count = 0, seconds = 0;
      in >> host >> port >> expect >> count >> seconds >> mode;
      const sync::SecCfg sec = keys(expect);
      // What each connection says before it falls silent: nothing after proving this node
      // ("proven", the default), an admitted hello ("hello"), or a hello and one vector ("vector").
      const bool hello = mode == "hello" || mode == "vector", vector = mode == "vector";
      const sync::Identity self_id = sync::ProvedIdentity(sec);
      const std::string ih = sync::TopicInfohash(n->Repo().Config().Library);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      std::atomic<int> open{0}, most{0}, opened{0};
      std::vector<std::thread> holders;
      for (int i = 0; i < count; ++i) {
        holders.emplace_back([&] {
          while (std::chrono::steady_clock::now() < until) {
            sync::ClientDialogue d;
            if (sync::OpenClient(d, host, port, ih, std::chrono::seconds(5), &sec, {})) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              continue;
            }
            if (hello && !d.Send(sync::ShortHello(self_id)).ok()) {
              d.Close();
              continue;
            }
            if (vector) {
              bencode::Dict v;
              v["t"] = "vector";
              v["v"] = "{}";
              if (!d.Send(v).ok()) {
                d.Close();
                continue;
              }
            }
            ++opened;
            const int now = ++open;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Held until the other side closes it or the time is up.
            while (std::chrono::steady_clock::now() < until) {
              d.conn->SetReadDeadline(base::DeadlineIn(std::chrono::milliseconds(200)));
              auto m = d.wc->ReadExt();
              if (!m.ok() && !m.status().Is(base::ErrTimeout)) break;
            }
            --open;
            d.Close();
          }
        });
      }
      for (auto& t : holders) t.join();
      out = fmt::format("held {} {}", most.load(), opened.load());
    } else if (cmd == "sync") {
      auto pass = n->Sync(base::Context::Background());
      out = fmt::format("reached {} of {}", pass.Reached, pass.Tried);
    } else if (cmd == "put") {
      std::string coll, id;
      in >> coll >> id;
      auto put = lake::DocPutTS(n->Repo(), coll, {base::Json{{"_id", id}, {"v", id}}});
      out = put.ok() ? "ok" : "error " + put.status().message();
    } else if (cmd == "get") {
      std::string coll, id;
      in >> coll >> id;
      // A reader that keeps the collection here: its members first, then the document.
      (void)lake::FetchMissingMembers(n->Repo(), coll);
      auto doc = lake::DocGet(n->Repo(), coll, id);
      out = !doc.ok() ? "error " + doc.status().message() : doc->empty() ? "none" : "doc " + *doc;
    } else if (cmd == "held") {
      std::string hash;
      in >> hash;
      out = n->Repo().HasBlobLocal(hash) ? "1" : "0";
    } else if (cmd == "push") {
      std::string hash, host;
      int port = 0;
      in >> hash >> host >> port;
      sync::Identity id;
      id.NodeID = n->Repo().Config().NodeID;
      id.NodeName = n->Repo().Config().NodeName;
      auto st = xfer::PushBlobWith(n->Repo(), n->Repo().Config().Library, id, hash, host, port, nullptr);
      out = st.ok() ? "ok" : "error " + st.message();
    } else if (cmd == "targets") {
      for (const auto& t : n->ReverseKeeper()->Targets()) out += (out.empty() ? "" : ",") + t;
      if (out.empty()) out = "-";
    } else if (cmd == "verdicts") {
      for (const auto& [id, ok] : n->Reach()->Verdicts()) {
        out += fmt::format("{}{}={}", out.empty() ? "" : ",", id.substr(0, 10), ok ? 1 : 0);
      }
      if (out.empty()) out = "-";
    } else if (cmd == "nat") {
      auto e = qtransport::Endpoint::Listen(n->Port());
      if (!e.ok()) e = qtransport::Endpoint::Listen(0);
      if (!e.ok()) {
        out = "error " + e.status().message();
      } else {
        ep = std::shared_ptr<qtransport::Endpoint>(std::move(e).value());
        stun::Result found;
        {
          auto sock = ep->StunSocket();
          found = stun::Discover(*sock, stun::Servers(), std::chrono::seconds(2));
        }
        if (found.Agreed()) {
          sync::QuicHost.Set(found.Addr.IP);
          sync::QuicPubPort.Set(found.Addr.Port);
        }
        qtransport::Install(ep, n->Server());
        out = "udp=" + (invite::ownUDP().empty() ? std::string("-") : invite::ownUDP());
      }
    } else if (cmd == "inviteudp") {
      std::string host, udp;
      in >> host >> udp;
      invite::Reach reach;
      reach.Running = true;
      reach.Port = n->Port();
      reach.UDP = udp.empty() ? invite::ownUDP() : udp;
      auto lr = invite::Link(dir, reach, host, n->Repo().Config().Library, n->Repo().Config().NodeID);
      out = lr.ok() ? lr->link : "error " + lr.status().message();
    } else if (cmd == "joinrunning") {
      std::string link;
      int window = 0;
      in >> link >> window;
      auto inv = invite::Parse(link);
      if (!inv.ok()) {
        out = "error " + inv.status().message();
      } else {
        invite::PunchTimes times;
        times.window = std::chrono::seconds(window);
        times.every = std::chrono::seconds(2);
        int replies = 0;
        auto res = invite::JoinRunning(
            n->Repo(), *inv, n->Port(), base::DefaultLogger(),
            [&](const std::string& code) {
              ++replies;
              std::cout << "reply " << code << std::endl;
            },
            nullptr, times);
        out = res.status.ok() ? fmt::format("joined rounds={} recv={} replies={}", res.result.Rounds, res.result.Recv,
                                            replies)
                              : fmt::format("error {} (replies={})", res.status.message(), replies);
      }
    } else if (cmd == "accept") {
      std::string code;
      in >> code;
      auto rep = invite::Accept(code, n->Port(), n->Repo().Config().Library, self(), keys(n->Repo().Config().NodeID));
      out = rep.ok() ? "ok" : "error " + rep.status().message();
    } else if (cmd == "stop") {
      std::cout << "stopped" << std::endl;
      break;
    } else {
      out = "unknown";
    }
    std::cout << out << std::endl;
  }
  if (ep) {
    qtransport::Withdraw();
    ep->Close();
  }
  if (n) (void)n->Stop(base::Context::Background());
  return 0;
}
