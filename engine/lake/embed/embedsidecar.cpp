// The two local llama-server sidecars (the built-in embedder and the decision embedder): finding
// the installed files, starting the processes, waiting for them, and talking to them over HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "lake/human.h"

#include <openssl/evp.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vexil::lake {

namespace {

using namespace std::chrono_literals;

std::string trim(std::string_view s) {
  // The half-open range [a, b) shrinks from both ends, and blank input ends with a == b and an
  // empty string. The casts matter because isspace is undefined for negative char values.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string env(const std::string& name) { return envLookup(name).value_or(""); }

bool plainFileWithBytes(const std::string& p) {
  struct stat st;
  // stat follows symbolic links, so a link to a model counts. An empty file does not, which keeps
  // a download that got no bytes from passing as installed.
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// "a/b/c" gives "a/b", "/x" gives "/" and a bare name gives ".", so the result can be used as a
// directory in each case.
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// ---- Processes ----------------------------------------------------------------------------------

// One started sidecar; a waiter thread marks its exit.
struct Proc {
  pid_t pid = -1;
  // Stays -1 when the kernel gives no descriptor; the users of this field test for that.
  int pidfd = -1;
  // Atomic because ensure and waitUp read it without holding mu.
  std::atomic<bool> exited{false};
  std::mutex mu;
  std::condition_variable cv;
};

std::mutex g_procs_mu;
// Entries stay here after their process has exited, until StopSidecarsForTest takes the list.
std::vector<std::shared_ptr<Proc>> g_procs;  // every process started here, for the test stop

// The detached thread holds its own shared pointer, so the Proc outlives a Sidecar that has moved
// on to a newer process.
void startWaiter(const std::shared_ptr<Proc>& p) {
  std::thread([p] {
    if (p->pidfd >= 0) {
      // A pidfd becomes readable when its process exits. Without one, the waitpid below does the
      // waiting alone.
      struct pollfd pf = {p->pidfd, POLLIN, 0};
      while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
      }
    }
    int st = 0;
    // This collects the child, which would otherwise stay behind as a zombie.
    while (::waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {
    }
    {
      // The flag changes under the lock so that a thread between testing its condition and going
      // to sleep cannot miss the notification.
      std::lock_guard<std::mutex> lk(p->mu);
      p->exited = true;
    }
    p->cv.notify_all();
  }).detach();
}

// Owner and mode checks of what the sidecar runs: it, its directory and the embedding directory
// belong to this user (or root) and nobody else may write them.
base::Status checkRunnable(const std::string& server) {
  const uid_t me = ::getuid();
  // The directories count as much as the file, because whoever can write a directory can replace
  // what is in it.
  for (const std::string& p : {server, dirOf(server), EmbedDir()}) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;  // a missing file fails at the start itself
    // 022 covers write access for group and others: mode 0755 passes, while 0775 leaves 020 and is
    // refused.
    if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & 022) != 0) {
      return base::Errorf("{} is writable by other users; refusing to run it", p);
    }
  }
  return base::Status();
}

struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  // With -1 the child's output goes to /dev/null. The caller keeps ownership of the descriptor and
  // closes it after the spawn.
  int out_fd = -1;  // standard output and error
};

