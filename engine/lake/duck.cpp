/*
 * Turns settings, statements and a query into one child process run, and its exit into a value or
 * an error. duckInputParts builds the input with the cap statements first and notes where the
 * query lies. runProcess spawns the child, feeds it from a writer thread, lets a watcher thread
 * kill it and reads its output on the calling thread; succeeded and outcomeError then judge the
 * RunOutcome. runDuckTimed and runDuckStream wrap that path, and duckJSON decodes the output of
 * the former. The environment lookup and the secret set are shared by the whole process, each
 * behind its own mutex.
 */
#include "lake/duck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "duckexec/duckexec.h"

// Handed to the child as its environment; a lookup set by SetEnvLookup changes what this code
// reads, not what the child sees.
extern char** environ;

namespace vexil::lake {

namespace {

std::mutex g_env_mu;
EnvFunc g_env;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Unset and empty become the same here, which is why the callers test only for an empty string.
std::string env(const std::string& name) { return envLookup(name).value_or(""); }

// A decimal integer, all digits (an optional leading sign).
std::optional<int64_t> parseInt(const std::string& s) {
  // The digit check comes before strtoll because strtoll would skip leading blanks and stop
  // quietly at the "a" of "12a". A lone sign is refused too.
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++)
    if (!isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
  // strtoll reports overflow through errno and never clears it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// Guards g_secrets; a set, so registering the same secret twice keeps one entry.
std::mutex g_secret_mu;
std::set<std::string> g_secrets;

}  // namespace

void SetEnvLookup(EnvFunc f) {
  std::lock_guard<std::mutex> lk(g_env_mu);
  g_env = std::move(f);
}

// The replacement runs while g_env_mu is held, so it must not call envLookup or SetEnvLookup
// itself: the mutex is not recursive. Its nullopt means unset, with no second look at the process
// environment.
std::optional<std::string> envLookup(const std::string& name) {
  {
    std::lock_guard<std::mutex> lk(g_env_mu);
    if (g_env) return g_env(name);
  }
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string ConfigDir() {
  std::string cfg = env("XDG_CONFIG_HOME");
  if (cfg.empty()) {
    const std::string home = env("HOME");
    if (!home.empty()) cfg = base::JoinPath(home, ".config");
  }
  if (cfg.empty()) {
    cfg = env("TMPDIR");
    if (cfg.empty()) cfg = "/tmp";
  }
  return base::JoinPath(cfg, "brelmont");
}

// A VEXIL_DUCKDB value is returned without checking that it exists; a wrong path shows up as the
// start error of runProcess.
std::string DuckdbBinary() {
  std::string v = env("VEXIL_DUCKDB");
  if (!v.empty()) return v;
  std::string path = env("PATH");
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry in PATH means the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/duckdb";
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return cand;
  }
  return "";
}

// The setting's own text goes into the SQL, so parseInt is what limits it to digits and a sign:
// "8" gives "SET threads=8;", while "0", "-2" and "many" give no statement.
std::string ThreadCapStmt() {
  std::string v = trim(env("VEXIL_DUCKDB_THREADS"));
  auto n = parseInt(v);
  if (!n || *n <= 0) return "";
  return "SET threads=" + v + ";";
}

namespace {
// A number with an optional fraction, optional blanks and an optional unit ("%" or k/m/g/t with
// an optional "i" and "b"), ignoring case.
bool memoryValueOK(const std::string& v) {
  size_t i = 0, n = v.size();
  size_t d = 0;
  while (i < n && isdigit(static_cast<unsigned char>(v[i]))) i++, d++;
  if (d == 0) return false;
  if (i < n && v[i] == '.') {
    i++;
    size_t f = 0;
    while (i < n && isdigit(static_cast<unsigned char>(v[i]))) i++, f++;
    if (f == 0) return false;
  }
  while (i < n && isspace(static_cast<unsigned char>(v[i]))) i++;
  if (i == n) return true;
  if (v[i] == '%') return i + 1 == n;
  char u = static_cast<char>(tolower(static_cast<unsigned char>(v[i])));
  if (u != 'k' && u != 'm' && u != 'g' && u != 't') return false;
  i++;
  if (i < n && tolower(static_cast<unsigned char>(v[i])) == 'i') i++;
  if (i < n && tolower(static_cast<unsigned char>(v[i])) == 'b') i++;
  return i == n;
}
}  // namespace

// A malformed setting is treated like a missing one and falls back to the default cap.
std::string MemoryCapStmt() {
  std::string v = trim(env("VEXIL_DUCKDB_MEMORY"));
  if (!v.empty() && memoryValueOK(v)) return "SET memory_limit='" + v + "';";
  return defaultMemoryCapStmt();
}

// Gives each slot an equal part of 60% of the node's memory, below the 85% at which rssLimitBytes
// puts the default guard, so DuckDB meets its own limit first. With 16 GiB and 2 slots the result
// is 4915MB. Turning the guard off drops this default as well.
std::string defaultMemoryCapStmt() {
  if (rssLimitBytes() <= 0) return "";
  int64_t total = memTotalBytes();
  if (total <= 0) return "";
  int64_t mb = (total * 60 / 100 / partialSlots()) >> 20;
  return fmt::format("SET memory_limit='{}MB';", mb);
}

// The caps come first so that they hold while the caller's statements run; a later SET among those
// statements can still change them.
std::vector<std::string> prependThreadCap(const std::vector<std::string>& stmts) {
  std::vector<std::string> out;
  if (auto t = ThreadCapStmt(); !t.empty()) out.push_back(t);
  if (auto m = MemoryCapStmt(); !m.empty()) out.push_back(m);
  out.insert(out.end(), stmts.begin(), stmts.end());
  return out;
}

// 0 is kept as a valid setting and means no deadline, since runProcess sets one only for a timeout
// above zero. Negative or unreadable values give the default.
std::chrono::seconds QueryTimeout() {
  auto n = parseInt(trim(env("VEXIL_QUERY_TIMEOUT")));
  if (!n || *n < 0) return defaultQueryTimeout;
  return std::chrono::seconds(*n);
}

// Never returns less than 1: defaultMemoryCapStmt and rssLimitBytes divide by it.
int partialSlots() {
  auto n = parseInt(env("VEXIL_PARTIAL_SLOTS"));
  if (!n || *n <= 0 || *n > INT32_MAX) return 1;
  return static_cast<int>(*n);
}

// The unit is chosen before rounding, so 1048575 prints as "1024.0 KB", not "1.0 MB".
std::string humanBytes(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
}

// The private memory one run may use, where 0 means no guard. An explicit setting is taken per run
// as it stands; only the default is divided among the slots.
int64_t rssLimitBytes() {
  std::string v = trim(env("VEXIL_DUCKDB_RSS_MAX"));
  if (!v.empty()) {
    auto b = parseBytes(v);
    return b.ok() ? *b : 0;
  }
  int64_t total = memTotalBytes();
  if (total <= 0) return 0;
  return total * 85 / 100 / partialSlots();
}

// Cuts at most one suffix and reads the rest as a decimal number, all units being powers of 1024:
// "1.5g" gives 1.5 * 2^30 = 1610612736. "1KK" fails because a K remains after the cut, and a plain
// "B" is not a known suffix.
base::Result<int64_t> parseBytes(std::string_view v) {
  static const std::pair<const char*, int64_t> kSuffixes[] = {
      {"TIB", int64_t{1} << 40}, {"GIB", int64_t{1} << 30}, {"MIB", int64_t{1} << 20}, {"KIB", 1024},
      {"TB", int64_t{1} << 40},  {"GB", int64_t{1} << 30},  {"MB", int64_t{1} << 20},  {"KB", 1024},
      {"T", int64_t{1} << 40},   {"G", int64_t{1} << 30},   {"M", int64_t{1} << 20},   {"K", 1024}};
  std::string s = trim(v);
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  int64_t mult = 1;
  for (const auto& [suf, m] : kSuffixes) {
    size_t l = strlen(suf);
    if (s.size() >= l && s.compare(s.size() - l, l, suf) == 0) {
      s = trim(s.substr(0, s.size() - l));
      mult = m;
      break;
    }
  }
  auto bad = [&] { return base::Errorf("bad byte size {}", base::Quote(v)); };
  if (s.empty()) return bad();
  // The whole rest must be a number.
  char* end = nullptr;
  errno = 0;
  double d = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || std::isnan(d) || d < 0) return bad();
  if (s.find_first_of("xXpP") != std::string::npos) return bad();  // no hexadecimal forms
  double r = d * static_cast<double>(mult);
  // Keeps the cast below within int64_t; written as a negated "less than", it also refuses an
  // infinity.
  if (!(r < 9.2e18)) return bad();
  return static_cast<int64_t>(r);
}

int64_t memTotalBytes() {
  std::ifstream f("/proc/meminfo");
  if (!f) return 0;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > 8 && line.rfind("MemTotal:", 0) == 0) {
      std::istringstream ss(line);
      std::string a, b;
      ss >> a >> b;
      auto n = parseInt(b);
      // The kernel gives this figure in units of 1024 bytes.
      return n ? *n * 1024 : 0;
    }
  }
  return 0;
}

