// Browser bridge benchmarks (plain timing; see README.md).
//
//   bridge_bench [requests per case]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpsl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "base/files.h"
#include "base/net.h"
#include "bridge/message.h"
#include "bridge/site.h"
#include "bridge_app.h"
#include "vault/mem_backend_test.h"

using namespace quillfort;
using Clock = std::chrono::steady_clock;

namespace {

// Times one "logins" request from a spawned host process through its pipes to the application,
// then splits that cost into parts. For two vaults, main starts an App with its bridge, lets
// viaHost drive the host, times the handler in this process, and has raw move the same number of
// bytes over plain loopback TCP. The answer size viaHost reports sets raw's payload, so the host
// run comes first. A last section compares website matching with libpsl lookups alone. Failed
// setup steps or requests mostly abort, so broken runs don't yield figures.
constexpr char kPage[] = "https://mail.example.co.uk/inbox";

struct Stats {
  double p50_us, p95_us;
};

// Sorts its own copy and picks by index, without interpolation: 500 samples give indexes 250 and
// 475. It needs at least one sample.
Stats stats(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The websites of n logins, matching of them on the page's registrable domain.
std::vector<std::string> websites(int n, int matching) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    if (i < matching) {
      // Both forms have to be recognised: odd entries are a full URL on a sibling host of the
      // page, even ones a bare domain without a scheme. As co.uk is a public suffix, both share
      // the registrable domain example.co.uk.
      out.push_back(i % 2 ? "https://login.example.co.uk/" : "example.co.uk");
    } else {
      out.push_back("https://www.site" + std::to_string(i) + ".example.com/login");
    }
  }
  return out;
}

std::shared_ptr<vault::Vault> makeVault(const std::vector<std::string>& sites) {
  vault::Options o;
  // The lowest-cost derivation settings keep setup short; creating the vault is not part of any
  // timing.
  o.kdf_time = 1;
  o.kdf_memory_kib = 8 * 1024;
  o.kdf_threads = 1;
  auto v = vault::Vault::New(std::make_shared<vault::testing::MemBackend>(), "bench", o);
  if (!v->Create("benchmark master password").ok()) std::abort();
  for (size_t i = 0; i < sites.size(); ++i) {
    vault::Entry e;
    e.Title = "Login " + std::to_string(i);
    e.Username = "user" + std::to_string(i) + "@example.com";
    e.Password = "password-" + std::to_string(i);
    e.URL = sites[i];
    if (!v->Save(e).ok()) std::abort();
  }
  return v;
}

// The host program with pipes on its standard streams.
struct HostProc {
  pid_t pid = -1;
  int in = -1, out = -1;
  HostProc(const std::string& cfg) {
    int a[2], b[2];
    // Close-on-exec keeps the parent's pipe ends out of the host, while the copies made by dup2 on
    // 0 and 1 stay open. If the host inherited a[1], its own input would never reach end of file
    // and the destructor would wait for ever.
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    std::string x = "XDG_CONFIG_HOME=" + cfg;
    const char* argv[] = {QF_QUILLFORT_BIN, "chrome-extension://bench/", nullptr};
    // The host gets just these two variables, not this process's environment, so a real user's
    // configuration is not picked up. Under cfg lies the QuillFort directory main gave the App.
    const char* envp[] = {x.c_str(), "HOME=/nonexistent", nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv),
                    const_cast<char**>(envp)) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the host's ends, so reading from the host reports end of file if it exits
    // instead of blocking.
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~HostProc() {
    // Closing the host's input comes before the wait, because end of file is the only request to
    // exit it gets here.
    close(in);
    int st;
    waitpid(pid, &st, 0);
    close(out);
  }
};

Stats viaHost(const std::string& cfg, int n, size_t* answer_bytes) {
  HostProc h(cfg);
  bridge::FdConn c(h.out, h.in);
  std::vector<double> us;
  for (int i = 0; i < n + 10; ++i) {
    auto t0 = Clock::now();
    if (!bridge::WriteMessage(c, bridge::Request{"logins", kPage, ""}).ok()) std::abort();
    auto body = bridge::ReadFrame(c);
    if (!body.ok()) std::abort();
    // The first ten round trips warm things up and are dropped, leaving exactly n samples.
    if (i >= 10) us.push_back(since(t0));
    *answer_bytes = body->size();
  }
  return stats(us);
}

// A server that answers every frame with the given bytes.
struct EchoServer {
  // Port 0 lets the system choose. The socket already listens when the constructor returns, so a
  // client may dial before the thread reaches Accept.
  std::unique_ptr<base::Listener> ln = std::move(*base::ListenTCP("127.0.0.1:0"));
  std::thread t;
  explicit EchoServer(std::string answer) {
    t = std::thread([this, answer] {
      for (;;) {
        auto c = ln->Accept();
        if (!c.ok()) return;
        // Connections are served one after another: a failed read, such as after the client
        // closes, leads back to Accept.
        while (bridge::ReadFrame(**c).ok()) {
          if (!bridge::WriteFrame(**c, answer).ok()) break;
        }
      }
    });
  }
  ~EchoServer() {
    // Closing the listener makes Accept fail, which is how the thread ends; joining first would
    // block.
    ln->Close();
    t.join();
  }
};