// Starts the program without waiting for it. The caller must collect the returned pid, through
// startWaiter or its own waitpid.
base::Result<pid_t> spawn(const SpawnSpec& s) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (s.out_fd >= 0) {
    // The copies made by dup2 lack the close-on-exec flag, so they stay open in the child although
    // out_fd itself was opened with it.
    posix_spawn_file_actions_adddup2(&fa, s.out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, s.out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
  // File actions run in the order they were added, so this must follow the dup2 calls. It keeps
  // the node's other files and sockets out of a long-lived child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defs;
  sigemptyset(&none);
  sigemptyset(&defs);
  // An ignored signal stays ignored across exec and so does a blocked mask, so both are reset to
  // keep the node's own signal setup away from the child.
  sigaddset(&defs, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv, envp;
  // The pointers refer to the strings inside s, which outlive the call. Both arrays must end with
  // a null pointer.
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : s.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as given, without a search through PATH.
  const int rc = ::posix_spawn(&pid, s.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return base::Errorf("fork/exec {}: {}", s.argv[0], std::strerror(rc));
  return pid;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// ---- HTTP with a sidecar ----------------------------------------------------------------------

bool healthy(const std::string& url, const base::Context& ctx) {
  base::HttpRequest req;
  req.url = url + "/health";
  // Short, because waitUp polls with this call and has a deadline of its own to keep.
  req.timeout = 2s;
  auto r = base::HttpDo(ctx, req);
  // A server that listens but is still loading its model answers with another status, so it does
  // not count as up yet.
  return r.ok() && r->status == 200;
}

base::Result<base::HttpResponse> postJSON(const base::Context& ctx, const std::string& url,
                                          const std::string& body, std::chrono::milliseconds limit) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = limit;
  return base::HttpDo(ctx, req);
}

// ---- Sidecar state ---------------------------------------------------------------------------------

struct Sidecar {
  // Guards proc and is held through the start in ensure, so two callers cannot both start a
  // process for the same sidecar.
  std::mutex mu;
  std::shared_ptr<Proc> proc;
};
Sidecar g_embed, g_bge;

std::mutex g_owner_mu;
// When set, answers in place of the tables under /proc/net.
std::function<int64_t(int64_t)> g_owner_fn;

struct Kind {
  bool builtin;
  std::string name() const { return builtin ? "built-in embedder" : "decision embedder"; }
};

base::Status portTaken(bool builtin, int64_t port) {
  if (builtin) return base::Errorf("port {} is taken by something that is not an embedding server; set VEXIL_EMBED_PORT", port);
  return base::Errorf("port {} (the decision embedder's: VEXIL_EMBED_PORT + 1) is taken by something that is not an embedding server", port);
}

// Tests the port by binding and listening on it, then lets it go, so the sidecar can take it next.
bool portFree(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The range is tested before bind because the 16-bit cast above wraps: 65616 would become port
  // 80. EmbedPort itself sets no upper bound.
  bool ok = port > 0 && port < 65536 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Waits for url to answer, up to limit. The built-in sidecar's wait lets go of its lock while it
// sleeps; the decision sidecar's keeps it.
bool waitUp(bool builtin, Sidecar& sc, std::unique_lock<std::mutex>& lk, const std::string& url,
            std::chrono::seconds limit, const base::Context& ctx) {
  // Returns false on the deadline, on cancellation and as soon as the process has exited. The
  // caller tells cancellation apart by asking ctx again.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (healthy(url, ctx)) return true;
    // Taken anew on every round, since another thread may replace sc.proc while the lock is
    // released.
    std::shared_ptr<Proc> p = sc.proc;
    if (p && p->exited) return false;
    if (std::chrono::steady_clock::now() >= deadline || ctx.Done()) return false;
    if (builtin) {
      // Other callers can enter ensure during the sleep; they find the process in sc.proc and wait
      // for it too.
      lk.unlock();
      ctx.SleepFor(250ms);
      lk.lock();
    } else {
      // The exit wakes the sleep early.
      std::unique_lock<std::mutex> pl(p ? p->mu : g_procs_mu, std::defer_lock);
      if (p) {
        pl.lock();
        p->cv.wait_for(pl, 100ms, [&] { return p->exited.load(); });
        pl.unlock();
      } else {
        ctx.SleepFor(100ms);
      }
    }
    // One last question after the deadline catches a server that came up during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return healthy(url, ctx);
  }
}

// Returns the URL of a healthy server in one of three ways: one that already answers, one started
// here, or one that an earlier call started and that is still loading. The sidecar's lock is held
// on entry to each step.
base::Result<std::string> ensure(bool builtin, const base::Context& ctx) {
  Sidecar& sc = builtin ? g_embed : g_bge;
  std::unique_lock<std::mutex> lk(sc.mu);
  // The decision embedder uses the port after the built-in one's, 11436 when nothing is set.
  const int64_t port = builtin ? EmbedPort() : EmbedPort() + 1;
  const std::string url = builtin ? embedBaseURL() : bgeURL();
  const std::string logPath = builtin ? embedLogPath() : bgeLogPath();
  const std::string who = builtin ? "built-in embedder" : "decision embedder";
  // Asked before the installed files are looked at, so a running server stays usable even if its
  // files are gone.
  if (healthy(url, ctx)) {
    // A server already answering is used only when this user runs it: another user's would read
    // every text and choose every vector.
    if (listenerUID(port) != static_cast<int64_t>(::getuid())) return portTaken(builtin, port);
    return url;
  }
  if (builtin ? !EmbedInstalled() : !BgeSmallInstalled()) {
    if (builtin) {
      return base::Errorf(
          "the built-in embedder is not installed — llama.cpp {} and {} (~160 MB) are not in the embedding directory; "
          "or set VEXIL_EMBEDDER",
          embedServerBuild, "nomic-embed-text-v1.5.Q8_0.gguf");
    }
    return base::Error("the decision embedder (bge-small) is not installed — its model is not in the embedding directory");
  }
  // A process that has exited is treated like none at all, so a crashed sidecar is started again
  // by the next call.
  if (!sc.proc || sc.proc->exited) {
    // Nothing healthy answered above, so whatever still holds the port is not a usable server, and
    // a new one could not bind.
    if (!portFree(port)) return portTaken(builtin, port);
    const std::string server = EmbedServerPath();
    if (base::Status st = checkRunnable(server); !st.ok()) return st;
    const std::string threads = embedThreads(static_cast<int>(std::thread::hardware_concurrency()));
    SpawnSpec s;
    s.argv = builtin ? embedArgv(port, threads) : bgeArgv(port, threads);
    s.envp = sidecarEnv(processEnv(), dirOf(server));
    s.cwd = dirOf(server);
    // Appending keeps the output of earlier starts. If the log cannot be opened, the -1 sends the
    // output to /dev/null and the start goes ahead.
    s.out_fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto pid = spawn(s);
    // The child has its own duplicates, so the parent's copy is no longer needed.
    if (s.out_fd >= 0) ::close(s.out_fd);
    if (!pid.ok()) return base::WrapAs(pid.status(), fmt::format("starting {}: {}", server, pid.status().message()));
    auto p = std::make_shared<Proc>();
    p->pid = *pid;
    // Opened before the waiter starts: the child has not been collected yet, so its pid cannot
    // have passed to another process.
    p->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    {
      std::lock_guard<std::mutex> g(g_procs_mu);
      g_procs.push_back(p);
    }
    // Stored before the wait, because waitUp reads it to notice an early exit and other callers
    // must see that a start is under way.
    sc.proc = p;
    startWaiter(p);
    // A process that is merely slow is not stopped on timeout; it stays in sc.proc, and the next
    // call goes on waiting for it.
    if (!waitUp(builtin, sc, lk, url, 60s, ctx)) {
      if (ctx.Done()) return base::Wrap(ctx.Err(), who);
      return base::Errorf("the {} did not answer on {} within 60 s (see {})", who, url, logPath);
    }
    return url;
  }
  // Reached when an earlier call started the process and it still runs, so no second one is
  // launched.
  if (!waitUp(builtin, sc, lk, url, 30s, ctx)) {
    if (ctx.Done()) return base::Wrap(ctx.Err(), who);
    return base::Errorf("the {} did not answer on {} within 30 s (see {})", who, url, logPath);
  }
  return url;
}

// Reads the fields a sidecar's embeddings reply holds. A value of the wrong type is a decoding
// failure.
struct EmbReply {
  // Empty means the reply reported no error.
  std::string message;
  std::vector<std::pair<int64_t, std::vector<double>>> data;  // (index or -1, embedding)
};

// Missing and null fields are treated alike and leave their defaults; any other wrong type fails
// the whole reply. Counts, ranges and lengths are left to the callers.
base::Result<EmbReply> decodeEmbReply(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok()) return j.status();
  EmbReply out;
  if (!j->is_object()) return base::Error("json: cannot unmarshal non-object into the reply");
  if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
    if (!e->is_object()) return base::Error("json: cannot unmarshal error of the wrong type");
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return base::Error("json: cannot unmarshal error.message of the wrong type");
      out.message = m->get<std::string>();
    }
  }
  if (auto d = j->find("data"); d != j->end() && !d->is_null()) {
    if (!d->is_array()) return base::Error("json: cannot unmarshal data of the wrong type");
    for (const auto& o : *d) {
      if (!o.is_object()) return base::Error("json: cannot unmarshal a data entry of the wrong type");
      // An entry without an index counts as 0. That suits a reply to a single text, while several
      // such entries fail the duplicate test in bgePost.
      int64_t idx = 0;
      if (auto i = o.find("index"); i != o.end() && !i->is_null()) {
        if (!i->is_number_integer()) return base::Error("json: cannot unmarshal index of the wrong type");
        idx = i->get<int64_t>();
      }
      std::vector<double> v;
      if (auto em = o.find("embedding"); em != o.end() && !em->is_null()) {
        if (!em->is_array()) return base::Error("json: cannot unmarshal embedding of the wrong type");
        for (const auto& x : *em) {
          if (!x.is_number()) return base::Error("json: cannot unmarshal a component of the wrong type");
          v.push_back(x.get<double>());
        }
      }
      out.data.emplace_back(idx, std::move(v));
    }
  }
  return out;
}