// Resident minus shared pages, so file-backed and shared memory do not count against the limit:
// 5000 resident and 1000 shared pages of 4096 bytes give 16384000. Any failure gives 0, which the
// watcher never takes for an excess.
int64_t privateRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
  if (!f) return 0;
  std::string a, res, shr;
  if (!(f >> a >> res >> shr)) return 0;
  auto r = parseInt(res), s = parseInt(shr);
  if (!r || !s || *r < *s) return 0;
  return (*r - *s) * sysconf(_SC_PAGESIZE);
}

duckRunInput duckInputParts(const std::vector<std::string>& stmts, std::string_view query,
                            const std::vector<std::string>& post) {
  // Trimming must come first, or a line feed after the last ";" would hide it from the loop below.
  std::string q = trim(query);
  while (!q.empty() && q.back() == ';') q.pop_back();
  q += ";";
  duckRunInput in;
  for (const auto& line : prependThreadCap(stmts)) in.text += line + "\n";
  // Both numbers are byte positions in the final text and are taken before the query is appended.
  // With no caps, the statement "SET a=1;" and the query "SELECT 1;;", the query starts at 9 and,
  // cut to one ";", is 9 long. Anything added in front of the query must be added before this
  // line.
  in.queryStart = in.text.size();
  in.queryLen = q.size();
  in.text += q;
  for (const auto& line : post) in.text += "\n" + line;
  return in;
}

