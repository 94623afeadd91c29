// The Python routes: the browser runtime's files under /pyodide/, the program template the page
// runs in that runtime, the view statements a host cell reads lake tables through, the status of
// both runtimes, and the browser runtime's install.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/python/pyodide.h"
#include "lake/python/python.h"
#include "lake/tables/views.h"
#include "pyhost/proc.h"
#include "pyhost/programs.h"
#include "ui/diag.h"
#include "ui/server.h"

extern char** environ;

namespace vexil::ui {

namespace {

using base::Json;

// An unset variable and an empty one read the same, so VEXIL_ALLOW_PYTHON set to nothing still
// means disabled, while a value such as "0" enables host Python.
std::string envOf(const std::string& name) { return lake::envLookup(name).value_or(""); }

// Text of blanks alone comes back empty, since a runs up to b. The casts matter: isspace on a
// negative char is undefined, and bytes above 127 may be negative.
std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// The browser runtime's install, one per process.
struct PyInstall {
  // Guards the three fields below, which the install job and the request handlers both touch.
  std::mutex mu;
  bool running = false;
  std::string last;
  // Kept after a failed install until the next one starts, so the status goes on showing the
  // cause.
  std::string err;
};
// The static is built on first use and lives until the process exits, so a job may hold a
// reference to it after the request that started it has been answered.
PyInstall& pyInstall() {
  static PyInstall p;
  return p;
}

const char* pyodideType(const std::string& name) {
  static const std::map<std::string, const char*> types = {
      {".js", "text/javascript"},           {".mjs", "text/javascript"},          {".wasm", "application/wasm"},
      {".json", "application/json"},        {".zip", "application/zip"},          {".whl", "application/octet-stream"},
      {".data", "application/octet-stream"}, {".py", "text/x-python"},            {".txt", "text/plain"},
  };
  // The last extension decides: "pyodide.asm.wasm" gives ".wasm". Without a known extension the
  // result is nullptr, and the caller then sends no content type.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? nullptr : it->second;
}

void notFound(Response& w) {
  w.SetHeader("content-type", "text/plain; charset=utf-8");
  w.SetHeader("x-content-type-options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

// Files already hashed against their expected digest, by path, with the identity they had then.
struct Verified {
  dev_t dev;
  ino_t ino;
  off_t size;
  // ctime is kept beside mtime because a program can set mtime back after a write, whereas the
  // system sets ctime itself.
  int64_t mtimeNs, ctimeNs;
  // The digest the file really had, right or wrong, so a bad file is refused again without another
  // hash.
  std::string digest;
};
std::mutex verifiedMu;
std::map<std::string, Verified> verified;

int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// SHA-256 of the whole file as hex, read in 1 MiB pieces. pread leaves the descriptor's offset
// alone. A failed read gives "", which cannot be mistaken for a digest, since even an empty file
// hashes to 64 characters.
std::string digestFd(int fd) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(md);
      return "";
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), size_t(n));
    at += n;
  }
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

// Whether the open file holds exactly the expected bytes (hashed once per file identity).
bool verifiedFile(const std::string& path, int fd, const struct stat& st, const std::string& want) {
  {
    // The lock covers just the lookup and is free again while the file is hashed, so two first
    // requests for one file may both hash it.
    std::lock_guard<std::mutex> l(verifiedMu);
    auto it = verified.find(path);
    if (it != verified.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtimeNs == ns(st.st_mtim) && it->second.ctimeNs == ns(st.st_ctim)) {
      // Compared afresh with want, so a changed expected digest counts at once though the file is
      // not read again.
      return it->second.digest == want;
    }
  }
  const std::string got = digestFd(fd);
  // A failed read is not stored, so the next request tries again.
  if (got.empty()) return false;
  std::lock_guard<std::mutex> l(verifiedMu);
  verified[path] = Verified{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim), got};
  return got == want;
}