// The texts are taken by value because blank ones are rewritten here, and EmbedBgeSmall may still
// need its batch for the retry.
base::Result<std::vector<Vector>> bgePost(const base::Context& ctx, const std::string& url,
                                          std::vector<std::string> texts) {
  for (auto& t : texts) {
    // A blank text is sent as one space, so it still gets a vector and the positions of the others
    // stay as they were.
    if (trim(t).empty()) t = " ";
  }
  base::Json body = base::Json::object();
  body["input"] = base::Json::array();
  for (const auto& t : texts) body["input"].push_back(base::ValidUtf8(t));
  auto enc = base::EncodeJson(body);
  if (!enc.ok()) return base::Wrap(enc.status(), "decision embedder");
  auto r = postJSON(ctx, url + "/v1/embeddings", *enc, 120s);
  if (!r.ok()) return base::Wrap(r.status(), "decision embedder");
  auto rep = decodeEmbReply(r->body);
  if (!rep.ok()) {
    return base::WrapAs(rep.status(), fmt::format("decision embedder reply unreadable (HTTP {}): {}", r->status,
                                                  rep.status().message()));
  }
  // The message stays inside the error text, where errTooLong looks for the server's complaint
  // about length.
  if (!rep->message.empty()) return base::Errorf("decision embedder: {}", rep->message);
  // With equal counts, and with duplicates and bad indexes refused below, every text is sure to
  // get exactly one vector.
  if (rep->data.size() != texts.size()) {
    return base::Errorf("decision embedder returned {} vectors for {} inputs", rep->data.size(), texts.size());
  }
  std::vector<Vector> out(texts.size());
  std::vector<bool> seen(texts.size(), false);
  for (auto& [idx, emb] : rep->data) {
    // The range is tested before seen[idx] is read, so a bad index cannot reach outside the array.
    if (idx < 0 || idx >= static_cast<int64_t>(texts.size()) || seen[idx] ||
        emb.size() != static_cast<size_t>(BgeSmallDims)) {
      return base::Errorf("decision embedder: a vector at index {} of length {}", idx, emb.size());
    }
    seen[idx] = true;
    for (double& x : emb) x = static_cast<double>(static_cast<float>(x));
    // Placed by index, so the order of the entries in the reply does not matter.
    out[idx] = std::move(emb);
  }
  return out;
}