std::string duckInput(const std::vector<std::string>& stmts, std::string_view query,
                      const std::vector<std::string>& post) {
  return duckInputParts(stmts, query, post).text;
}

base::Status timeoutErr(std::chrono::nanoseconds d) { return duckexec::timeoutErr(d); }

void registerDuckSecret(const std::string& secret) {
  // An empty secret would match at every position in redactSecrets, whose loop would then never
  // end.
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lk(g_secret_mu);
  g_secrets.insert(secret);
}

std::string redactSecrets(std::string text) {
  std::vector<const std::string*> longestFirst;
  // Held to the end, because the vector points at strings inside g_secrets.
  std::lock_guard<std::mutex> lk(g_secret_mu);
  for (const auto& s : g_secrets) longestFirst.push_back(&s);
  // A secret that holds a shorter one goes first: the other way round, the rest of it would show.
  std::stable_sort(longestFirst.begin(), longestFirst.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* s : longestFirst) {
    // The search goes on 5 characters later, just past the "[key]" written, so a secret that is
    // itself part of that mark cannot match it again and loop forever.
    for (size_t p = text.find(*s); p != std::string::npos; p = text.find(*s, p + 5)) text.replace(p, s->size(), "[key]");
  }
  return text;
}

std::string sqlQuote(std::string_view s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += '\'';
    o += c;
  }
  return o + "'";
}

