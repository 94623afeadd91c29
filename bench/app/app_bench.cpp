// Two devices in network namespaces (see README.md). Sections: latency, idle, join (default: all).
//   APP_BENCH_SAVES (50), APP_BENCH_IDLE_S (300), APP_BENCH_LOGINS (1000)
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/files.h"
#include "devices.h"

using qftest::Device;
using qftest::Lan;
using namespace std::chrono_literals;

namespace {

// Unset, zero, negative or non-numeric values give def, so the result is at least 1 for the
// defaults used here.
int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// Reads the number after the first space, so "seen 2480" gives 2480. An answer without a space
// gives -1.
double number(const std::string& answer) {
  size_t sp = answer.find(' ');
  return sp == std::string::npos ? -1 : std::atof(answer.c_str() + sp + 1);
}

// Takes the nearest rank from a sorted copy. For 50 values and p = 0.95 the index is 0.95 * 49 +
// 0.5 = 47.05, cut to 47; p = 1 gives the last. v must not be empty, since size() - 1 would wrap.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

void die(const std::string& why) {
  std::fprintf(stderr, "app_bench: %s\n", why.c_str());
  std::exit(1);
}

// --sink port: accept one connection and read it to the end.
int sink(int port) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) return 1;
  // Printed only once the port listens, and flushed because output to a pipe is buffered. The
  // parent waits for this line before it starts the source.
  std::printf("ready\n");
  std::fflush(stdout);
  int c = ::accept(ls, nullptr, nullptr);
  char buf[65536];
  long long n = 0;
  // The loop ends when the sender shuts down its side, so the ack sent afterwards means the whole
  // stream was read.
  for (ssize_t r; (r = ::read(c, buf, sizeof buf)) > 0;) n += r;
  ::write(c, "k", 1);
  ::close(c);
  return 0;
}