// ---- Devices ------------------------------------------------------------------------------------

std::mutex g_dev_mu;
// Set on the first question, whatever its outcome, so the server program is run at most once until
// the test reset.
bool g_dev_done = false;
std::vector<std::string> g_devs;
std::string g_dev_problem;

// Runs the server with "--list-devices"; returns (output, run error).
std::pair<std::string, base::Status> listDevices(const std::string& server) {
  if (base::Status st = checkRunnable(server); !st.ok()) return {"", st};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", base::Errorf("pipe: {}", std::strerror(errno))};
  SpawnSpec s;
  s.argv = {server, "--list-devices"};
  s.envp = sidecarEnv(processEnv(), dirOf(server));
  s.cwd = dirOf(server);
  s.out_fd = fds[1];
  // The child holds duplicates of the write end. The parent closes its own right after, because
  // read would not report the end of the output while it stayed open.
  auto pid = spawn(s);
  ::close(fds[1]);
  if (!pid.ok()) {
    ::close(fds[0]);
    return {"", pid.status()};
  }
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool killed = false;
  for (;;) {
    // The remaining time is worked out on each round, so a slow trickle of output cannot stretch
    // the limit of 30 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(*pid, SIGKILL);
      killed = true;
      break;
    }
    struct pollfd pf = {fds[0], POLLIN, 0};
    int pr = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out returns to the top, where the deadline test ends the run.
    if (pr <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Beyond 1 MiB the output is still read but dropped: a child facing a full pipe would block
    // and not finish.
    if (out.size() < (1u << 20)) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  // Collects the child in both cases, after the end of its output and after the kill.
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  base::Status run;
  // Tested first so that the timeout is reported the same way whatever the wait status says.
  if (killed) {
    run = base::Error("signal: killed");
  } else if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    run = base::Errorf("exit status {}", WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    run = base::Errorf("signal: {}", strsignal(WTERMSIG(st)));
  }
  return {out, run};
}

}  // namespace

// ---- Paths and settings -----------------------------------------------------------------------

std::string EmbedDir() {
  // A value of blanks counts as unset.
  std::string d = trim(env("VEXIL_EMBED_DIR"));
  if (!d.empty()) return d;
  return base::JoinPath(ConfigDir(), "embed");
}

std::string EmbedServerPath() { return base::JoinPath(base::JoinPath(EmbedDir(), "bin"), "llama-server"); }
std::string EmbedModelPath() { return base::JoinPath(EmbedDir(), "nomic-embed-text-v1.5.Q8_0.gguf"); }
std::string BgeSmallPath() { return base::JoinPath(EmbedDir(), "bge-small-en-v1.5-q8_0.gguf"); }
std::string StaticDir() { return base::JoinPath(EmbedDir(), "potion-base-32M"); }
std::string embedLogPath() { return base::JoinPath(EmbedDir(), "embed.log"); }
std::string bgeLogPath() { return base::JoinPath(EmbedDir(), "embed-bge.log"); }

// Both sidecars run the same server program and differ in the model, so each check needs two
// files.
bool EmbedInstalled() { return plainFileWithBytes(EmbedServerPath()) && plainFileWithBytes(EmbedModelPath()); }
bool BgeSmallInstalled() { return plainFileWithBytes(EmbedServerPath()) && plainFileWithBytes(BgeSmallPath()); }

// Anything that is not a positive whole number gives the default: "+8080" is 8080, while "80a",
// "0" and "-5" become 11435.
int64_t EmbedPort() {
  const std::string v = trim(env("VEXIL_EMBED_PORT"));
  if (v.empty()) return embedDefaultPort;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // At most 18 characters means a value below 10^18, which fits 64 bits, so stoll cannot throw
  // here.
  if (i == v.size() || v.size() > 18) return embedDefaultPort;
  for (size_t j = i; j < v.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(v[j]))) return embedDefaultPort;
  }
  const int64_t n = std::stoll(v);
  return n > 0 ? n : embedDefaultPort;
}