// Works byte by byte and keeps the length, so different names can meet: "a-b" and "a.b" both
// become "a_b".
std::string sqlIdent(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  return o;
}

// First drops the colour sequences, because the "[" inside one such as ESC[1;31m would pass for
// the start of an array. Then takes the text from the last "[" that opens a line, so results
// printed by earlier statements are left out; failing that, from the first "[", which cuts off any
// text before it. Without a "[" the whole text is returned.
std::string lastJSONResult(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      size_t j = i + 2;
      while (j < in.size() && (isdigit(static_cast<unsigned char>(in[j])) || in[j] == ';')) j++;
      if (j < in.size() && in[j] == 'm') {
        i = j;
        continue;
      }
    }
    s += in[i];
  }
  size_t p = s.rfind("\n[");
  if (p != std::string::npos) return s.substr(p + 1);
  size_t b = s.find('[');
  if (b != std::string::npos && b > 0) return s.substr(b);
  return s;
}

// ---- One process run --------------------------------------------------------------------------

namespace {

// What one run came to. When start holds an error no child ran and the other fields mean nothing.
// The watcher writes its fields while the run lasts, so they may be read only after it is joined.
// peak stays 0 if the guard is off or the child ends before the first poll.
struct RunOutcome {
  base::Status start;   // the process could not be started
  int wait_status = 0;  // as from waitpid
  bool guard_killed = false;
  int64_t guard_limit = 0;
  int64_t peak = 0;
  bool timed_out = false;
  bool cancelled = false;
  base::Status write_err;  // the caller's writer failed
};

std::string exitText(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    return std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig));
  }
  return "unknown exit";
}