// --source host port bytes: send that many bytes in one stream and wait for the sink's ack.
int source(const char* host, int port, long long bytes) {
  // Started before the connect, so the figure includes connection set-up.
  auto t0 = std::chrono::steady_clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  std::string buf(65536, 'x');
  while (bytes > 0) {
    ssize_t w = ::write(s, buf.data(), static_cast<size_t>(std::min<long long>(bytes, buf.size())));
    if (w <= 0) return 1;
    // A write may accept fewer bytes than offered, so the count drops by what was taken.
    bytes -= w;
  }
  ::shutdown(s, SHUT_WR);
  // Waiting for the ack keeps the clock running until the sink has read the data, not merely until
  // the local kernel has buffered it.
  char k;
  (void)::read(s, &k, 1);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\n", us / 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The join section starts this program again in these two roles, so they are handled before any
  // network or device is set up.
  if (argc >= 3 && std::string(argv[1]) == "--sink") return sink(std::atoi(argv[2]));
  if (argc >= 5 && std::string(argv[1]) == "--source") return source(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  std::set<std::string> want;
  for (int i = 1; i < argc; ++i) want.insert(argv[i]);
  // With no arguments every section runs; otherwise only the named ones do.
  auto on = [&want](const char* s) { return want.empty() || want.count(s) > 0; };

  Lan lan;
  if (!lan.ok) die(lan.why);
  std::string root = *base::MakeTempDir("qf-bench");
  const std::string pw = "correct horse battery staple";
  auto A = std::make_unique<Device>(lan.a, root + "/a", root + "/a.log", QF_DEVICE_BIN);
  auto B = std::make_unique<Device>(lan.b, root + "/b", root + "/b.log", QF_DEVICE_BIN);
  (void)base::MakeDirs(root + "/a", 0700);
  (void)base::MakeDirs(root + "/b", 0700);
  A->Cmd("home " + root + "/a/QuillFort");
  A->Cmd("create " + pw);
  B->Cmd("home " + root + "/b/QuillFort");
  std::string code = B->Cmd("offer");
  // The prefix is checked here because substr(5) below cuts off exactly "code ".
  if (code.rfind("code ", 0) != 0) die(code);
  std::string r = A->Cmd("send-code " + code.substr(5));
  // The space after the digit keeps a longer number such as 80 from matching.
  if (r.find("screen=8 ") == std::string::npos) die(r);
  r = B->Cmd("wait-screen 5 60");
  if (r.find("screen=5 ") == std::string::npos) die(r + "\n" + B->Log());
  B->Cmd("unlock " + pw);

  if (on("latency")) {
    const int n = envInt("APP_BENCH_SAVES", 50);
    // The fixed seed repeats the same sequence of waits in each run. Waits of up to 5000 ms spread
    // the saves across the 5 s loop, so they do not stay in step with it.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> wait(0, 5000);
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait(rng)));
      std::string title = "lat-" + std::to_string(i);
      A->Cmd("save " + title + " user pw-" + std::to_string(i));
      std::string s = B->Cmd("wait-title " + title + " 30");
      if (s.rfind("seen ", 0) != 0) die("save " + title + " never arrived");
      ms.push_back(number(s));
    }
    std::printf("save-to-visible over %d saves: p50 %.0f ms, p95 %.0f ms, max %.0f ms "
                "(floor of a 5 s loop: p50 2500 ms, p95 4750 ms)\n",
                n, pct(ms, 0.5), pct(ms, 0.95), pct(ms, 1.0));
  }

  if (on("idle")) {
    const int secs = envInt("APP_BENCH_IDLE_S", 300);
    double a0 = number(A->Cmd("cpu")), b0 = number(B->Cmd("cpu"));
    // A idles on a second thread so that both devices are idle over the same period. It is joined
    // before A gets another command.
    std::thread ta([&] { A->Cmd("idle " + std::to_string(secs)); });
    B->Cmd("idle " + std::to_string(secs));
    ta.join();
    double a1 = number(A->Cmd("cpu")), b1 = number(B->Cmd("cpu"));
    double cost = number(A->Cmd("pass-cost 20"));
    // One pass every 5 s makes 12 a minute, so a pass of 10 ms would cost 0.12 s/min.
    double perMin = 60.0 / 5.0;
    std::printf("idle CPU over %d s: A %.3f s/min, B %.3f s/min; one idle pass alone %.2f ms CPU, "
                "12 passes/min -> %.3f s/min own passes (+ as much again serving the other's)\n",
                secs, (a1 - a0) * 60.0 / secs, (b1 - b0) * 60.0 / secs, cost, perMin * cost / 1000.0);
  }

  if (on("join")) {
    const int n = envInt("APP_BENCH_LOGINS", 1000);
    // Large vaults take a while to fill and to list.
    A->LineTimeout = std::chrono::seconds(std::max(240, n / 5));
    r = A->Cmd("bulk " + std::to_string(n));
    std::printf("A holds %s\n", r.c_str());
    long long bytes = static_cast<long long>(number(A->Cmd("blob-bytes")));
    // B is stopped and released first, because the new device C takes over its namespace.
    B->Stop();
    B.reset();
    std::string link = A->Cmd("invite 192.168.77.1");
    if (link.rfind("link ", 0) != 0) die(link);
    auto C = std::make_unique<Device>(lan.b, root + "/c", root + "/c.log", QF_DEVICE_BIN);
    // A's limit was scaled to the vault: 1000 logins keep the minimum of 240 s, while 5000 get
    // 1000 s.
    C->LineTimeout = A->LineTimeout;
    (void)base::MakeDirs(root + "/c", 0700);
    C->Cmd("home " + root + "/c/QuillFort");
    // Both the join time and the time until everything is listed count from here.
    auto t0 = std::chrono::steady_clock::now();
    r = C->Cmd("join " + link.substr(5));
    auto t1 = std::chrono::steady_clock::now();
    if (r.find("screen=5 ") == std::string::npos) die(r + "\n" + C->Log());
    std::string joined = C->Cmd("joined");
    C->Cmd("unlock " + pw);
    // The highest-numbered title stands for the whole list. Its wait grows with n: 120 for 1000
    // logins, 500 for 5000.
    std::string last = C->Cmd("wait-title login-" + std::to_string(n - 1) + " " + std::to_string(std::max(120, n / 10)));
    auto t2 = std::chrono::steady_clock::now();
    if (last.rfind("seen ", 0) != 0) die("not every login was listed: " + last + "\n" + C->Log());
    auto msOf = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    int rounds = 0;
    long rms = 0, pms = 0;
    // A figure that cannot be parsed stays 0.
    std::sscanf(joined.c_str(), "joined %d %ld %ld", &rounds, &rms, &pms);

    // The first anchor: the rounds (from the join's own figures) plus one unlock of the same
    // vault, every blob now local (median of three lock/unlock pairs on the new device).
    std::vector<double> unlocks;
    for (int i = 0; i < 3; ++i) {
      C->Cmd("lock");
      // The clock starts after the lock has been answered, so only the unlock is measured.
      auto u0 = std::chrono::steady_clock::now();
      std::string u = C->Cmd("unlock " + pw);
      unlocks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - u0).count());
      if (u.find("screen=") == std::string::npos) die("unlock: " + u);
    }
    // Checked after the timed pairs, so waiting for the list does not enter the unlock figures.
    std::string relisted = C->Cmd("wait-title login-" + std::to_string(n - 1) + " 60");
    if (relisted.rfind("seen ", 0) != 0) die("not every login listed after a second unlock: " + relisted);
    // For three values the index is 0.5 * 2 + 0.5 = 1.5, cut to 1, the middle one.
    const double unlockMs = pct(unlocks, 0.5);

    // The second anchor: the same bytes in one TCP stream over the same veth pair.
    std::string self = "/proc/self/exe";
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it. The path
    // is resolved here because /proc/self/exe inside the command would name the ip program that
    // runs it.
    char exe[4096] = {};
    ssize_t len = ::readlink(self.c_str(), exe, sizeof exe - 1);
    if (len <= 0) die("no path of this program");
    // Stopped so that the device does not share the link with the measured stream.
    C->Stop();
    std::string sinkCmd = "ip netns exec " + lan.a + " " + exe + " --sink 27990";
    FILE* sk = ::popen(sinkCmd.c_str(), "r");
    char ready[16] = {};
    // Blocks until the sink reports that it is listening, so the source does not connect too
    // early.
    if (std::fgets(ready, sizeof ready, sk) == nullptr) die("sink did not start");
    std::string srcCmd = "ip netns exec " + lan.b + " " + exe + " --source 192.168.77.1 27990 " + std::to_string(bytes);
    FILE* src = ::popen(srcCmd.c_str(), "r");
    char out[64] = {};
    if (std::fgets(out, sizeof out, src) == nullptr) die("source failed");
    ::pclose(src);
    ::pclose(sk);
    const double total = static_cast<double>(msOf(t2 - t0));
    // With rounds of 400 ms and an unlock of 600 ms the anchor is 1000 ms, and a total of 1500 ms
    // prints as 1.50x.
    const double anchor = static_cast<double>(rms) + unlockMs;
    std::printf("join of %d logins (%lld blob bytes): start with the link %ld ms (%d rounds %ld ms, pull %ld ms), "
                "all listed after unlock %.0f ms (%s)\n"
                "  anchor rounds + one unlock of the same vault: %ld + %.0f = %.0f ms -> join/anchor %.2fx "
                "(goal <= 2x, and <= 3000 ms)\n"
                "  one TCP stream of the same bytes: %s ms\n",
                n, bytes, static_cast<long>(msOf(t1 - t0)), rounds, rms, pms, total, last.c_str(), rms, unlockMs,
                anchor, anchor > 0 ? total / anchor : 0.0, std::strtok(out, "\n"));
  }
  if (A) A->Stop();
  // B is null here if the join section ran.
  if (B) B->Stop();
  (void)base::RemoveAll(root);
  return 0;
}