std::string embedBaseURL() { return fmt::format("http://127.0.0.1:{}", EmbedPort()); }
std::string bgeURL() { return fmt::format("http://127.0.0.1:{}", EmbedPort() + 1); }

std::string embedThreads(int processors) {
  std::string v = trim(env("VEXIL_EMBED_THREADS"));
  if (!v.empty()) return v;
  // hardware_concurrency may report 0 when it does not know, and the floor of 2 covers that; 16
  // processors give 8.
  return std::to_string(std::max(2, processors / 2));
}

std::vector<std::string> embedArgv(int64_t port, const std::string& threads) {
  // In llama.cpp a text to be pooled has to fit into one physical batch, so -ub equals the context
  // size. The loopback address keeps the server off the network.
  return {EmbedServerPath(), "-m", EmbedModelPath(), "--embedding", "--pooling", "mean", "--host", "127.0.0.1",
          "--port", std::to_string(port), "-c", "2048", "-b", "2048", "-ub", "2048", "-t", threads, "--no-webui"};
}

std::vector<std::string> bgeArgv(int64_t port, const std::string& threads) {
  // Two slots share the context, 1024 / 2 = 512 tokens each, which matches -ub. No layers and no
  // device are given to a GPU, in line with the "cpu" that EmbedBuild reports.
  return {EmbedServerPath(), "-m", BgeSmallPath(), "--embedding", "--pooling", "cls", "-ngl", "0", "--device",
          "none", "--host", "127.0.0.1", "--port", std::to_string(port), "-c", "1024", "-b", "512", "-ub", "512",
          "-t", threads, "-np", "2", "--no-webui"};
}

std::vector<std::string> sidecarEnv(const std::vector<std::string>& envIn, const std::string& dir) {
  std::string ld, dyld;
  std::vector<std::string> out;
  for (const auto& e : envIn) {
    if (e.rfind("LD_LIBRARY_PATH=", 0) == 0) {
      // 16 is the length of "LD_LIBRARY_PATH=" and 18 below that of the DYLD form. If a name
      // occurs twice, the later value wins.
      ld = e.substr(16);
    } else if (e.rfind("DYLD_LIBRARY_PATH=", 0) == 0) {
      dyld = e.substr(18);
    } else {
      out.push_back(e);
    }
  }
  // Without a previous value the text ends in ":", and the loader reads the empty entry as the
  // current directory. ensure and listDevices both set that to dir itself.
  out.push_back("LD_LIBRARY_PATH=" + dir + ":" + ld);
  out.push_back("DYLD_LIBRARY_PATH=" + dir + ":" + dyld);
  return out;
}

// ---- Port owners ------------------------------------------------------------------------------------

void SetPortOwnerForTest(std::function<int64_t(int64_t)> f) {
  std::lock_guard<std::mutex> lk(g_owner_mu);
  g_owner_fn = std::move(f);
}

int64_t listenerUID(int64_t port) {
  {
    std::lock_guard<std::mutex> lk(g_owner_mu);
    // Called with the lock held, so the function must not call SetPortOwnerForTest.
    if (g_owner_fn) return g_owner_fn(port);
  }
  // The kernel prints ports as four uppercase hex digits: 11435 appears as "2CAB".
  const std::string hexPort = fmt::format("{:04X}", port);
  int64_t any = -1;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state, queues, timer, retr, uid;
      // The uid is the eighth column; the two queue sizes are joined by a colon and so are the
      // timer fields, so each pair reads as one word.
      if (!(ls >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
      // 0A is the listening state; connections that merely use the port are passed over.
      if (state != "0A") continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || local.substr(colon + 1) != hexPort) continue;
      const std::string addr = local.substr(0, colon);
      const int64_t u = std::stoll(uid);
      if (addr == "0100007F") return u;
      if (any < 0) any = u;
    }
  }
  // If nothing was found, the -1 differs from every uid that ensure compares it with, so the port
  // counts as taken.
  return any;
}

// ---- Sidecar operations -------------------------------------------------------------------------

base::Result<std::string> EnsureEmbedServer(const base::Context& ctx) { return ensure(true, ctx); }
base::Result<std::string> ensureBge(const base::Context& ctx) { return ensure(false, ctx); }

// Starts the server if need be, then posts the text as a single input. EmbedText has already cut
// it to its first 6000 bytes.
base::Result<Vector> embedBuiltin(std::string_view text, const base::Context& ctx) {
  auto url = EnsureEmbedServer(ctx);
  if (!url.ok()) return url.status();
  base::Json body = base::Json::object();
  body["input"] = base::ValidUtf8(text);
  auto enc = base::EncodeJson(body);
  if (!enc.ok()) return base::Wrap(enc.status(), "embedder");
  auto r = postJSON(ctx, *url + "/v1/embeddings", *enc, 60s);
  if (!r.ok()) return base::Wrap(r.status(), "embedder");
  auto rep = decodeEmbReply(r->body);
  if (!rep.ok()) return base::WrapAs(rep.status(), "embedder reply unreadable: " + rep.status().message());
  if (!rep->message.empty()) return base::Errorf("embedder: {}", rep->message);
  // One input was sent, so the first entry is taken without looking at its index.
  if (!rep->data.empty() && !rep->data[0].second.empty()) return rep->data[0].second;
  return base::Error("embedder returned no vector");
}