// Runs bin with the input; stdout chunks go to onOut, stderr to onErr (the same when merged).
RunOutcome runProcess(const std::string& bin, bool jsonOut, const duckRunInput& stdinText,
                      std::chrono::nanoseconds timeout, bool merge,
                      const std::function<base::Status(std::string_view)>& onOut,
                      const std::function<void(std::string_view)>& onErr, const base::Context& ctx) {
  RunOutcome o;
  int in[2], out[2], err[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children started by other threads at the same time; a
  // copy held there would delay the end of file that both sides wait for.
  if (pipe2(in, O_CLOEXEC) != 0) {
    o.start = base::Errorf("duckdb: {}", strerror(errno));
    return o;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    o.start = base::Errorf("duckdb: {}", strerror(errno));
    close(in[0]), close(in[1]);
    return o;
  }
  if (!merge && pipe2(err, O_CLOEXEC) != 0) {
    o.start = base::Errorf("duckdb: {}", strerror(errno));
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, merge ? out[1] : err[1], 2);
  // The actions run in the order added, so this must follow the dup2 calls: earlier, it would
  // close the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask and ignored signals across exec. It starts with nothing
  // blocked and with SIGPIPE at its default, whatever the calling thread has set.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defs;
  sigemptyset(&defs);
  sigaddset(&defs, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defs);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {bin, ":memory:"};
  if (jsonOut) args.push_back("-json");
  args.push_back("-query");
  args.push_back(fmt::format("{}:{}", stdinText.queryStart, stdinText.queryLen));
  const std::string& input = stdinText.text;
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, bin.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must give up the child's ends: while it held out[1] the read loop would never see
  // end of file, and while it held in[0] the writer would never get EPIPE.
  close(in[0]);
  close(out[1]);
  if (!merge) close(err[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    o.start = base::Errorf("duckdb: fork/exec {}: {}", bin, strerror(rc));
    close(in[1]), close(out[0]);
    if (!merge) close(err[0]);
    return o;
  }

  // Input on its own thread, so large input and output never wait on each other. SIGPIPE is
  // blocked on that thread: a child that stops reading gives EPIPE.
  std::thread writer([fd = in[1], &input] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing is what tells the child that its input is complete.
    close(fd);
    // A pending SIGPIPE of this thread dies with it.
    struct timespec zero = {0, 0};
    siginfo_t si;
    while (sigtimedwait(&pipe_set, &si, &zero) > 0) {
    }
  });

  // The watcher: deadline, memory guard and cancellation. It may KILL only while the child is
  // unreaped, which holds until it is joined below.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int64_t limit = rssLimitBytes();
  o.guard_limit = limit;
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero()) deadline = start + timeout;
  // Only wakes the watcher, which checks ctx and does the killing itself. The callback takes mu,
  // so the registration must not be dropped while mu is held.
  auto reg = ctx.OnDone([&] {
    std::lock_guard<std::mutex> lk(mu);
    cv.notify_all();
  });
  std::thread watcher([&] {
    std::unique_lock<std::mutex> lk(mu);
    auto next_tick = start + rssPollInterval;
    while (!stop) {
      auto wake = next_tick;
      // Without a memory limit there is nothing to poll, so the watcher sleeps until the deadline
      // or a notification.
      if (limit <= 0) wake = std::chrono::steady_clock::now() + std::chrono::hours(24);
      if (deadline && *deadline < wake) wake = *deadline;
      cv.wait_until(lk, wake);
      if (stop) break;
      auto now = std::chrono::steady_clock::now();
      if (ctx.Done()) {
        o.cancelled = true;
        kill(pid, SIGKILL);
        break;
      }
      if (deadline && now >= *deadline) {
        o.timed_out = true;
        kill(pid, SIGKILL);
        break;
      }
      // A wake-up can come before the tick is due, hence the time check. The peak is updated
      // before the comparison, so the error message shows the value that broke the limit.
      if (limit > 0 && now >= next_tick) {
        next_tick = now + rssPollInterval;
        int64_t rss = privateRSS(pid);
        if (rss > o.peak) o.peak = rss;
        if (rss > limit) {
          o.guard_killed = true;
          kill(pid, SIGKILL);
          break;
        }
      }
    }
  });

  // Read both streams until both end.
  std::vector<pollfd> fds;
  fds.push_back({out[0], POLLIN, 0});
  if (!merge) fds.push_back({err[0], POLLIN, 0});
  std::vector<char> buf(1 << 16);
  bool discard = false;
  size_t open_fds = fds.size();
  while (open_fds > 0) {
    int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A hang-up is handled by reading on: data still in the pipe comes out first, and only a read
    // of 0 closes the stream. poll skips entries whose fd is negative, so a finished stream can
    // stay in the list and index 0 remains standard output.
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(r));
      if (i == 0) {
        if (discard) continue;
        if (auto s = onOut(chunk); !s.ok()) {
          o.write_err = s;
          // After a failed write the loop keeps reading and throws the output away, so standard
          // error is still collected and both streams reach their end.
          discard = true;
          std::lock_guard<std::mutex> lk(mu);
          if (!stop) kill(pid, SIGKILL);
        }
      } else {
        onErr(chunk);
      }
    }
  }
  // Wait for the exit without reaping, end the watcher, then reap.
  siginfo_t si;
  // WNOWAIT leaves the child as a zombie, so its pid cannot pass to another process while the
  // watcher might still signal it. Reaping before the join would break that.
  while (waitid(P_PID, pid, &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  cv.notify_all();
  watcher.join();
  reg.reset();
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.wait_status = st;
  // Joined after the child's exit: if the child left input unread, the writer's blocked write
  // fails once the reading end is gone. The thread also refers to the caller's input, so it must
  // end before this returns.
  writer.join();
  return o;
}

// The order of the checks matters: a child killed by this code also has a "signal: killed" status,
// so the reason for the kill is reported before the bare exit text. Only that last case quotes the
// child's output, and it passes through redactSecrets.
base::Status outcomeError(const RunOutcome& o, std::chrono::nanoseconds timeout, const std::string& text,
                          const base::Context& ctx) {
  if (o.guard_killed) {
    return base::Errorf(
        "duckdb: killed after passing {} of private memory on this node (peak {}). The query needs more "
        "memory per node than it has: group on a narrower key (hash() a wide string), add nodes to cut rows "
        "per node, or raise VEXIL_DUCKDB_RSS_MAX if the node really does have the headroom",
        humanBytes(o.guard_limit), humanBytes(o.peak));
  }
  if (o.timed_out) return timeoutErr(timeout);
  if (!o.write_err.ok()) return o.write_err;
  if (o.cancelled) return base::Wrap(ctx.Err(), "duckdb");
  return base::Errorf("duckdb: {}\n{}", exitText(o.wait_status), redactSecrets(text));
}

// The flags count even with exit status 0, since a limit can be hit just as the child finishes by
// itself.
bool succeeded(const RunOutcome& o) {
  return WIFEXITED(o.wait_status) && WEXITSTATUS(o.wait_status) == 0 && !o.guard_killed && !o.timed_out &&
         !o.cancelled && o.write_err.ok();
}

}  // namespace

