// The console's diagnostics: the log ring, a snapshot of the process, GPU and embedder reports, a
// test embedding, the trace switches, a forced memory trim, the task dump, and the probe of the
// SQL-serving programs that may run beside the node.
#include "ui/diag.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its runtime library exports them).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_heap_size();
size_t __sanitizer_get_free_bytes();
void __sanitizer_purge_allocator();
}
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/net.h"
#include "base/trace.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "logring/logring.h"
#include "sync/announce.h"
#include "ui/server.h"

// The process's own environment block: run passes it on to the programs it starts, and /api/debug
// lists entries from it.
extern char** environ;

namespace vexil::ui {

namespace {

// The casts matter: isspace is undefined for a negative char, which bytes above 127 can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The whole trimmed text must be a number. "41" gives 41, while "41 C", "[N/A]" and empty text
// give 0, which the JSON writers below treat as not known.
double number(std::string_view s) {
  std::string t = trim(s);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return 0;
  return v;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// hardware_concurrency may return 0 when the count cannot be found, so at least 1 is reported. The
// value is taken once, as the program loads.
const unsigned kCPUsAtStart = std::max(1u, std::thread::hardware_concurrency());

}  // namespace

// ---- GPUs -----------------------------------------------------------------------------------------

base::Json gpuDeviceJson(const gpuDevice& d) {
  // Empty and zero fields are left out, so a reader has to take a missing figure as zero or
  // unknown. The name, vendor and hasStats are sent regardless.
  base::Json o = base::Json::object();
  o["name"] = d.Name;
  o["vendor"] = d.Vendor;
  if (!d.Driver.empty()) o["driver"] = d.Driver;
  if (d.MemTotalMB != 0) o["memTotalMB"] = d.MemTotalMB;
  if (d.MemUsedMB != 0) o["memUsedMB"] = d.MemUsedMB;
  if (d.UtilPct != 0) o["utilPct"] = d.UtilPct;
  if (d.TempC != 0) o["tempC"] = d.TempC;
  if (d.PowerW != 0) o["powerW"] = d.PowerW;
  if (d.Cores != 0) o["cores"] = d.Cores;
  o["hasStats"] = d.HasStats;
  return o;
}

// "present" and "gpus" are sent even when nothing was found, the latter as an empty list.
base::Json gpuReportJson(const gpuReport& g) {
  base::Json o = base::Json::object();
  o["present"] = g.Present;
  if (!g.Via.empty()) o["via"] = g.Via;
  base::Json list = base::Json::array();
  for (const auto& d : g.GPUs) list.push_back(gpuDeviceJson(d));
  o["gpus"] = std::move(list);
  if (!g.Note.empty()) o["note"] = g.Note;
  return o;
}

// Finds a program by bare name and returns its path and whether it was found. PATH is searched
// first, then a fixed list of directories. A name holding a slash is refused, so a caller cannot
// point outside those places.
std::pair<std::string, bool> tool(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {"", false};
  auto usable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // An empty PATH element means the current directory, as in a shell: "a::b" is searched as a,
      // then ".", then b.
      if (dir.empty()) dir = ".";
      std::string p = dir + "/" + std::string(name);
      if (usable(p) && ::access(p.c_str(), X_OK) == 0) return {p, true};
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Tried when PATH is unset or lacks the tool. These files are not tested for execute permission,
  // so one that cannot run is found here and fails later in run.
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/bin", "/usr/bin", "/opt/homebrew/bin",
                          "/usr/local/cuda/bin", "/opt/nvidia/bin"}) {
    std::string p = std::string(dir) + "/" + std::string(name);
    if (usable(p)) return {p, true};
  }
  return {"", false};
}