std::string bgeCut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // A cut inside a character leaves up to three stray bytes, which the loop removes one at a time.
  // An invalid byte further ahead shortens the text to the part before it. Text within max returns
  // above without this check.
  std::string_view s = text.substr(0, max);
  while (!s.empty() && base::ValidUtf8(s) != s) s.remove_suffix(1);
  return std::string(s);
}

// The server's complaint is known by its wording alone, so the text is lowercased and searched. A
// match makes EmbedBgeSmall shorten the text instead of failing.
bool errTooLong(const base::Status& e) {
  if (e.ok()) return false;
  std::string m = e.message();
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m.find("too large") != std::string::npos || m.find("exceed") != std::string::npos ||
         m.find("context size") != std::string::npos;
}

base::Result<std::vector<Vector>> EmbedBgeSmall(const std::vector<std::string>& texts, const base::Context& ctx) {
  auto url = ensureBge(ctx);
  if (!url.ok()) return url.status();
  std::vector<Vector> out;
  out.reserve(texts.size());
  // 130 texts go out as batches of 64, 64 and 2, and the results are appended in that order.
  for (size_t at = 0; at < texts.size(); at += bgeBatch) {
    std::vector<std::string> batch;
    for (size_t i = at; i < std::min(texts.size(), at + bgeBatch); ++i) batch.push_back(bgeCut(texts[i], bgeHeadBytes));
    auto vecs = bgePost(ctx, *url, batch);
    if (!vecs.ok()) {
      // Other failures end the whole call, and the vectors gathered so far are dropped.
      if (!errTooLong(vecs.status())) return vecs.status();
      std::vector<Vector> one_by_one;
      // One long text fails its whole batch, so each is sent alone and just the long ones are
      // shortened.
      for (std::string t : batch) {
        for (;;) {
          auto v = bgePost(ctx, *url, {t});
          if (v.ok()) {
            one_by_one.push_back(std::move((*v)[0]));
            break;
          }
          // Each refusal halves the text: 1500, 750, 375, 187, 93, 46 bytes. A refusal at 46 is
          // final, being below 64, so the loop ends.
          if (!errTooLong(v.status()) || t.size() < 64) return v.status();
          t = bgeCut(t, t.size() / 2);
        }
      }
      vecs = std::move(one_by_one);
    }
    for (auto& v : *vecs) out.push_back(std::move(v));
  }
  return out;
}

std::string EmbedBuild() {
  std::string b;
  // The installed bundle's own text is preferred; the build named in the header stands in when the
  // file is missing or blank.
  if (auto f = base::ReadFile(base::JoinPath(base::JoinPath(EmbedDir(), "bin"), ".bundle")); f.ok()) b = trim(*f);
  if (b.empty()) b = fmt::format("llama.cpp {}", embedServerBuild);
  return b + " linux/amd64 cpu";
}

// ---- Status and devices -------------------------------------------------------------------------

std::string missingSharedLib(const std::string& output) {
  static constexpr std::string_view kMark = "error while loading shared libraries: ";
  const size_t at = output.find(kMark);
  if (at == std::string::npos) return "";
  const std::string rest = output.substr(at + kMark.size());
  // The loader writes "libgomp.so.1: cannot open ...", so the name ends at the colon. If no end is
  // found, the whole rest is used.
  const size_t end = rest.find_first_of(": \r\n");
  std::string lib = (end != std::string::npos && end >= 1) ? rest.substr(0, end) : rest;
  return trim(lib);
}

std::string embedMissingLibAdvice(const std::string& server, const std::string& lib) {
  std::string pkg;
  // The prefixes leave the library's version suffix open, so "libgomp.so.1" matches. A library
  // outside this list gets the advice without a package name.
  if (lib.rfind("libgomp.so", 0) == 0) {
    pkg = "libgomp1";
  } else if (lib.rfind("libssl.so.3", 0) == 0 || lib.rfind("libcrypto.so.3", 0) == 0) {
    pkg = "libssl3";
  } else if (lib.rfind("libvulkan.so", 0) == 0) {
    pkg = "libvulkan1";
  }
  const std::string remedy = pkg.empty() ? "install it" : "install it (apt install " + pkg + ")";
  return fmt::format("{} cannot load: {} is missing from this system — {}, or drop the file beside the server in {} (its RUNPATH is $ORIGIN)",
                     baseName(server), lib, remedy, dirOf(server));
}

