// A test-only engine node for the reverse-channel scenarios: a node with the reverse switch on
// (as the host program runs it), driven by line commands on standard input, one answer line each
// on standard output; its log goes to standard error.
//
//   reverse_node <dir> <name> <sync port> <sync every ms> <fresh-fail ms> <stun server>...
//
// Commands: start <library>; join <link>; id; add <name> <bytes>; files; invite <host:port>;
// hasrev <node id>; blobs <node id>; fetch <hash>; held <hash>; push <hash> <host> <port>;
// targets; verdicts; stop.
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "lake/fetch.h"
#include "stun/stun.h"
#include "node/node.h"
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
  sync::ListenPort.Set(cfg.Listen);
  stun::SetServers(std::vector<std::string>(argv + 6, argv + argc));
  std::unique_ptr<node::Node> n;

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
    } else if (cmd == "stop") {
      std::cout << "stopped" << std::endl;
      break;
    } else {
      out = "unknown";
    }
    std::cout << out << std::endl;
  }
  if (n) (void)n->Stop(base::Context::Background());
  return 0;
}