// Starts the program directly, without a shell, and returns its standard output if it ends with
// exit code 0 within the limit. Input and error output are tied to /dev/null, so the child can
// neither wait for typing nor write into the node's log.
base::Result<std::string> run(std::chrono::milliseconds limit, const std::string& program,
                              const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, and out of children other threads start
  // meanwhile. The copy that dup2 makes on descriptor 1 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("{}: pipe: {}", program, std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of "all", which therefore must not grow or change after
  // this loop.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // The write end is closed right after this in the parent too. While the parent held it, reading
  // would not reach end of file even after the child had exited.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number instead of setting errno.
    return base::Errorf("{}: {}", program, std::strerror(rc));
  }
  std::string out;
  bool killed = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  while (true) {
    // The time left is worked out afresh on each turn, so steady small outputs cannot extend the
    // limit: 1200 ms into a limit of 3000, poll waits at most 1800. Less than a whole millisecond
    // rounds to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the deadline test ends the child.
    if (r <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the write end has been closed, usually because the child exited; a read error
    // ends the loop as well.
    if (n <= 0) break;
    // The output is kept up to about 4 MiB, overshooting by less than one buffer. Later bytes are
    // still read and dropped, since a full pipe would block the child until the deadline.
    if (out.size() < (4u << 20)) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The child is collected after a kill too; otherwise it would stay behind as a zombie. A signal
  // arriving during the wait just repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return base::Errorf("{}: killed after {}ms", program, limit.count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Errorf("{}: exit status {}", program, status);
  return out;
}

// Reads one device per line of comma-separated text. The line "X, 1.0, 8192, 512, 7, 40, 30.5"
// gives driver 1.0, 8192 MB in total, 512 used, 7 percent load, 40 degrees and 30.5 watts.
std::vector<gpuDevice> parseNvidiaSmi(std::string_view out) {
  std::vector<gpuDevice> devs;
  // The views below point into this copy, so it has to live as long as the loop.
  std::string text = trim(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> f;
    while (true) {
      size_t c = line.find(',');
      f.push_back(line.substr(0, c));
      if (c == std::string_view::npos) break;
      line.remove_prefix(c + 1);
    }
    // A short line, such as a message printed among the rows, is skipped without losing the
    // others.
    if (f.size() < 7) continue;
    gpuDevice d;
    d.Name = trim(f[0]);
    d.Vendor = "NVIDIA";
    d.Driver = trim(f[1]);
    // The field positions follow the order of the query in gpuNvidia; the two have to be changed
    // together.
    d.MemTotalMB = number(f[2]);
    d.MemUsedMB = number(f[3]);
    d.UtilPct = number(f[4]);
    d.TempC = number(f[5]);
    d.PowerW = number(f[6]);
    d.HasStats = true;
    devs.push_back(std::move(d));
  }
  return devs;
}

// Reads the JSON report of system_profiler. Text that does not parse or lacks the display list
// gives no devices, and memMB is copied to each device because the report's own memory is not
// read.
std::vector<gpuDevice> parseSystemProfiler(std::string_view out, double memMB) {
  std::vector<gpuDevice> devs;
  auto j = base::ParseJson(out);
  if (!j.ok() || !j->is_object()) return devs;
  auto it = j->find("SPDisplaysDataType");
  if (it == j->end() || !it->is_array()) return devs;
  for (const auto& o : *it) {
    if (!o.is_object()) continue;
    gpuDevice d;
    d.Name = base::JsonText(o, "sppci_model");
    if (d.Name.empty()) d.Name = base::JsonText(o, "_name");
    d.Vendor = base::JsonText(o, "spdisplays_vendor");
    // The prefix is 13 characters long, so "sppci_vendor_X" becomes "X"; a vendor written
    // otherwise is kept whole.
    if (d.Vendor.rfind("sppci_vendor_", 0) == 0) d.Vendor = d.Vendor.substr(13);
    std::string cores = base::JsonText(o, "sppci_cores");
    int64_t c = 0;
    auto [p, ec] = std::from_chars(cores.data(), cores.data() + cores.size(), c);
    // Accepted only when the whole text is a number; "10 cores" leaves the count unset.
    if (ec == std::errc() && p == cores.data() + cores.size()) d.Cores = c;
    d.MemTotalMB = memMB;
    devs.push_back(std::move(d));
  }
  return devs;
}

// The flag is false when the tool is missing, fails or lists no device, which lets gpuInfo go on
// to the next source.
std::pair<std::vector<gpuDevice>, bool> gpuNvidia() {
  auto [path, found] = tool("nvidia-smi");
  if (!found) return {{}, false};
  // Without a header or units each row is bare values, which number needs: it would read "512 MiB"
  // as 0.
  auto out = run(std::chrono::seconds(3), path,
                 {"--query-gpu=name,driver_version,memory.total,memory.used,utilization.gpu,temperature.gpu,power.draw",
                  "--format=csv,noheader,nounits"});
  if (!out.ok()) return {{}, false};
  auto devs = parseNvidiaSmi(*out);
  bool any = !devs.empty();
  return {std::move(devs), any};
}

// hw.memsize is in bytes, so 17179869184 gives 16384. A missing tool or a failed run gives 0,
// which is then left out of the JSON.
double darwinMemMB() {
  auto [path, found] = tool("sysctl");
  if (!found) return 0;
  auto out = run(std::chrono::seconds(2), path, {"-n", "hw.memsize"});
  if (!out.ok()) return 0;
  return number(*out) / 1048576.0;
}

std::pair<std::vector<gpuDevice>, bool> gpuDarwin() {
  auto [path, found] = tool("system_profiler");
  if (!found) return {{}, false};
  auto out = run(std::chrono::seconds(5), path, {"SPDisplaysDataType", "-json"});
  if (!out.ok()) return {{}, false};
  // Every device shares the machine's memory; ask once per device as the tools are cheap there.
  auto devs = parseSystemProfiler(*out, 0);
  for (auto& d : devs) d.MemTotalMB = darwinMemMB();
  bool any = !devs.empty();
  return {std::move(devs), any};
}

namespace {
// Guards the three variables below it: the last report, when it was taken and whether there is
// one.
std::mutex gpuMu;
gpuReport gpuCached;
std::chrono::steady_clock::time_point gpuAt;
bool gpuHave = false;
}  // namespace

// Returns the cached report while it is under 60 seconds old, and probes otherwise. The lock is
// held through the probe, so requests arriving together wait for one run of the tools instead of
// each starting their own.
gpuReport gpuInfo() {
  std::lock_guard<std::mutex> lk(gpuMu);
  const auto now = std::chrono::steady_clock::now();
  if (gpuHave && now - gpuAt < std::chrono::seconds(60)) return gpuCached;
  gpuReport rep;
  // The first source that finds a device wins; the second is not run then.
  if (auto [devs, ok] = gpuNvidia(); ok) {
    rep.Present = true;
    rep.Via = "nvidia-smi";
    rep.GPUs = std::move(devs);
  } else if (auto [ddevs, dok] = gpuDarwin(); dok) {
    rep.Present = true;
    rep.Via = "system_profiler";
    rep.GPUs = std::move(ddevs);
    rep.Note = "Apple silicon shares system memory with the GPU; the embedder's figures below say what it holds";
  }
  // A report without devices is cached as well, so a machine with no GPU is not probed on each
  // request.
  gpuCached = rep;
  gpuAt = now;
  gpuHave = true;
  return rep;
}

// Makes the next gpuInfo call probe again, whatever the age of the report.
void resetGPUCache() {
  std::lock_guard<std::mutex> lk(gpuMu);
  gpuHave = false;
  gpuCached = gpuReport{};
}

// ---- The embedder ---------------------------------------------------------------------------------

std::string redactURL(std::string_view v) {
  size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return std::string(v);
  size_t start = scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an @ further along in a path
  // or query is not mistaken for the end of a password.
  size_t end = v.find_first_of("/?#", start);
  std::string_view authority = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last @ is the one that counts, because a password may itself contain one.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(v);
  return std::string(v.substr(0, start)) + "(hidden)" + std::string(v.substr(start + at));
}

base::Json embedderReportJson(const embedderReport& e) {
  base::Json o = base::Json::object();
  // The flags and the "loaded" list are sent in every report; empty texts are left out.
  o["configured"] = e.Configured;
  o["builtin"] = e.Builtin;
  if (!e.Device.empty()) o["device"] = e.Device;
  if (!e.URL.empty()) o["url"] = e.URL;
  if (!e.Model.empty()) o["model"] = e.Model;
  o["reachable"] = e.Reachable;
  if (!e.Version.empty()) o["version"] = e.Version;
  base::Json list = base::Json::array();
  for (const auto& m : e.Loaded) {
    base::Json x = base::Json::object();
    x["name"] = m.Name;
    x["sizeMB"] = m.SizeMB;
    x["vramMB"] = m.VRAMMB;
    x["gpuPct"] = m.GPUPct;
    if (!m.Family.empty()) x["family"] = m.Family;
    if (!m.Params.empty()) x["params"] = m.Params;
    if (!m.Quant.empty()) x["quant"] = m.Quant;
    if (!m.ExpiresAt.empty()) x["expiresAt"] = m.ExpiresAt;
    list.push_back(std::move(x));
  }
  o["loaded"] = std::move(list);
  if (!e.Error.empty()) o["error"] = e.Error;
  return o;
}

namespace {

// A failure text with the server's address in its shown form (no user information).
std::string shownError(std::string text, const std::string& real, const std::string& shown) {
  // The empty check is needed for the loop below: an empty search text matches at each position,
  // and the loop would not end.
  if (real == shown || real.empty()) return text;
  // The search resumes after the inserted text, so a shown form that contained the real one would
  // not be replaced again.
  for (size_t at = text.find(real); at != std::string::npos; at = text.find(real, at + shown.size())) {
    text.replace(at, real.size(), shown);
  }
  return text;
}

}  // namespace

// Reports on the server named by VEXIL_EMBEDDER if that is set, and otherwise on the built-in
// embedder. With neither, the report goes back with its defaults. Trouble is recorded in Error
// rather than returned, so the debug page can still show the rest.
embedderReport embedderInfo() {
  embedderReport rep;
  const std::string outside = lake::envLookup("VEXIL_EMBEDDER").value_or("");
  if (!outside.empty()) {
    rep.Configured = true;
    rep.URL = redactURL(outside);
    rep.Model = lake::EmbedderModel();
    // Trailing slashes are dropped so that joining a path does not double them. Errors will then
    // carry this trimmed form, which is why its own redacted form is made for shownError.
    std::string base = outside;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string shownBase = redactURL(base);
    auto get = [&](const std::string& path) {
      base::HttpRequest req;
      req.url = base + path;
      // The two requests run one after the other, so a silent server can hold the report for about
      // 4 seconds.
      req.timeout = std::chrono::seconds(2);
      return base::HttpDo(base::Context::Background(), req);
    };
    auto ver = get("/api/version");
    if (!ver.ok()) {
      rep.Error = shownError(std::string(ver.status().message()), base, shownBase);
      return rep;
    }
    // A reply that is not the expected JSON leaves the version empty, but the server still counts
    // as reachable.
    if (auto j = base::ParseJson(ver->body); j.ok() && j->is_object()) rep.Version = base::JsonText(*j, "version");
    rep.Reachable = true;
    auto ps = get("/api/ps");
    if (!ps.ok()) {
      // Reachable stays true here: the server answered the version request, and only its model
      // list is missing.
      rep.Error = shownError(std::string(ps.status().message()), base, shownBase);
      return rep;
    }
    auto j = base::ParseJson(ps->body);
    if (j.ok() && j->is_object()) {
      auto models = j->find("models");
      if (models != j->end() && models->is_array()) {
        for (const auto& m : *models) {
          if (!m.is_object()) continue;
          embedderModel em;
          em.Name = base::JsonText(m, "name");
          const double size = base::JsonNumber(m, "size"), vram = base::JsonNumber(m, "size_vram");
          em.SizeMB = size / 1048576.0;
          em.VRAMMB = vram / 1048576.0;
          // The share of the model held in GPU memory, rounded down: 2 of 3 bytes gives 66. The
          // test for size avoids dividing by zero.
          em.GPUPct = size > 0 ? static_cast<int64_t>(vram / size * 100) : 0;
          em.ExpiresAt = base::JsonText(m, "expires_at");
          if (auto d = m.find("details"); d != m.end() && d->is_object()) {
            em.Family = base::JsonText(*d, "family");
            em.Params = base::JsonText(*d, "parameter_size");
            em.Quant = base::JsonText(*d, "quantization_level");
          }
          rep.Loaded.push_back(std::move(em));
        }
      }
    }
    return rep;
  }
  if (lake::EmbedInstalled()) {
    rep.Configured = true;
    rep.Builtin = true;
    const auto st = lake::EmbedStatus();
    rep.Model = st.Model;
    rep.URL = st.URL;
    // A recorded problem is shown ahead of the running state, so it is not hidden by an embedder
    // that also says it runs.
    if (!st.Problem.empty()) {
      rep.URL = "built-in";
      rep.Error = st.Problem;
    } else if (st.Running) {
      rep.Version = "llama.cpp " + st.Version;
      rep.Reachable = true;
      // Only the first device is named. The share below is all or nothing: 100 with a device
      // listed, 0 without.
      rep.Device = st.Devices.empty() ? "cpu" : st.Devices.front();
      embedderModel em;
      em.Name = st.Model;
      em.SizeMB = st.ModelMB;
      em.GPUPct = st.Devices.empty() ? 0 : 100;
      // These three texts are constants and do not come from the status, unlike the name and size
      // above; another built-in model would need them edited here.
      em.Family = "nomic-bert";
      em.Params = "137M";
      em.Quant = "Q8_0";
      rep.Loaded.push_back(std::move(em));
    } else {
      rep.URL = "built-in";
      rep.Error = "not running (the node starts it at boot; Test embed starts it now)";
    }
  }
  return rep;
}

// Embeds a text and reports the time taken, the model and a small sample of the vector. Blank text
// is replaced by a stock sentence; other text is used as given, with its outer spaces.
base::Json testEmbed(const std::string& text) {
  std::string used = trim(text).empty() ? std::string("the quick brown fox jumps over the lazy dog") : text;
  const auto t0 = std::chrono::steady_clock::now();
  auto vec = lake::EmbedText(used);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  base::Json o = base::Json::object();
  // Set before the result is looked at, so a failure also shows how long it took.
  o["ms"] = static_cast<int64_t>(ms.count());
  o["model"] = lake::EmbedderModel();
  o["text"] = used;
  if (!vec.ok()) {
    std::string err(vec.status().message());
    const std::string outside = lake::envLookup("VEXIL_EMBEDDER").value_or("");
    // The failure may quote the server's address, so user information in it is replaced before it
    // reaches the page.
    o["error"] = shownError(std::move(err), outside, redactURL(outside));
    return o;
  }
  o["dims"] = static_cast<int64_t>(vec->size());
  std::string head;
  // Four components are enough to see that the vector is real; a shorter vector shows what it has.
  for (size_t i = 0; i < vec->size() && i < 4; ++i) {
    if (i > 0) head += ", ";
    head += fmt::format("{:.4f}", (*vec)[i]);
  }
  o["head"] = head;
  return o;
}

// ---- The environment ------------------------------------------------------------------------------

base::Json engineEnv(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> vars;  // a repeated name keeps its last value
  for (const auto& e : entries) {
    // An entry without an equals sign is taken as a name with an empty value. Values may contain
    // further equals signs, as only the first one splits.
    size_t eq = e.find('=');
    std::string name = e.substr(0, eq);
    // Variables of other programs are left out entirely, not just masked.
    if (name.rfind("VEXIL_", 0) != 0) continue;
    vars[name] = eq == std::string::npos ? std::string() : e.substr(eq + 1);
  }
  base::Json list = base::Json::array();
  for (const auto& [name, value] : vars) {
    const std::string up = upper(name);
    // This name holds none of the words below, so it has to be listed by itself.
    bool hide = name == "VEXIL_STORE_INIT";
    for (const char* word : {"KEY", "TOKEN", "PASS", "SECRET", "AUTH", "CRED", "PRIVATE"}) {
      // The word may stand anywhere in the name, in either case, so the rule leans toward hiding:
      // VEXIL_AUTHOR would be hidden for its AUTH.
      hide = hide || up.find(word) != std::string::npos;
    }
    base::Json o = base::Json::object();
    o["name"] = name;
    // Values that are shown still pass through redactURL, as an address may carry a password under
    // a harmless name.
    o["value"] = hide ? std::string("(set, hidden)") : redactURL(value);
    list.push_back(std::move(o));
  }
  return list;
}

// ---- Memory ---------------------------------------------------------------------------------------

namespace {

// Byte counts: inuse is what the allocator holds for use, alloc what the program has allocated,
// sys what was taken from the system.
struct memStats {
  uint64_t inuse = 0, alloc = 0, sys = 0;
};

memStats readMem() {
  memStats m;
#if defined(__SANITIZE_ADDRESS__)
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
  const uint64_t free = __sanitizer_get_free_bytes();
  // The two figures are read at different moments, so free can come out at or above the total; the
  // unsigned subtraction would then wrap, and alloc stands in.
  m.inuse = m.sys > free ? m.sys - free : m.alloc;
#else
  struct mallinfo2 mi = ::mallinfo2();
  // Large blocks are mapped separately and counted in hblkhd, not in the arena figures, so each
  // sum adds them. fsmblks is freed memory the allocator still keeps in its fast bins.
  m.alloc = mi.uordblks + mi.hblkhd;
  m.inuse = mi.uordblks + mi.fsmblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
#endif
  return m;
}

// Counts the forced trims since start. The value beside it is the wall-clock time of the last one
// in milliseconds, 0 until there has been one.
std::atomic<uint32_t> numGC{0};
std::atomic<int64_t> lastGCMs{0};

// Linux shows one directory entry per thread. If the directory cannot be read the answer is 1, as
// the calling thread surely exists.
int64_t liveTasks() {
  std::error_code ec;
  int64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return std::max<int64_t>(n, 1);
}

// clang is tested first because it defines __GNUC__ too.
std::string toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

// ---- The task dump --------------------------------------------------------------------------------

namespace {

// Deeper stacks are cut here, which keeps the innermost 64 frames.
constexpr int kMaxFrames = 64;
// SIGRTMIN is a run-time value in glibc, so this cannot be constexpr.
const int kDumpSignal = SIGRTMIN + 6;

// One capture at a time: the asked thread's handler fills the slot when its id is the wanted one.
std::mutex dumpMu;
// Zero means that no thread is being asked; no thread has that id.
std::atomic<pid_t> dumpWant{0};
void* dumpFrames[kMaxFrames];
std::atomic<int> dumpCount{0};
std::atomic<bool> dumpDone{false};

// Runs on the thread being captured, at whatever point it was interrupted. It restores errno
// because that code may be about to read it, and it does no more than fill the slot.
void onDumpSignal(int) {
  const int saved = errno;
  // A signal handled after taskDump has stopped waiting finds another id or 0 here and leaves the
  // slot alone.
  if (dumpWant.load() == ::gettid()) {
    dumpCount.store(::backtrace(dumpFrames, kMaxFrames));
    // Stored last: once the waiting side sees true, the frames and their count are in place.
    dumpDone.store(true);
  }
  errno = saved;
}

// The kernel ends the name with a newline, which trim removes. A thread that has gone by now has
// an empty name.
std::string threadName(pid_t tid) {
  auto n = base::ReadFile(fmt::format("/proc/self/task/{}/comm", tid));
  return n.ok() ? trim(*n) : std::string();
}

// Describes an address as its symbol plus offset and its module. Without a symbol it gives the
// offset from the module's load address, which stays the same between runs; an address in no known
// module is printed alone.
std::string frameText(void* pc) {
  Dl_info info{};
  if (::dladdr(pc, &info) == 0) return fmt::format("{}", pc);
  std::string fn;
  if (info.dli_sname != nullptr) {
    int status = 0;
    // Plain C names are not mangled and fail here, so the raw name is used. The demangler
    // allocates its result, which has to be freed; freeing null does nothing.
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    fn = status == 0 && d != nullptr ? d : info.dli_sname;
    std::free(d);
    fn += fmt::format("+{:#x}", reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_saddr));
  } else if (info.dli_fbase != nullptr) {
    fn = fmt::format("+{:#x}", reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  std::string module = info.dli_fname != nullptr ? info.dli_fname : "?";
  return fmt::format("{} {} ({})", pc, fn, module);
}

}  // namespace

// Captures the stack of each thread in the process, one after another, by sending it a signal and
// waiting for its handler. Threads with identical stacks are then printed as one group. The lock
// keeps two dumps from sharing the single slot.
std::string taskDump() {
  std::lock_guard<std::mutex> lk(dumpMu);
  // The handler is installed once, on the first dump. If that fails, the other threads are not
  // signalled at all, since an unhandled real-time signal would end the process.
  static const bool installed = [] {
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = onDumpSignal;
    // Lets the kernel resume many interrupted system calls, so a dump disturbs the threads less.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(kDumpSignal, &sa, nullptr) == 0;
  }();
  const pid_t self = ::gettid();
  std::vector<pid_t> tids;
  std::error_code ec;
  // This list is a snapshot: a thread that ends before its turn is reported as not answering, and
  // one started later is missing.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    pid_t t = 0;
    const std::string n = it->path().filename().string();
    auto [p, e] = std::from_chars(n.data(), n.data() + n.size(), t);
    if (e == std::errc() && t > 0) tids.push_back(t);
  }
  std::sort(tids.begin(), tids.end());

  struct taskStack {
    pid_t tid;
    std::vector<void*> frames;
    bool answered;
  };
  std::vector<taskStack> stacks;
  for (pid_t t : tids) {
    taskStack ts{t, {}, false};
    // The requesting thread takes its own stack directly, with no signal.
    if (t == self) {
      void* f[kMaxFrames];
      int n = ::backtrace(f, kMaxFrames);
      ts.frames.assign(f + std::min(n, 1), f + n);  // without taskDump's own frame
      ts.answered = true;
    } else if (installed) {
      // Cleared before the id is set; in the other order a quick answer could be wiped out, or an
      // old one taken as new.
      dumpDone.store(false);
      dumpWant.store(t);
      // tgkill reaches one chosen thread, whereas kill would let the kernel pick one in the
      // process.
      if (::syscall(SYS_tgkill, ::getpid(), t, kDumpSignal) == 0) {
        // A thread that blocks the signal or is stuck in the kernel costs the full 200 ms, so five
        // of them add a second to the dump.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!dumpDone.load() && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      // Withdraws the request, so that an answer coming later is ignored.
      dumpWant.store(0);
      if (dumpDone.load()) {
        int n = dumpCount.load();
        // The first two frames are the handler and the signal trampoline.
        ts.frames.assign(dumpFrames + std::min(n, 2), dumpFrames + n);
        ts.answered = true;
      }
    }
    stacks.push_back(std::move(ts));
  }

  // Identical stacks together, this request's thread on its own, first.
  std::vector<std::vector<size_t>> groups;
  // Maps a stack to the index of its group in groups.
  std::map<std::vector<void*>, size_t> byStack;
  for (size_t i = 0; i < stacks.size(); ++i) {
    // Silent threads have empty frames and would otherwise all fall together as if they shared a
    // stack.
    if (stacks[i].tid == self || !stacks[i].answered) {
      groups.push_back({i});
      continue;
    }
    // The index offered is the one a new group is about to get. If stacks 0 and 2 match, stack 0
    // opens a group and stack 2 finds its index and joins it.
    auto [it, fresh] = byStack.emplace(stacks[i].frames, groups.size());
    if (fresh) groups.push_back({i});
    else groups[it->second].push_back(i);
  }
  // After this request's thread come the larger groups. The sort is stable and the groups were
  // made in order of thread id, so equal sizes stay in that order.
  std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
    const bool sa = stacks[a[0]].tid == self, sb = stacks[b[0]].tid == self;
    if (sa != sb) return sa;
    return a.size() > b.size();
  });
  std::string out = fmt::format("{} tasks, {} distinct stacks\n", stacks.size(), groups.size());
  for (const auto& g : groups) {
    out += fmt::format("\n{} {}:", g.size(), g.size() == 1 ? "task" : "tasks");
    for (size_t i : g) {
      const pid_t t = stacks[i].tid;
      out += fmt::format(" {} \"{}\"", t, threadName(t));
      if (t == self) out += " (this request)";
    }
    out += "\n";
    // Members of a group have the same frames, so the first one's are printed for all.
    const auto& first = stacks[g[0]];
    if (!first.answered) {
      out += "  (no stack: the task did not answer)\n";
      continue;
    }
    for (size_t k = 0; k < first.frames.size(); ++k) out += fmt::format("  #{} {}\n", k, frameText(first.frames[k]));
  }
  return out;
}

// ---- Routes ---------------------------------------------------------------------------------------

namespace {

void stderrLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Returns false for paths outside its own and true once a response is written.
bool Server::routeDiag(Request& r, Response& w, bool get, bool post) {
  if (r.Path == "/api/sqlserve") {
    if (!get) return false;
    // Tells whether something accepts a connection on a local port, and hangs up at once without
    // speaking its protocol. It does not prove what program is there. The two probes can take
    // about 300 ms each.
    auto open = [](int port) {
      auto c = base::DialTCP(base::JoinHostPort("127.0.0.1", port), std::chrono::milliseconds(300));
      if (!c.ok()) return false;
      (*c)->Close();
      return true;
    };
    base::Json o = base::Json::object();
    o["pg"] = open(5433);
    o["pgPort"] = 5433;
    o["flight"] = open(47820);
    o["flightPort"] = 47820;
    sendJSON(w, 200, o);
    return true;
  }
  const bool isLog = r.Path == "/api/log";
  // A request to /api/log by another method passes this test and ends in the 404 at the bottom.
  if (!isLog && r.Path.rfind("/api/debug", 0) != 0) return false;

  if (isLog && get) {
    uint64_t since = 0;
    const std::string s = r.Query("since");
    // The whole text must be a number. from_chars stores 12 for "12x" before stopping, so the
    // value has to be put back to 0.
    if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), since); ec != std::errc() || p != s.data() + s.size()) {
      since = 0;
    }
    int limit = 0;
    const std::string l = r.Query("limit");
    if (auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), limit); ec != std::errc() || p != l.data() + l.size()) {
      limit = 0;
    }
    // A server with its own ring shows that one; otherwise the process-wide ring is read.
    const logring::Ring& ring = LogRing != nullptr ? *LogRing : logring::Default();
    auto page = ring.Since(since, limit);
    base::Json lines = base::Json::array();
    for (const auto& line : page.Lines) lines.push_back(logring::LineJson(line));
    base::Json o = base::Json::object();
    o["lines"] = std::move(lines);
    o["next"] = page.Next;
    o["dropped"] = page.Dropped;
    o["installed"] = logring::Installed();
    sendJSON(w, 200, o);
    return true;
  }
  if (get && r.Path == "/api/debug") {
    const auto mem = readMem();
    base::Json o = base::Json::object();
    o["version"] = sync::EngineVersion.Get();
    o["pid"] = static_cast<int64_t>(::getpid());
    std::error_code ec;
    // The error-code forms do not throw, so an unreadable link or a deleted working directory
    // gives an empty text and the rest of the report still goes out.
    o["exe"] = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    auto cwd = std::filesystem::current_path(ec);
    o["dir"] = ec ? std::string() : cwd.string();
    o["os"] = "linux";
    o["arch"] = "amd64";
    o["toolchain"] = toolchain();
    o["cpus"] = static_cast<int64_t>(kCPUsAtStart);
    int64_t up = 0;
    // Without a start time the clock reads as the epoch, which would show an uptime of decades; 0
    // is sent instead.
    if (Started.time_since_epoch().count() != 0) {
      up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - Started).count();
    }
    o["uptimeSec"] = up;
    o["tasks"] = liveTasks();
    o["heapInuse"] = mem.inuse;
    o["heapAlloc"] = mem.alloc;
    o["sys"] = mem.sys;
    o["numGC"] = numGC.load();
    o["lastGCMs"] = lastGCMs.load();
    o["wirePort"] = WirePort;
    o["uiBind"] = UIBind;
    const char* pprof = std::getenv("VEXIL_PPROF_ADDR");
    o["pprof"] = pprof != nullptr ? std::string(pprof) : std::string();
    o["logCaptured"] = logring::Installed();
    base::Json traces = base::Json::object();
    for (auto s : {base::trace::Switch::Sync, base::trace::Switch::Pipe, base::trace::Switch::Pex}) {
      traces[std::string(base::trace::Name(s))] = base::trace::On(s);
    }
    o["traces"] = std::move(traces);
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    o["env"] = engineEnv(entries);
    // This and the embedder report are the slow parts: the first may run outside tools when its
    // cache is stale, the second may wait on another server.
    o["gpu"] = gpuReportJson(gpuInfo());
    o["embedder"] = embedderReportJson(embedderInfo());
    sendJSON(w, 200, o);
    return true;
  }
  if (post && r.Path == "/api/debug/embed") {
    sendJSON(w, 200, testEmbed(base::JsonText(readObject(r), "text")));
    return true;
  }
  if (post && r.Path == "/api/debug/trace") {
    base::Json body = readObject(r);
    const std::string name = base::JsonText(body, "name");
    const bool on = base::JsonFlag(body, "on");
    auto sw = base::trace::Named(name);
    // The comma sends the error first and then returns true, marking the request as handled.
    if (!sw) return sendError(w, 400, "unknown trace: " + name), true;
    base::trace::Set(*sw, on);
    stderrLine("debug: " + name + " trace " + (on ? "on" : "off") + " (from the page)\n");
    base::Json o = base::Json::object();
    o["name"] = name;
    o["on"] = on;
    sendJSON(w, 200, o);
    return true;
  }
  // There is no garbage collector behind this name: it asks the allocator to give unused memory
  // back to the system, then compares the figures before and after.
  if (post && r.Path == "/api/debug/gc") {
    const auto before = readMem();
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
    numGC.fetch_add(1);
    // Wall-clock time, so that a page can show it as a date; the steady clock has no such meaning.
    lastGCMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
    const auto after = readMem();
    stderrLine("debug: garbage collected from the page\n");
    base::Json o = base::Json::object();
    o["heapInuseBefore"] = before.inuse;
    o["heapInuseAfter"] = after.inuse;
    o["sysAfter"] = after.sys;
    sendJSON(w, 200, o);
    return true;
  }
  if (get && r.Path == "/api/debug/tasks") {
    // The dump is plain text, not JSON, and the header has to be set before the status is written.
    w.SetHeader("content-type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(taskDump());
    return true;
  }
  // Reached by unknown paths under the prefix and by known ones with the wrong method.
  sendError(w, 404, "unknown debug endpoint");
  return true;
}

}  // namespace vexil::ui