Stats raw(const std::string& request, const std::string& answer, int n, bool keep) {
  EchoServer s(answer);
  std::string addr = base::JoinHostPort("127.0.0.1", s.ln->Port());
  // Declared after the server and so destroyed before it: the server's thread stays in its read
  // loop while a connection is open, and its destructor joins that thread.
  std::unique_ptr<base::Conn> kept;
  std::vector<double> us;
  for (int i = 0; i < n + 10; ++i) {
    auto t0 = Clock::now();
    // Without keep, each sample includes the dial and the close below. With keep, the single dial
    // falls in the dropped warm-up.
    if (!kept) kept = std::move(*base::DialTCP(addr, std::chrono::seconds(1)));
    if (!bridge::WriteFrame(*kept, request).ok() || !bridge::ReadFrame(*kept).ok()) std::abort();
    if (!keep) {
      kept->Close();
      kept.reset();
    }
    if (i >= 10) us.push_back(since(t0));
  }
  return stats(us);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  // A write to a host that has exited then fails with an error that the callers check, rather than
  // killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  std::string root = *base::MakeTempDir("qf-bridge-bench");
  std::string cfg = root + "/cfg";
  std::string dir = cfg + "/QuillFort";
  (void)base::MakeDirs(dir, 0700);

  std::printf("logins round trip, %d requests each (microseconds)\n", n);
  std::printf("%-44s %10s %10s\n", "case", "p50", "p95");
  for (int matching : {10, 1000}) {
    App a(Seams{}, dir);
    a.shared.store(makeVault(websites(1000, matching)));
    startBridge(a, {});
    size_t bytes = 0;
    Stats h = viaHost(cfg, n, &bytes);
    // The same bytes on a bare loopback: the envelope the host sends, the answer it gets.
    std::string req = bridge::EncodeEnvelope({std::string(64, 'f'), {"logins", kPage, ""}});
    // Filler is enough, since raw reads frames without parsing them; only the length matters.
    std::string ans(bytes, 'x');
    // The application's share: the handler's work for one request, in this process.
    std::vector<double> hus;
    bridgeApp handler(a);
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto list = handler.Logins(kPage);
      hus.push_back(since(t0));
      if (!list.ok()) std::abort();
    }
    Stats hs = stats(hus);
    Stats per = raw(req, ans, n, false);
    Stats one = raw(req, ans, n, true);
    std::printf("%-44s %10.0f %10.0f\n",
                ("host -> app, " + std::to_string(matching) + " of 1000 match (" +
                 std::to_string(bytes) + " B)").c_str(), h.p50_us, h.p95_us);
    std::printf("%-44s %10.0f %10.0f\n", "  the handler's Logins alone", hs.p50_us, hs.p95_us);
    std::printf("%-44s %10.0f %10.0f\n", "  raw loopback, connection per request", per.p50_us,
                per.p95_us);
    std::printf("%-44s %10.0f %10.0f\n", "  raw loopback, one kept connection", one.p50_us,
                one.p95_us);
    // The next round opens another App on the same directory, so this one stops first.
    a.shutdown();
  }

  // Matching against libpsl's lookup alone over the same 1,000 websites.
  auto sites = websites(1000, 10);
  std::vector<std::string> hosts;
  for (const auto& s : sites) {
    auto p = bridge::ParseURL(s.find("://") == std::string::npos ? "https://" + s : s);
    hosts.push_back(p->host);
  }
  const psl_ctx_t* psl = psl_latest(nullptr);
  const int rounds = 200;
  // Summing the results and printing them keeps the compiler from dropping the timed calls.
  size_t hits = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : sites) hits += bridge::Matches(s, kPage);
  }
  double m = since(t0);
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // Built once per round, so its cost is spread over 1,000 matches; bridge::Matches above gets
    // the page's address on every call.
    const bridge::Page page(kPage);
    for (const auto& s : sites) hits += page.Matches(s);
  }
  double pm = since(t0);
  t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& hst : hosts) hits += psl_registrable_domain(psl, hst.c_str()) != nullptr;
  }
  double l = since(t0);
  // 200 rounds of 1,000 sites make 200,000 calls. Times are in microseconds, so 100,000 of them
  // would print as 2,000,000 calls/s and 0.50 us each.
  double calls = rounds * 1000.0;
  std::printf("\nMatches over 1,000 websites: %.0f calls/s (%.2f us each)\n", calls / m * 1e6,
              m / calls);
  std::printf("Page read once, then matched:  %.0f calls/s (%.2f us each)\n", calls / pm * 1e6,
              pm / calls);
  std::printf("libpsl registrable domain alone: %.0f lookups/s (%.2f us each)  [%zu]\n",
              calls / l * 1e6, l / calls, hits);
  psl_free(const_cast<psl_ctx_t*>(psl));
  (void)base::RemoveAll(root);
  return 0;
}