std::string httpDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// An HTTP date in the preferred form; -1 when it is not one.
time_t parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  // timegm takes the fields as UTC; mktime would shift them by the local time zone.
  return ::timegm(&tm);
}

// Signs, blanks and the empty string fail, so a later stoll finds a plain number; the callers cap
// the length against overflow.
bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether an If-None-Match list names the entity tag.
bool etagListed(const std::string& list, const std::string& etag) {
  size_t at = 0;
  // With <=, an empty list or a trailing comma yields one last empty piece, which matches nothing;
  // at then passes the end and the loop stops.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string one = trimmed(std::string_view(list).substr(at, comma - at));
    // The weak mark is dropped, as If-None-Match compares weakly: W/"abc" matches "abc".
    if (one.rfind("W/", 0) == 0) one = one.substr(2);
    if (one == etag || one == "*") return true;
    at = comma + 1;
  }
  return false;
}

// Serves one verified runtime file: its type, the long cache lifetime, conditional requests and
// a single byte range.
void serveRuntimeFile(Request& r, Response& w, int fd, const struct stat& st, const std::string& name,
                      const std::string& digest) {
  if (const char* type = pyodideType(name)) w.SetHeader("content-type", type);
  w.SetHeader("cache-control", "public, max-age=31536000, immutable");
  w.SetHeader("x-content-type-options", "nosniff");
  w.SetHeader("accept-ranges", "bytes");
  const std::string etag = "\"" + digest + "\"";
  w.SetHeader("etag", etag);
  w.SetHeader("last-modified", httpDate(st.st_mtim.tv_sec));
  const std::string inm = r.Header("if-none-match");
  // If-None-Match takes precedence: when it is sent, the date is not even parsed. -1 stands for no
  // usable date.
  const time_t ims = inm.empty() ? parseHttpDate(r.Header("if-modified-since")) : -1;
  if ((!inm.empty() && etagListed(inm, etag)) || (ims >= 0 && st.st_mtim.tv_sec <= ims)) {
    w.DelHeader("content-type");
    w.WriteHeader(304);
    return;
  }
  const int64_t size = st.st_size;
  int64_t from = 0, to = size - 1;
  int status = 200;
  const std::string range = r.Header("range");
  const std::string ifRange = r.Header("if-range");
  // A Range sent with If-Range counts only while the client's copy is current: the tag must be
  // equal, or the date no earlier than the file's. Otherwise the whole file goes out with 200.
  const bool rangeApplies =
      ifRange.empty() || ifRange == etag || (parseHttpDate(ifRange) >= 0 && parseHttpDate(ifRange) >= st.st_mtim.tv_sec);
  // Other units and lists of ranges are ignored, so those requests also get the whole file with
  // 200.
  if (!range.empty() && rangeApplies && range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    const std::string spec = trimmed(range.substr(6));
    const size_t dash = spec.find('-');
    bool ok = dash != std::string::npos;
    if (ok) {
      const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
      if (a.empty()) {
        // The suffix form asks for the last bytes: "-5" of 100 gives 95-99, and "-500" gives 0-99.
        // At most 18 digits are allowed, which fit stoll's 64-bit result.
        ok = allDigits(b) && b.size() < 19 && std::stoll(b) > 0 && size > 0;
        if (ok) from = std::max<int64_t>(0, size - std::stoll(b));
      } else {
        ok = allDigits(a) && a.size() < 19 && (b.empty() || (allDigits(b) && b.size() < 19));
        if (ok) {
          from = std::stoll(a);
          // An end past the file is cut to its last byte: "90-500" of 100 bytes becomes 90-99.
          if (!b.empty()) to = std::min<int64_t>(to, std::stoll(b));
          // A start past the end and a reversed pair such as "20-10" both lead to 416.
          ok = from <= to && from < size;
        }
      }
    }
    if (!ok) {
      w.SetHeader("content-range", fmt::format("bytes */{}", size));
      w.SetHeader("content-type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      (void)w.Write("invalid range: failed to overlap\n");
      return;
    }
    status = 206;
    w.SetHeader("content-range", fmt::format("bytes {}-{}/{}", from, to, size));
  }
  const int64_t len = size == 0 ? 0 : to - from + 1;
  w.SetHeader("content-length", std::to_string(len));
  w.WriteHeader(status);
  // HEAD ends here, having had the same headers as GET, the length included.
  if (r.Method == "HEAD" || len == 0) return;
  std::string buf(1 << 16, '\0');
  int64_t at = from, left = len;
  while (left > 0) {
    ssize_t k = ::pread(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))), at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (!w.Write(std::string_view(buf.data(), size_t(k))).ok()) break;
    at += k;
    left -= k;
  }
}

