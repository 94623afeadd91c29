// brelmont-xfer: the engine's outside transfer tool.
//
//   brelmont-xfer seed PORT MANIFEST
//     Serves every blob of the manifest ("<infohash, 40 hex> <piece length> <length> <path>" per
//     line) by its infohash on TCP PORT over the plain BitTorrent wire (or the secure wire, with a
//     key made at start), until it is stopped.
//   brelmont-xfer fetch HOLDERS DEFPORT INFOHASH PIECELEN LENGTH PARALLEL BLOCK PART ROOTS
//     Fetches one blob from the holders (comma-separated, "host" or "host:port", DEFPORT for those
//     without a port) with PARALLEL connections and requests of BLOCK bytes, checks every piece
//     against the roots file (the concatenated 32-byte piece roots) and writes it into PART.
//     Exits 0 only when the part file is complete.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "keys/keys.h"
#include "merkle/merkle.h"
#include "sync/seed.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace {

using namespace vexil;

int usage() {
  std::fprintf(stderr,
               "usage: brelmont-xfer seed PORT MANIFEST\n"
               "       brelmont-xfer fetch HOLDERS DEFPORT INFOHASH PIECELEN LENGTH PARALLEL BLOCK PART ROOTS\n");
  return 2;
}

void say(const std::string& line) { std::fprintf(stderr, "brelmont-xfer: %s\n", line.c_str()); }

bool parseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

// ---- seed ----

int seed(const std::string& portText, const std::string& manifest) {
  int64_t port = 0;
  if (!parseInt(portText, port) || port < 0 || port > 65535) return usage();
  std::ifstream in(manifest);
  if (!in) {
    say(fmt::format("cannot read {}", manifest));
    return 1;
  }
  std::map<std::string, sync::SeedFile> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Three fields, then the path to the end of the line (it may hold spaces).
    size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1),
           c = b == std::string::npos ? b : line.find(' ', b + 1);
    int64_t pl = 0, len = 0;
    auto ih = base::HexDecode(line.substr(0, a));
    if (c == std::string::npos || !ih.ok() || ih->size() != 20 || !parseInt(line.substr(a + 1, b - a - 1), pl) ||
        !parseInt(line.substr(b + 1, c - b - 1), len)) {
      say(fmt::format("bad manifest line: {}", line));
      return 1;
    }
    sync::SeedFile f;
    f.Path = line.substr(c + 1);
    f.Length = len;
    f.PieceLength = pl;
    files[*ih] = f;
  }
  sync::Server srv;
  // No library is served here: only the manifest's blobs, by their infohashes.
  srv.Library = "brelmont-xfer seeder";
  srv.Port = int(port);
  // A key of its own, made now, so that a pull over the secure wire (as a pushed blob's receiver
  // pulls) reaches the seeder as well as one over the plain wire. Either way only the manifest's
  // blobs are served, by their infohashes.
  srv.PrivSeed = keys::GenerateSeed();
  srv.Pub = keys::KeypairFromSeed(srv.PrivSeed).first;
  srv.ResolveFile = [&files](std::string_view ih) -> std::optional<sync::SeedFile> {
    auto it = files.find(std::string(ih.substr(0, 20)));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  srv.SeedInfohashes = [&files] {
    std::vector<std::string> out;
    for (const auto& [ih, f] : files) out.push_back(ih);
    return out;
  };
  if (auto st = srv.Listen(); !st.ok()) {
    say(st.message());
    return 1;
  }
  say(fmt::format("seeding {} blob(s) on port {}", files.size(), srv.Port));
  // Stopped by a signal; the default action ends the process.
  auto st = srv.Serve();
  if (!st.ok()) say(st.message());
  return st.ok() ? 0 : 1;
}

// ---- fetch ----

struct Holder {
  std::string host;
  int port = 0;
};

struct Job {
  std::string infohash;  // 20 bytes
  int64_t pieceLength = 0, length = 0, block = 0, pieces = 0;
  std::string roots;
  int fd = -1;
  std::mutex mu;
  std::vector<int64_t> todo;  // popped from the back
  std::atomic<int64_t> done{0};

  bool take(int64_t& idx) {
    std::lock_guard<std::mutex> lk(mu);
    if (todo.empty()) return false;
    idx = todo.back();
    todo.pop_back();
    return true;
  }
  void giveBack(int64_t idx) {
    std::lock_guard<std::mutex> lk(mu);
    todo.push_back(idx);
  }
};

