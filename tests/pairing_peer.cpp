// A test-only program for the pairing scenarios, one role per process, driven by line commands on
// standard input with one answer line each on standard output:
//   pairing_peer offer <listen host:port> <address named in the code>
//       "open" opens an offer and answers its code; "wait" answers "link <text>" or "none".
//   pairing_peer send
//       "send <code>" sends a fixed link to the code's offer: "ok <ms>" or "err <ms> <message>".
//   pairing_peer stranger <target ip> <port> <connections per source> <paced 0|1> <source,source,…>
//       keeps that many connections per source address open to the target, each begun with a
//       frame's length and then silent (or a byte every 200 ms), and opens one again as soon as
//       the target closes it; answers "started", then to every line the number of connections
//       made so far, and runs until its input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appnode/pairing.h"
#include "base/loopback_test.h"
#include "base/net.h"

namespace {

using namespace std::chrono_literals;
using quillfort::node::Offer;

std::unique_ptr<base::Conn> dialFrom(const std::string& source, const std::string& target, int port) {
  const int fd = base::ConnectFrom(source, target, port);
  return fd < 0 ? nullptr : base::ConnFromFd(fd);
}

void answer(const std::string& line) {
  std::cout << line << std::endl;
}

int offer(const std::string& listen, const std::string& named) {
  std::unique_ptr<Offer> o;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open") {
      o.reset();
      auto opened = Offer::listenOn(listen, {named});
      if (!opened.ok()) {
        answer("err " + opened.status().message());
        continue;
      }
      o = std::move(opened).value();
      answer(o->Code());
    } else if (line == "wait" && o) {
      auto link = o->WaitLink();
      answer(link ? "link " + *link : "none");
    } else {
      answer("err unknown command");
    }
  }
  return 0;
}

int send() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("send ", 0) != 0) {
      answer("err 0 unknown command");
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    base::Status st = quillfort::node::SendLink(line.substr(5), [](const std::string& host) -> base::Result<std::string> {
      return "vexil://" + host + ":27930/quillfort-crowd?inv=s#node";
    });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    answer((st.ok() ? "ok " : "err ") + std::to_string(ms.count()) + (st.ok() ? "" : " " + st.message()));
  }
  return 0;
}

int stranger(const std::string& target, int port, int perSource, bool paced, const std::string& sources) {
  std::vector<std::string> from;
  for (size_t pos = 0; pos <= sources.size();) {
    size_t comma = sources.find(',', pos);
    if (comma == std::string::npos) comma = sources.size();
    from.push_back(sources.substr(pos, comma - pos));
    pos = comma + 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
  std::vector<std::thread> threads;
  for (const std::string& source : from) {
    for (int i = 0; i < perSource; ++i) {
      threads.emplace_back([&, source] {
        while (!stop) {
          auto c = dialFrom(source, target, port);  // none while no offer listens
          if (c != nullptr) ++made;
          char b;
          for (bool open = c != nullptr && c->Write(std::string("\x00\x00\x20\x00", 4)).ok(); open && !stop;) {
            if (paced && !c->Write("x", 1).ok()) break;
            c->SetReadDeadline(base::DeadlineIn(200ms));
            auto n = c->Read(&b, 1);
            open = n.ok() || n.status().Is(base::ErrTimeout);
          }
          std::this_thread::sleep_for(20ms);  // a connection closed is opened again (sparing the ports)
        }
      });
    }
  }
  answer("started");
  std::string line;
  while (std::getline(std::cin, line)) answer(std::to_string(made.load()));
  stop = true;
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "offer") return offer(a[1], a[2]);
  if (a.size() == 1 && a[0] == "send") return send();
  if (a.size() == 6 && a[0] == "stranger") return stranger(a[1], std::stoi(a[2]), std::stoi(a[3]), a[4] == "1", a[5]);
  std::fprintf(stderr, "usage: pairing_peer offer|send|stranger …\n");
  return 2;
}