// GET /pyodide/<name>: a plain file of the runtime directory, opened without following a link,
// and only when its bytes are the release's (a core file) or the lock's (a package file the
// install lists).
void servePyodide(Request& r, Response& w, const std::string& name) {
  // The leading dot check covers "." and "..", and a NUL would end the path early at c_str().
  // Without separators the name can only be an entry directly in the runtime directory.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return notFound(w);
  }
  auto want = lake::pyodideExpectedDigest(name);
  if (!want) return notFound(w);
  const std::string path = lake::PyodideDir() + "/" + name;
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the fstat below then refuses
  // it. O_CLOEXEC keeps the descriptor out of programs this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return notFound(w);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the descriptor, not the path, so the check, the hash and the bytes sent concern one
  // file even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return notFound(w);
  if (!verifiedFile(path, fd, st, *want)) return notFound(w);
  serveRuntimeFile(r, w, fd, st, name, *want);
}

// The packages of an install request: text entries, trimmed, blanks dropped.
std::vector<std::string> askedPackages(Request& r) {
  // Stays empty for a missing or unreadable body, so an install can be asked for without one.
  std::vector<std::string> out;
  auto body = readJSON(r);
  if (!body.ok() || !body->contains("packages") || !(*body)["packages"].is_array()) return out;
  for (const auto& p : (*body)["packages"]) {
    if (!p.is_string()) continue;
    std::string t = trimmed(p.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Output of a short interpreter run with env; "" when it fails or takes longer than 20 seconds.
std::string probeOutput(const std::string& program, const std::vector<std::string>& env) {
  auto p = pyhost::StartProc(program, pyhost::Nonce(), env, {}, pyhost::Stdin::Null);
  if (!p.ok()) return "";
  // The calling request waits here, for up to 20 seconds.
  if (!(*p)->Exited->WaitFor(std::chrono::seconds(20))) {
    (*p)->Kill();
    return "";
  }
  if ((*p)->ExitCode() != 0) return "";
  return (*p)->Stdout.Take();
}

std::mutex cacheMu;
std::map<std::string, std::string> pyVersionCache;
// Keyed by interpreter path and the managed install's time; the version cache above goes by path
// alone.
std::map<std::string, Json> pyPkgCache;

constexpr const char* kPackageProbe = R"(import json, os, site, sys
try:
    _u = site.getusersitepackages()
    if os.path.isdir(_u) and _u not in sys.path:
        sys.path.append(_u)
except Exception:
    pass
from importlib import metadata
_out = {}
for _n in ("tensorflow", "torch", "jax", "scikit-learn", "pandas", "numpy", "pyarrow", "duckdb", "matplotlib", "scipy"):
    try:
        _out[_n] = metadata.version(_n)
    except Exception:
        pass
print(json.dumps(_out))
)";

}  // namespace

// Runs the interpreter once per path and keeps the answer for the life of the process, a failed
// probe's "" included.
std::string pythonVersionOf(const std::string& interpreter) {
  {
    std::lock_guard<std::mutex> l(cacheMu);
    auto it = pyVersionCache.find(interpreter);
    if (it != pyVersionCache.end()) return it->second;
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  (void)interpreter;  // StartProc runs HostPython(), which is this path
  const std::string v = trimmed(probeOutput("import sys; print(sys.version.split()[0])", env));
  std::lock_guard<std::mutex> l(cacheMu);
  pyVersionCache[interpreter] = v;
  return v;
}

Json hostPackages(const std::string& interpreter) {
  auto managed = lake::HostPythonInstalled();
  // The install time in the key makes a new managed install miss the cache and be probed again,
  // though its path is the same.
  const std::string key = interpreter + "|" + (managed ? managed->Installed : "");
  {
    std::lock_guard<std::mutex> l(cacheMu);
    auto it = pyPkgCache.find(key);
    if (it != pyPkgCache.end()) return it->second;
  }
  Json pkgs = Json::object();
  // A failed probe's "" does not parse as JSON, so the package list is then an empty object.
  auto decoded = base::ParseJson(trimmed(probeOutput(kPackageProbe, pyhost::CellEnv())));
  if (decoded.ok() && decoded->is_object()) {
    for (const auto& [k, v] : decoded->items()) {
      if (v.is_string()) pkgs[k] = v;
    }
  }
  std::lock_guard<std::mutex> l(cacheMu);
  pyPkgCache[key] = pkgs;
  return pkgs;
}

// The interpreter is run only when host Python is allowed; its path and any managed install are
// reported either way. The first allowed call may wait for two probes, one after the other.
Json Server::pythonStatus() {
  Json host = Json::object();
  const bool allowed = !envOf("VEXIL_ALLOW_PYTHON").empty();
  auto [path, from] = pyhost::HostPython();
  host["allowed"] = allowed;
  host["python"] = path;
  host["from"] = from;
  host["timeoutSecs"] = std::chrono::duration_cast<std::chrono::seconds>(pyhost::pythonCellTimeout()).count();
  if (auto m = lake::HostPythonInstalled()) {
    host["managed"] = Json{{"version", m->PythonVersion}, {"asked", m->Version},     {"packages", m->Packages},
                           {"uv", m->UV},                 {"installedAt", m->Installed}, {"dir", lake::PythonDir()}};
  }
  if (allowed) {
    host["version"] = pythonVersionOf(path);
    host["packages"] = hostPackages(path);
  }
  Json out = Json::object();
  out["host"] = host;
  out["browser"] = pythonBrowserStatus();
  out["gpu"] = gpuReportJson(gpuInfo());
  return out;
}

Json Server::pythonBrowserStatus() {
  Json b = Json::object();
  auto m = lake::PyodideInstalled();
  b["installed"] = m.has_value();
  b["version"] = lake::kPyodideVersion;
  b["dir"] = lake::PyodideDir();
  b["defaultPackages"] = lake::PyodideDefaultPackages();
  if (m) {
    b["packages"] = m->Packages;
    b["bytes"] = m->Bytes;
    b["files"] = m->Files.size();
    b["installedAt"] = m->Installed;
  }
  PyInstall& p = pyInstall();
  // Taken after the look at the disk, so that work does not hold up an install reporting its
  // progress.
  std::lock_guard<std::mutex> l(p.mu);
  b["installing"] = p.running;
  b["progress"] = p.last;
  if (!p.err.empty()) b["error"] = p.err;
  return b;
}

void Server::startPyodideInstall(Request& r, Response& w) {
  std::vector<std::string> pkgs = askedPackages(r);
  PyInstall& p = pyInstall();
  {
    std::lock_guard<std::mutex> l(p.mu);
    // Testing and setting running under one lock keeps two requests from both starting an install.
    if (p.running) return sendJSON(w, 200, Json{{"ok", true}, {"already", true}});
    p.running = true;
    p.err.clear();
    p.last = "starting";
  }
  auto finish = [&p](const base::Status& st) {
    std::lock_guard<std::mutex> l(p.mu);
    p.running = false;
    if (st.ok()) {
      p.last = "installed";
    } else {
      p.err = st.message();
      p.last = "failed";
    }
  };
  // The install runs as one of this console's jobs, so it ends with the console.
  Job j = startJob("python-install", nullptr, [this, pkgs, finish, &p] {
    auto progress = [this, &p](const std::string& line) {
      // The prefix is 8 characters long; it is cut here because the log line below adds it again.
      std::string rest = line.rfind("python: ", 0) == 0 ? line.substr(8) : line;
      {
        std::lock_guard<std::mutex> l(p.mu);
        p.last = rest;
      }
      logf("python: " + rest);
    };
    auto m = lake::InstallPyodide(JobsContext(), pkgs, progress);
    // The job ends first: once the status says no install runs, a new one must start a job of its
    // own rather than find this one still running and be taken for it (and then never end).
    updateJob("python-install", [&](Job& job) {
      if (m.ok()) {
        job.Status = "done";
        job.Note = fmt::format("browser runtime {} installed", lake::kPyodideVersion);
      } else {
        job.Status = "error";
        job.Error = m.status().message();
      }
    });
    finish(m.status());
  });
  // A job that could not start never reaches its own finish call; without this one running would
  // stay true and each later request would be told "already".
  if (j.Status != "running") finish(base::Error(j.Error.is_string() ? j.Error.get<std::string>() : "not started"));
  sendJSON(w, 200, Json{{"ok", true}});
}

// Refusals go out with status 200 and carry their reason as an error text in the body.
void Server::servePythonViews(Response& w) {
  if (envOf("VEXIL_ALLOW_PYTHON").empty()) {
    return sendError(w, 200, "host Python is disabled on this node (VEXIL_ALLOW_PYTHON); direct reads run there");
  }
  if (Repo == nullptr) return sendError(w, 200, "no library");
  auto tables = lake::LocalTables(*Repo);
  if (!tables.ok()) return sendError(w, 200, tables.status().message());
  // One view per name, over the merged members of every current version.
  *tables = lake::mergeCurrentVersions(*Repo, std::move(*tables));
  std::vector<lake::ViewSpec> specs;
  int64_t encrypted = 0;
  for (const auto& t : *tables) {
    // Encrypted tables get no view; the page is told just how many there are.
    if (!t.Man.Encrypted.is_null()) {
      ++encrypted;
      continue;
    }
    lake::ViewSpec s;
    s.Name = t.Name;
    s.Members = t.Man.Members;
    specs.push_back(std::move(s));
  }
  auto views = lake::ViewStmtsPartial(*Repo, specs);
  if (!views.ok()) return sendError(w, 200, views.status().message());
  sendJSON(w, 200, Json{{"statements", views->Stmts}, {"skipped", views->Skipped}, {"encrypted", encrypted}});
}

void Server::servePrelude(Response& w) {
  w.SetHeader("content-type", "text/x-python; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(pyhost::browserProgramTemplate());
}

// True means the request has been answered; false leaves it to the caller, as with a known path
// asked for by the wrong method.
bool Server::routePython(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  if (p.rfind("/pyodide/", 0) == 0) {
    if (!get && r.Method != "HEAD") return false;
    // "/pyodide/" is 9 characters, so "/pyodide/sub/x" passes on "sub/x", which servePyodide
    // refuses for its slash.
    servePyodide(r, w, p.substr(9));
    return true;
  }
  if (p.rfind("/api/python/", 0) != 0) return false;
  // The comma runs the void call first and then yields true.
  if (get && p == "/api/python/status") return sendJSON(w, 200, pythonStatus()), true;
  if (get && p == "/api/python/prelude") return servePrelude(w), true;
  if (get && p == "/api/python/views") return servePythonViews(w), true;
  if (post && p == "/api/python/install") return startPyodideInstall(r, w), true;
  return false;
}

}  // namespace vexil::ui