base::Status fetchFrom(Job& job, const Holder& h) {
  auto c = base::DialTCP(base::JoinHostPort(h.host, h.port), std::chrono::seconds(10));
  if (!c.ok()) return c.status();
  std::unique_ptr<base::Conn> sock = std::move(c).value();
  (void)sock->SetDeadline(base::DeadlineIn(std::chrono::seconds(60)));
  wire::Conn wc(*sock);
  wc.SetReadLimit(uint32_t(job.block + 64));
  std::string pid = std::string(wire::kPeerIDPrefix) + "brelmontxfer";
  if (auto hs = wc.Handshake(job.infohash, pid); !hs.ok()) return hs.status();
  RETURN_IF_ERROR(wc.WriteMessage(sync::kMsgInterested, {}));
  bool unchoked = false;
  std::string buf(size_t(job.pieceLength), '\0');
  int64_t idx = 0;
  while (job.take(idx)) {
    const int64_t off = idx * job.pieceLength;
    const int64_t size = std::min(job.pieceLength, job.length - off);
    auto fail = [&](base::Status st) {
      job.giveBack(idx);
      return st;
    };
    while (!unchoked) {
      auto m = wc.ReadMessage();
      if (!m.ok()) return fail(m.status());
      if (m->ID == sync::kMsgUnchoke) unchoked = true;
      if (m->ID == sync::kMsgChoke) return fail(base::Error("choked"));
    }
    std::string reqs;
    for (int64_t b = 0; b < size; b += job.block) {
      std::string p;
      wire::PutU32(p, uint32_t(idx));
      wire::PutU32(p, uint32_t(b));
      wire::PutU32(p, uint32_t(std::min(job.block, size - b)));
      if (auto st = wc.WriteMessage(sync::kMsgRequest, p); !st.ok()) return fail(st);
    }
    int64_t got = 0;
    while (got < size) {
      auto m = wc.ReadMessage();
      if (!m.ok()) return fail(m.status());
      (void)sock->SetDeadline(base::DeadlineIn(std::chrono::seconds(60)));
      if (m->ID == sync::kMsgChoke) return fail(base::Error("choked mid-piece"));
      if (m->ID != sync::kMsgPiece || m->Payload.size() < 8) continue;
      int64_t i = wire::GetU32(m->Payload, 0), b = wire::GetU32(m->Payload, 4);
      int64_t n = int64_t(m->Payload.size()) - 8;
      if (i != idx || b + n > size) continue;
      std::memcpy(buf.data() + b, m->Payload.data() + 8, size_t(n));
      got += n;
    }
    std::string_view data(buf.data(), size_t(size));
    if (merkle::HashBytes(merkle::PieceRootOf(data, job.pieceLength)) != job.roots.substr(size_t(idx) * 32, 32)) {
      return fail(base::Errorf("piece {} from {} failed verification", idx, base::JoinHostPort(h.host, h.port)));
    }
    size_t w = 0;
    while (w < data.size()) {
      ssize_t n = ::pwrite(job.fd, data.data() + w, data.size() - w, off + off_t(w));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(base::Errorf("write: {}", std::strerror(errno)));
      w += size_t(n);
    }
    ++job.done;
  }
  return base::Status();
}

int fetch(char** a) {
  Job job;
  int64_t defPort = 0, parallel = 0;
  auto ih = base::HexDecode(a[2]);
  if (!parseInt(a[1], defPort) || !ih.ok() || ih->size() != 20 || !parseInt(a[3], job.pieceLength) ||
      !parseInt(a[4], job.length) || !parseInt(a[5], parallel) || !parseInt(a[6], job.block) ||
      job.pieceLength <= 0 || job.length <= 0 || parallel < 1 || job.block <= 0 ||
      job.block > sync::kMaxSeedRequest) {
    return usage();
  }
  job.infohash = *ih;
  std::vector<Holder> holders;
  std::string list = a[0];
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      auto hp = base::SplitHostPort(item);
      if (hp.ok() && !hp->first.empty() && hp->second > 0) {
        holders.push_back({hp->first, hp->second});
      } else {
        holders.push_back({item, int(defPort)});
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (holders.empty()) {
    say("no holders");
    return 1;
  }
  job.pieces = (job.length + job.pieceLength - 1) / job.pieceLength;
  auto roots = base::ReadFile(a[8]);
  if (!roots.ok() || int64_t(roots->size()) != job.pieces * 32) {
    say(fmt::format("roots file {} does not hold {} piece root(s)", a[8], job.pieces));
    return 1;
  }
  job.roots = *roots;
  job.fd = ::open(a[7], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (job.fd < 0) {
    say(fmt::format("open {}: {}", a[7], std::strerror(errno)));
    return 1;
  }
  if (::ftruncate(job.fd, job.length) != 0) {
    say(fmt::format("size {}: {}", a[7], std::strerror(errno)));
    return 1;
  }
  for (int64_t i = job.pieces - 1; i >= 0; --i) job.todo.push_back(i);
  std::mutex emu;
  std::string lastErr;
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&, w] {
      // A worker that loses its holder tries the others in turn.
      for (size_t k = 0; k < holders.size(); ++k) {
        const Holder& h = holders[(size_t(w) + k) % holders.size()];
        base::Status st = fetchFrom(job, h);
        if (st.ok()) return;
        std::lock_guard<std::mutex> lk(emu);
        lastErr = fmt::format("{}: {}", base::JoinHostPort(h.host, h.port), st.message());
      }
    });
  }
  for (auto& t : workers) t.join();
  const bool complete = job.done.load() == job.pieces;
  const bool synced = ::fsync(job.fd) == 0;
  ::close(job.fd);
  if (!complete || !synced) {
    say(fmt::format("fetched {} of {} piece(s){}", job.done.load(), job.pieces,
                    lastErr.empty() ? "" : "; last error: " + lastErr));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "seed" && argc == 4) return seed(argv[2], argv[3]);
  if (cmd == "fetch" && argc == 11) return fetch(argv + 2);
  return usage();
}