void parseDeviceListing(const std::string& server, const std::string& output, const base::Status& run,
                        std::vector<std::string>* devices, std::string* problem) {
  devices->clear();
  problem->clear();
  // Tested before the run status, because a missing library also makes the run fail and this
  // advice is more useful than an exit code.
  if (std::string lib = missingSharedLib(output); !lib.empty()) {
    *problem = embedMissingLibAdvice(server, lib);
    return;
  }
  if (!run.ok()) {
    *problem = fmt::format("{} --list-devices: {}: {}", server, run.message(), trim(output));
    return;
  }
  std::istringstream in(output);
  std::string line;
  // Lines before the heading, such as log output from start-up, are not devices.
  bool inSection = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!inSection) {
      if (line.rfind("Available devices", 0) == 0) inSection = true;
      continue;
    }
    if (line.empty() || line == "(none)") continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon < 1) continue;
    // A device line starts with a name without spaces, as in "Vulkan0: ...". A line like "some
    // note: text" is dropped.
    if (line.substr(0, colon).find_first_of(" \t") != std::string::npos) continue;
    devices->push_back(line);
  }
}

std::vector<std::string> EmbedDevices() {
  // Held during the run, so callers that arrive meanwhile wait for the first answer instead of
  // starting the program again.
  std::lock_guard<std::mutex> lk(g_dev_mu);
  if (!g_dev_done) {
    g_dev_done = true;
    if (EmbedInstalled()) {
      const std::string server = EmbedServerPath();
      auto [out, run] = listDevices(server);
      // A refusal from checkRunnable already names the file and the reason, so it is kept as it is
      // and not wrapped as a failed "--list-devices" run.
      if (!run.ok() && out.empty() && run.message().find("refusing to run it") != std::string::npos) {
        g_dev_problem = run.message();
      } else {
        parseDeviceListing(server, out, run, &g_devs, &g_dev_problem);
      }
    }
  }
  return g_devs;
}

