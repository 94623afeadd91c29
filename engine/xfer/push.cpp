/*
 * Three flows share the catalog record and the infohash derived from its name, length, piece
 * length and root. PushBlobWith runs a short-lived server on its own thread for the length of one
 * push, and that server must be closed and joined before the function's locals go away.
 * StartSeeder turns the catalog into a manifest, then spawns the tool and hands its process id to
 * a ToolProcess, which owns it until Stop has reaped it. Fetch spawns the same tool, waits for it,
 * and rehashes the part file before the repository adopts it. Failures come back as a Status or
 * Result.
 */
#include "xfer/push.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "merkle/merkle.h"
#include "peersync/replica.h"
#include "repo/sqlite.h"
#include "sync/dial.h"
#include "sync/requests.h"
#include "sync/server.h"
#include "xfer/torrent.h"

// POSIX leaves this declaration to the program. spawn passes it on, so the tool inherits this
// process's environment.
extern char** environ;

namespace vexil::xfer {

namespace {

// The transfer component's log prefix.
constexpr std::string_view kLogPrefix = "xfer: ";

// Malformed hex yields an empty string, the same as an empty key, so callers get no separate error
// from here.
std::string decodeKey(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

// The addresses a host name stands for, as the server writes remote hosts.
std::set<std::string> addressesOf(const std::string& host) {
  std::set<std::string> out;
  // The name itself goes in first, so a literal address is still matched when the lookup below
  // fails.
  out.insert(host);
  addrinfo hints{};
  // Without a socket type getaddrinfo may return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.insert(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

// The known peer recorded at host:port, if any.
std::string knownPeerAt(repo::Repo& r, const std::string& host, int port) {
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return "";
  for (const repo::PeerInfo& p : *peers) {
    if (p.Host == host && p.Port == port) return p.NodeID;
  }
  return "";
}

}  // namespace

base::Status PushBlobWith(repo::Repo& r, const std::string& library, const sync::Identity& id,
                          const std::string& hash, const std::string& host, int port,
                          const std::function<void(int64_t sent, int64_t total)>& progress) {
  // 1. The catalog record and the blob's infohash.
  ASSIGN_OR_RETURN(repo::FileRec rec, r.FileRecord(hash));
  ASSIGN_OR_RETURN(std::string ih, InfohashV2(rec.Name, rec.Length, rec.PieceLength, mustHex(hash)));
  // The v2 infohash is a 32-byte SHA-256; peer handshakes carry only its first 20 bytes, so the
  // temporary seed is looked up by that prefix.
  const std::string ih20 = ih.substr(0, 20);
  const std::string expect = knownPeerAt(r, host, port);

  // 2. A temporary seed that offers this blob only, to the target's host only. With no admission
  // hooks its dialogue admits nobody but this node.
  auto local = peersync::Replica(r);
  sync::Server srv;
  srv.Library = library;
  srv.Identity = id;
  srv.Local = local;
  srv.Port = 0;
  srv.PrivSeed = decodeKey(r.Config().PrivateKey);
  srv.Pub = decodeKey(r.Config().PublicKey);
  auto lease = r.LeaseBlobs({hash});  // the blob stays while the peer pulls it
  const std::string blobPath = r.BlobPathEnsured(hash);
  // The callbacks capture copies because the server runs them on threads other than this one.
  srv.ResolveFile = [ih20, rec, blobPath, hash](std::string_view want) -> std::optional<sync::SeedFile> {
    if (want.size() != 20 || want != ih20) return std::nullopt;
    return SeedFile(rec.Name, blobPath, rec.Length, rec.PieceLength, hash);
  };
  srv.SeedInfohashes = [ih20] { return std::vector<std::string>{ih20}; };
  const std::set<std::string> allowed = addressesOf(host);
  // Hosts are compared as text without their port, which is why allowed holds numeric addresses
  // next to the given name.
  srv.SeedAllowed = [allowed](const std::string& remote) { return allowed.count(sync::HostOf(remote)) > 0; };
  // An unknown peer leaves expect empty; the first test then refuses everyone, so an empty node id
  // can never match an empty expectation.
  srv.SeedAllowedID = [expect](const std::string& node) { return !expect.empty() && node == expect; };

  // 3-4. Listening and serving; the server is closed on every way out.
  RETURN_IF_ERROR(srv.Listen());
  std::thread serving([&srv] { (void)srv.Serve(); });
  // Declared after srv and serving, so it is destroyed before them. Close ends Serve and lets join
  // return; without the join, destroying a running std::thread would terminate the process, and
  // the thread would use a dead srv.
  struct Closer {
    sync::Server& s;
    std::thread& t;
    ~Closer() {
      s.Close();
      if (t.joinable()) t.join();
    }
  } closer{srv, serving};
  // Waits at most 50 times 20 ms, one second, for a real port, because PushWith below tells the
  // peer which port to dial back to.
  for (int i = 0; i < 50 && srv.Port == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (srv.Port == 0) return base::Error("temp seed failed to listen");

  // 5. The push over the secure wire.
  sync::SecCfg sec{decodeKey(r.Config().PrivateKey), decodeKey(r.Config().PublicKey), expect, {}};
  sync::PushOptions opts;
  opts.BlobPath = blobPath;
  opts.Progress = progress;
  base::Status st = sync::PushWith(host, port, library, id, *local, hash, srv.Port, &sec, kPushTimeout, &opts);
  base::Wipe(sec.PrivSeed);
  base::Wipe(srv.PrivSeed);
  return st;
}

base::Result<int> WriteManifest(repo::Repo& r, const std::string& path) {
  struct Row {
    std::string hash, name;
    int64_t length = 0, pieceLength = 0;
  };
  std::vector<Row> rows;
  {
    ASSIGN_OR_RETURN(auto lease, r.DB().Acquire());
    ASSIGN_OR_RETURN(auto st, lease->Prepare("SELECT hash, name, length, piece_length FROM files WHERE deleted = 0"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      rows.push_back(Row{st.Text(0), st.Text(1), st.Int64(2), st.Int64(3)});
    }
  }
  // The whole text is built before the file is opened with O_TRUNC, so an infohash error leaves an
  // earlier manifest untouched.
  std::string text;
  int lines = 0;
  for (const Row& row : rows) {
    // Files known to the catalog but not held here are skipped and not counted, so the result can
    // be smaller than the number of rows.
    if (!r.HasBlobLocal(row.hash)) continue;
    ASSIGN_OR_RETURN(std::string ih, InfohashV2(row.name, row.length, row.pieceLength, mustHex(row.hash)));
    // One line is the truncated infohash as 40 hex digits, the piece length, the length and the
    // blob path, separated by spaces.
    text += fmt::format("{} {} {} {}\n", base::HexEncode(ih.substr(0, 20)), row.pieceLength, row.length,
                        r.BlobPath(row.hash));
    ++lines;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Errorf("write {}: {}", path, std::strerror(e));
    }
    off += size_t(w);
  }
  // Some file systems report a delayed write error only at close, so it counts as a failure here.
  if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
  return lines;
}

// ---- The tool ---------------------------------------------------------------------------------

namespace {

// Starts the tool with args; its standard error is ours, its standard output goes to out_fd
// (-1: discarded).
base::Result<pid_t> spawn(const std::string& tool, const std::vector<std::string>& args, bool outToErr) {
  // The child applies these actions in the order they are added. With outToErr its output joins
  // our standard error, otherwise it is discarded; input is empty either way, and descriptors from
  // 3 up are closed so the tool does not inherit the library's open files and sockets.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outToErr) {
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals. Clearing the mask and restoring the defaults
  // keeps SIGTERM from ToolProcess::Stop effective even if this process blocks or ignores it.
  sigset_t none, defs;
  sigemptyset(&none);
  sigemptyset(&defs);
  sigaddset(&defs, SIGPIPE);
  sigaddset(&defs, SIGTERM);
  sigaddset(&defs, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> all = args;
  all.insert(all.begin(), tool);
  // The pointers refer into the strings of all, which must stay unchanged until posix_spawn
  // returns. The list ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The path comes from the caller and is run as given, never looked up.
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Errorf("fork/exec {}: {}", tool, std::strerror(rc));
  return pid;
}

std::string exitText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal: {}", strsignal(WTERMSIG(st)));
  return "unknown exit";
}

}  // namespace

ToolProcess::~ToolProcess() { Stop(); }

void ToolProcess::Stop(std::chrono::milliseconds grace) {
  // Makes a second call, or the destructor after an explicit Stop, do nothing. It also keeps kill
  // from getting 0 or -1, which would signal a whole group or every reachable process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    // waitpid returns 0 while the tool still runs. An error other than EINTR, such as ECHILD,
    // means there is nothing left to reap, so waiting on would be pointless.
    if (w == pid_ || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so a blocking wait is acceptable here; it is repeated only when
      // a signal interrupts it.
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the id may be reused by the system, so it must not be signalled again.
  pid_ = -1;
}

base::Result<std::unique_ptr<ToolProcess>> StartSeeder(repo::Repo& r, const std::string& tool, int port) {
  const std::string manifest = (std::filesystem::path(r.Root()) / kManifestName).string();
  // The manifest has to be complete before the tool starts, since the tool gets only its path. It
  // is rewritten on each start, and an empty one still starts the tool.
  ASSIGN_OR_RETURN(int n, WriteManifest(r, manifest));
  ASSIGN_OR_RETURN(pid_t pid, spawn(tool, {"seed", std::to_string(port), manifest}, false));
  base::LogLine(fmt::format("{}sidecar seeding {} blob(s) on port {}", kLogPrefix, n, port));
  // From here the returned object owns the process: dropping it stops the seeder.
  return std::make_unique<ToolProcess>(pid);
}

int autoParallelFor(int64_t pieces, int cpus) {
  // With 12 processors this gives 6, with 2 it is raised to 4, and with 64 it is cut to 16. The
  // next line then limits it to the pieces, so 3 pieces give 3, while 0 pieces still give 1.
  int64_t p = std::clamp(cpus / 2, 4, 16);
  return int(std::max<int64_t>(1, std::min<int64_t>(p, pieces)));
}

int AutoParallel(int64_t pieces) {
  // hardware_concurrency may return 0 when the count is unknown; that is taken as 1 and ends up as
  // the minimum of 4.
  return autoParallelFor(pieces, int(std::max(1u, std::thread::hardware_concurrency())));
}

base::Status Fetch(repo::Repo& r, const std::string& tool, const std::string& hash,
                   const std::vector<std::string>& holders, int default_port, int parallel) {
  // 1-3. The record, its piece layer and infohash.
  ASSIGN_OR_RETURN(repo::FileRec rec, r.FileRecord(hash));
  // A file that fits in one piece has no piece layer to check against. The first test also keeps
  // the division below from seeing zero.
  if (rec.PieceLength <= 0 || rec.Length <= rec.PieceLength) {
    return base::Error("single-piece files go through the wire fetch, not the transfer tool");
  }
  auto layer = r.PieceLayer(hash);
  if (!layer.ok() || layer->empty()) return base::Errorf("missing piece layer for {}", base::Short(hash, 10));
  ASSIGN_OR_RETURN(std::string ih, InfohashV2(rec.Name, rec.Length, rec.PieceLength, mustHex(hash)));
  // Rounds up so a short last piece counts: 200000 bytes in pieces of 65536 give 4.
  const int64_t pieces = (rec.Length + rec.PieceLength - 1) / rec.PieceLength;
  // 4. The parallel count.
  if (parallel < 1) parallel = AutoParallel(pieces);
  // 5. The roots file beside the part file.
  const std::string part = r.PartPath(hash);
  const std::string roots = part + ".roots";
  RETURN_IF_ERROR(base::MakeDirs(std::filesystem::path(part).parent_path().string(), 0755));
  {
    int fd = ::open(roots.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errorf("open {}: {}", roots, std::strerror(errno));
    size_t off = 0;
    while (off < layer->size()) {
      ssize_t w = ::write(fd, layer->data() + off, layer->size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(fd);
        // The guard that removes the roots file is declared further down, so this exit cleans up
        // itself.
        std::remove(roots.c_str());
        return base::Errorf("write {}: {}", roots, std::strerror(e));
      }
      off += size_t(w);
    }
    ::close(fd);
  }
  // Removes the roots file on every later return, which is after the tool has been reaped or has
  // failed to start.
  struct RemoveRoots {
    const std::string& p;
    ~RemoveRoots() { std::remove(p.c_str()); }
  } removeRoots{roots};

  // 6-7. The tool's run.
  std::string joined;
  for (size_t i = 0; i < holders.size(); ++i) joined += (i ? "," : "") + holders[i];
  // The arguments are positional, so their order is a contract with the tool. The last one to
  // spawn sends the tool's output to our standard error.
  auto pid = spawn(tool,
                   {"fetch", joined, std::to_string(default_port), base::HexEncode(ih.substr(0, 20)),
                    std::to_string(rec.PieceLength), std::to_string(rec.Length), std::to_string(parallel),
                    std::to_string(kXferBlock), part, roots},
                   true);
  if (!pid.ok()) return base::Wrap(pid.status(), "sidecar fetch failed");
  int st = 0;
  // Blocks without a time limit until the tool ends; only interrupted waits are repeated.
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return base::Errorf("sidecar fetch failed: {}", exitText(st));

  // 8. The tool's word is not taken: the part file must hash to the catalog's root.
  auto blocks = merkle::HashBlocksFile(part);
  if (!blocks.ok()) return base::Wrap(blocks.status(), "sidecar fetch failed");
  // Checked before the tree is built, so a short or overlong file gets an error that names both
  // sizes.
  if (blocks->Length != rec.Length) {
    return base::Errorf("sidecar fetch failed: the tool left {} of {} byte(s)", blocks->Length, rec.Length);
  }
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, rec.PieceLength);
  // Both the root and the whole piece layer must match the catalog. On a mismatch the part file is
  // not adopted.
  if (!tree.ok() || base::HexEncode(tree->PiecesRoot) != hash || tree->PieceLayer != *layer) {
    return base::Error("sidecar fetch failed: the tool's file does not match the blob's roots");
  }
  return r.AdoptBlob(hash, part);
}

}  // namespace vexil::xfer