// With both streams on one pipe, an error keeps its place among the output, but a successful
// result may also contain warnings; duckJSON copes with that through lastJSONResult.
base::Result<std::string> runDuckTimed(const std::string& bin, const std::vector<std::string>& stmts,
                                       std::string_view query, bool jsonOut, std::chrono::nanoseconds timeout,
                                       const base::Context& ctx) {
  if (bin == ":inproc:") return duckexec::ErrNotBuilt;
  duckRunInput input = duckInputParts(stmts, query);
  std::string all;
  auto o = runProcess(
      bin, jsonOut, input, timeout, true,
      [&](std::string_view c) {
        all.append(c);
        return base::OkStatus();
      },
      [&](std::string_view c) { all.append(c); }, ctx);
  if (!o.start.ok()) return o.start;
  if (succeeded(o)) return all;
  return outcomeError(o, timeout, all, ctx);
}

// Chunks reach out before the exit status is known, so on an error the caller may already hold
// part of a result.
base::Status runDuckStream(const std::string& bin, const std::vector<std::string>& stmts, std::string_view query,
                           bool jsonOut, std::chrono::nanoseconds timeout, const Writer& out,
                           const std::vector<std::string>& post, const base::Context& ctx) {
  if (bin == ":inproc:") return duckexec::ErrNotBuilt;
  duckRunInput input = duckInputParts(stmts, query, post);
  std::string errText;
  auto o = runProcess(bin, jsonOut, input, timeout, false, out,
                      [&](std::string_view c) {
                        // The size is tested before appending, so the text can pass 1 MiB by up to
                        // one 64 KiB read. Later chunks are dropped but still read, which keeps
                        // the child from blocking.
                        if (errText.size() < (1 << 20)) errText.append(c);
                      },
                      ctx);
  if (!o.start.ok()) return o.start;
  if (succeeded(o)) return base::OkStatus();
  return outcomeError(o, timeout, errText, ctx);
}

base::Result<std::vector<nlohmann::ordered_json>> duckJSON(const std::string& bin,
                                                           const std::vector<std::string>& stmts,
                                                           std::string_view query) {
  // Zero means no deadline; the memory guard still applies.
  auto r = runDuckTimed(bin, stmts, query, true, std::chrono::nanoseconds::zero());
  if (!r.ok()) return r.status();
  std::string text = trim(lastJSONResult(*r));
  std::vector<nlohmann::ordered_json> rows;
  // A run that printed nothing counts as no rows, not as a parse error.
  if (text.empty()) return rows;
  try {
    auto j = nlohmann::ordered_json::parse(text);
    if (!j.is_array()) return base::Errorf("unexpected DuckDB output: {}", "not an array of rows");
    for (auto& row : j) {
      if (!row.is_object()) return base::Errorf("unexpected DuckDB output: {}", "a row is not an object");
      rows.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return base::Errorf("unexpected DuckDB output: {}", e.what());
  }
  return rows;
}

}  // namespace vexil::lake