// Asks only servers that already run and starts no sidecar, though the first call may run the
// server program briefly to list its devices.
EmbedServerStatus EmbedStatus() {
  EmbedServerStatus s;
  const auto ctx = base::Context::Background();
  s.Installed = EmbedInstalled();
  s.Dir = EmbedDir();
  s.DecideInstalled = BgeSmallInstalled();
  s.DecideRunning = healthy(bgeURL(), ctx);
  s.Model = "nomic-embed-text-v1.5 (built-in)";
  s.DecideModel = "bge-small-en-v1.5 Q8_0 @ec38e8da";
  if (s.Installed) {
    s.Devices = EmbedDevices();
    // EmbedDevices has released this lock by now; taking it around that call would deadlock, since
    // the mutex is not recursive.
    std::lock_guard<std::mutex> lk(g_dev_mu);
    s.Problem = g_dev_problem;
  }
  struct stat st;
  // Counted in units of 2^20 bytes, so a file of 157286400 bytes shows as 150. A missing model
  // leaves 0.
  if (::stat(EmbedModelPath().c_str(), &st) == 0) s.ModelMB = static_cast<double>(st.st_size) / (1 << 20);
  const std::string url = embedBaseURL();
  if (healthy(url, ctx)) {
    s.Running = true;
    s.URL = url;
    base::HttpRequest req;
    req.url = url + "/props";
    req.timeout = 2s;
    // These details are extras: if the request or its decoding fails, the server still counts as
    // running and the defaults stay.
    if (auto r = base::HttpDo(ctx, req); r.ok()) {
      if (auto j = base::ParseJson(r->body); j.ok() && j->is_object()) {
        auto text = [&](const char* k) {
          auto it = j->find(k);
          return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        s.Version = text("build_info");
        // The running server may have loaded another file than the default, so its own answer
        // replaces the name.
        if (std::string mp = text("model_path"); !mp.empty()) s.Model = baseName(mp);
      }
    }
  }
  return s;
}

base::Json EmbedServerStatusJSON(const EmbedServerStatus& s) {
  base::Json j = base::Json::object();
  j["Installed"] = s.Installed;
  j["Dir"] = s.Dir;
  j["Running"] = s.Running;
  j["URL"] = s.URL;
  j["Version"] = s.Version;
  j["Model"] = s.Model;
  j["ModelMB"] = s.ModelMB;
  j["Threads"] = s.Threads;
  j["Devices"] = s.Devices;
  j["Problem"] = s.Problem;
  j["DecideInstalled"] = s.DecideInstalled;
  j["DecideRunning"] = s.DecideRunning;
  j["DecideModel"] = s.DecideModel;
  return j;
}

// ---- Files ----------------------------------------------------------------------------------------

base::Status downloadTo(const base::Context& ctx, const std::string& src, const std::string& dest,
                        const ProgressLog& log) {
  // Both ways write straight to dest, so a failure part way can leave an incomplete file there,
  // and the caller has to deal with it.
  if (src.rfind("http://", 0) == 0 || src.rfind("https://", 0) == 0) {
    int fd = -1;
    int64_t got = 0;
    std::string statusText;
    auto last = std::chrono::steady_clock::now();
    // A distinct status lets the code after the stream tell its own stop apart from a network
    // failure.
    static const base::Status& notOK = base::Sentinel("status other than 200");
    base::HttpRequest req;
    req.url = src;
    req.timeout = std::chrono::minutes(30);
    // Opened at the first piece of a 200 reply, so a refused request does not truncate a file that
    // is already at dest.
    auto openDest = [&]() -> base::Status {
      fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return base::Errorf("open {}: {}", dest, std::strerror(errno));
      return base::Status();
    };
    auto r = base::HttpStream(ctx, req, [&](const base::HttpResponse& head, std::string_view piece) -> base::Status {
      if (head.status != 200) {
        statusText = head.status_text;
        return notOK;
      }
      if (fd < 0) RETURN_IF_ERROR(openDest());
      // write may take just part of the piece, so the loop goes on with the rest.
      while (!piece.empty()) {
        ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Errorf("write {}: {}", dest, std::strerror(errno));
        piece.remove_prefix(static_cast<size_t>(n));
        got += n;
      }
      const auto now = std::chrono::steady_clock::now();
      // At most one progress line in 5 seconds.
      if (now - last > 5s) {
        last = now;
        if (log) {
          // Without a known length there is no percentage to give. With it, 50 of 200 bytes show
          // as 25%.
          if (head.content_length > 0) {
            log(fmt::format("embed: {}% of {}", got * 100 / head.content_length, human(head.content_length)));
          } else {
            log(fmt::format("embed: {} so far", human(got)));
          }
        }
      }
      return base::Status();
    });
    if (!r.ok()) {
      if (fd >= 0) ::close(fd);
      if (r.status().Is(notOK)) return base::Errorf("HTTP {}", statusText);
      return r.status();
    }
    // Covers a reply for which the callback did not run and so could not stop the transfer.
    if (r->status != 200) {
      if (fd >= 0) ::close(fd);
      return base::Errorf("HTTP {}", r->status_text);
    }
    // An empty 200 reply brings no piece, yet it must still leave an empty file.
    if (fd < 0) RETURN_IF_ERROR(openDest());
    // close can report a write error that had been held back, so its result decides success.
    if (::close(fd) != 0) return base::Errorf("close {}: {}", dest, std::strerror(errno));
    return base::Status();
  }
  std::ifstream in(src, std::ios::binary);
  if (!in) return base::Errorf("open {}: {}", src, std::strerror(errno));
  // Just the local copy creates the parent directory; for an http address it must already exist.
  RETURN_IF_ERROR(base::MakeDirs(dirOf(dest), 0755));
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open {}: {}", dest, std::strerror(errno));
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually falls short and sets the end flag, but its bytes still count, so
    // gcount gives the size and the loop tests the stream afterwards.
    std::string_view piece(buf.data(), static_cast<size_t>(in.gcount()));
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return base::Errorf("write {}: {}", dest, std::strerror(err));
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reaching the end also stops the loop, so just the bad flag means a real read error.
  if (in.bad()) {
    ::close(fd);
    return base::Errorf("read {}: {}", src, std::strerror(errno));
  }
  if (::close(fd) != 0) return base::Errorf("close {}: {}", dest, std::strerror(errno));
  return base::Status();
}

base::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  // The file is hashed in pieces of 1 MiB, so a large model does not have to fit into memory.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(md);
      return base::Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  // len is 32 for SHA-256, which makes 64 hex digits.
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// ---- Test support -------------------------------------------------------------------------------

void StopSidecarsForTest() {
  std::vector<std::shared_ptr<Proc>> procs;
  {
    std::lock_guard<std::mutex> lk(g_procs_mu);
    // The list is emptied under the lock and worked on outside it, so the waits below do not block
    // a start that wants to register its process.
    procs.swap(g_procs);
  }
  for (auto& p : procs) {
    if (p->exited) continue;
    if (p->pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0);
    }
    std::unique_lock<std::mutex> lk(p->mu);
    // The waiter thread sets the flag once it has collected the process; after 10 seconds the stop
    // goes on without it.
    p->cv.wait_for(lk, 10s, [&] { return p->exited.load(); });
  }
  for (auto& p : procs) {
    // The waiter polls this descriptor until the exit, so it is closed only once the flag shows
    // that the waiter is done with it.
    if (p->pidfd >= 0 && p->exited) {
      ::close(p->pidfd);
      p->pidfd = -1;
    }
  }
  // These locks come after the kills: an ensure for the decision embedder keeps its lock while it
  // waits, and gives up once its process has exited.
  for (Sidecar* sc : {&g_embed, &g_bge}) {
    std::lock_guard<std::mutex> lk(sc->mu);
    sc->proc.reset();
  }
  std::lock_guard<std::mutex> lk(g_dev_mu);
  // The next EmbedDevices call runs the program again.
  g_dev_done = false;
  g_devs.clear();
  g_dev_problem.clear();
}

}  // namespace vexil::lake
