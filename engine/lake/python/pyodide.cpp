/*
 * Installs one fixed Pyodide release into a runtime directory and tells which digest a file there
 * must have. InstallPyodide fetches the core files first, because the lock file among them is what
 * pyodideResolve reads to turn package names into file names and digests, and it writes the
 * manifest last. PyodideInstalled later judges the directory by that manifest, and
 * pyodideExpectedDigest builds on it for package files. pyodideBase picks the source anew on each
 * call: a test override under a mutex, then the folder beside the executable, then the compiled-in
 * default.
 */
#include "lake/python/pyodide.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/human.h"

#ifndef QF_PYODIDE_BASE
#define QF_PYODIDE_BASE ""
#endif

namespace vexil::lake {

namespace {

// Text that is all blanks gives an empty string, since b stops at a. The casts are needed because
// isspace is undefined for negative char values.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string env(const std::string& name) { return envLookup(name).value_or(""); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Guards testBase, which pyodideBase reads and SetPyodideBaseForTest replaces.
std::mutex baseMu;
std::string testBase;

// Size of a plain file (links followed, as the install writes plain files); -1 when there is none.
int64_t fileSize(const std::string& p) {
  struct stat st {};
  // An empty file gives 0 and a missing one -1, so callers can tell them apart: fetchOne hashes
  // whatever is present, while PyodideInstalled wants more than 0.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::string rfc3339Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Anything but an array gives an empty list and elements that are not strings are dropped, so
// ["a", 1, "b"] becomes a, b.
std::vector<std::string> stringList(const base::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Makes dir/name hold the file with the expected digest, copying it from the base when it does not.
base::Status fetchOne(const base::Context& ctx, const std::string& dir, const std::string& name,
                      const std::string& want, const ProgressLog& log) {
  const std::string path = base::JoinPath(dir, name);
  if (fileSize(path) >= 0) {
    auto have = fileSHA256(path);
    if (have.ok() && *have == want) return base::Status();
  }
  // Cancellation is looked at only once a download is needed; a file already in place with the
  // right digest succeeds even under a finished context.
  if (ctx.Done()) return ctx.Err();
  if (log) log("python: fetching " + name);
  base::Status st = downloadTo(ctx, pyodideBase() + name, path, nullptr);
  if (!st.ok()) return base::Errorf("{}: {}", name, st.message());
  // The digest is taken from the file on disk after the copy, so what is compared is what was
  // written there.
  auto got = fileSHA256(path);
  if (!got.ok()) return base::Errorf("{}: {}", name, got.status().message());
  if (*got == want) return base::Status();
  ::unlink(path.c_str());
  return base::Errorf("{}: digest {}, expected {} (the release changed under its version; refusing)", name,
                      got->substr(0, 12), want.substr(0, 12));
}

// Gives nothing when the file cannot be read or is not a JSON object. The version is not judged
// here, PyodideInstalled does that, and a missing or non-numeric "bytes" leaves 0.
std::optional<PyodideManifest> readManifest(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  PyodideManifest m;
  m.Version = base::JsonText(*j, "version");
  if (j->contains("packages")) m.Packages = stringList((*j)["packages"]);
  if (j->contains("files")) m.Files = stringList((*j)["files"]);
  if (j->contains("bytes") && (*j)["bytes"].is_number()) m.Bytes = (*j)["bytes"].get<int64_t>();
  m.Installed = base::JsonText(*j, "installed");
  return m;
}

// A file name of the runtime directory: no separator, no leading dot.
bool plainName(const std::string& n) {
  return !n.empty() && n[0] != '.' && n.find('/') == std::string::npos && n.find('\\') == std::string::npos;
}

}  // namespace

base::Json PyodideManifestJSON(const PyodideManifest& m) {
  base::Json j = base::Json::object();
  j["version"] = m.Version;
  j["packages"] = m.Packages;
  j["files"] = m.Files;
  j["bytes"] = m.Bytes;
  j["installed"] = m.Installed;
  return j;
}

const std::vector<PyodideFile>& pyodideCore() {
  // The digests of the files of release 314.0.7.
  static const std::vector<PyodideFile> core = {
      {"pyodide-lock.json", "5dc2fc119108bc148c7457dc86e7675b5c87e1cafd420b9c34c1eaef7b36c010"},
      {"pyodide.asm.mjs", "f7cdc8ece80678ceb712f8e65ebe6d3a83203a180c399865f49612a051693635"},
      {"pyodide.asm.wasm", "cc36e3cab04fdfc9a63ff13eb52eae2b911bf46c025cc7b281f394bd3de1d5e6"},
      {"pyodide.js", "3141b814715a72e59b51b1b18b9ceae5bf19f7c852417e431bb0a34feadf825c"},
      {"pyodide.mjs", "6f1d60f7bf529beb300f0f47983c921d3982363640ba20af0e38efdddbc66109"},
      {"python_stdlib.zip", "fa1957e5777068fc4f7437f96d860ae2fbe9c19732ba06c84e004ec16dd7dd7a"},
  };
  return core;
}

const std::vector<std::string>& PyodideDefaultPackages() {
  static const std::vector<std::string> none;
  return none;
}

std::string pyodideSourceFor(const std::string& programDir) {
  if (!programDir.empty()) {
    const std::string near = base::JoinPath(programDir, "pyodide") + "/";
    // The lock file must have bytes, so an empty one does not turn the folder into a source. The
    // slash added above is needed because callers append the file name directly.
    if (fileSize(near + "pyodide-lock.json") > 0) return near;
  }
  return QF_PYODIDE_BASE;
}

std::string pyodideBase() {
  {
    // Held just for this read and released before the file system is consulted.
    std::lock_guard<std::mutex> l(baseMu);
    if (!testBase.empty()) return testBase;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty directory makes pyodideSourceFor return the compiled-in
  // base.
  return pyodideSourceFor(ec ? std::string() : exe.parent_path().string());
}

void SetPyodideBaseForTest(std::string base) {
  std::lock_guard<std::mutex> l(baseMu);
  testBase = std::move(base);
}

std::string PyodideDir() {
  std::string d = trim(env("VEXIL_PYODIDE_DIR"));
  if (!d.empty()) return d;
  // The version is part of the default path, so releases do not share a directory. An override is
  // used as given, without a version part.
  return base::JoinPath(base::JoinPath(ConfigDir(), "pyodide"), kPyodideVersion);
}

std::string pyodideManifestPath() { return base::JoinPath(PyodideDir(), "installed.json"); }

std::optional<PyodideManifest> PyodideInstalled() {
  const std::string dir = PyodideDir();
  auto m = readManifest(base::JoinPath(dir, "installed.json"));
  if (!m || m->Version != kPyodideVersion) return std::nullopt;
  for (const auto& f : m->Files) {
    // plainName runs first, so a listed name such as "../x" is rejected before a path outside the
    // directory is looked up.
    if (!plainName(f) || fileSize(base::JoinPath(dir, f)) <= 0) return std::nullopt;
  }
  return m;
}

base::Result<PyodideLock> parsePyodideLock(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.status();
  if (!j->is_object() || !j->contains("packages") || !(*j)["packages"].is_object()) {
    return base::Error("no \"packages\" map");
  }
  PyodideLock lock;
  for (const auto& [key, v] : (*j)["packages"].items()) {
    if (!v.is_object()) continue;
    PyodideLockEntry e;
    e.Name = base::JsonText(v, "name");
    e.FileName = base::JsonText(v, "file_name");
    e.SHA256 = base::JsonText(v, "sha256");
    if (v.contains("depends")) e.Depends = stringList(v["depends"]);
    // Keyed by the lower-cased map key, not by the "name" field, which is what lets pyodideResolve
    // look names up without regard to case. Of two keys differing only in case, the later one read
    // replaces the earlier.
    lock[lower(key)] = std::move(e);
  }
  return lock;
}

// Walks the dependencies depth first from each asked name. visit returns false after setting err,
// and that stops the whole walk at the first failure.
base::Result<PyodideResolved> pyodideResolve(const PyodideLock& lock, const std::vector<std::string>& names) {
  PyodideResolved out;
  std::set<std::string> seen;
  base::Status err;
  std::function<bool(const std::string&)> visit = [&](const std::string& name) -> bool {
    const std::string key = lower(name);
    if (seen.count(key) != 0) return true;
    auto it = lock.find(key);
    if (it == lock.end()) {
      err = base::Errorf("package \"{}\" is not in Pyodide {}", name, kPyodideVersion);
      return false;
    }
    // Marked before the dependencies are visited, otherwise a cycle would recurse without end.
    // With a needing b and b needing a, the second visit to a returns at once, b's file is added,
    // then a's.
    seen.insert(key);
    for (const auto& d : it->second.Depends) {
      if (!visit(d)) return false;
    }
    const PyodideLockEntry& e = it->second;
    // A lock entry naming a path, or a digest that is not one, could write or serve outside the
    // runtime's own files: the release never has one.
    if (!plainName(e.FileName)) {
      err = base::Errorf("package \"{}\": file name \"{}\" is not a plain name", name, e.FileName);
      return false;
    }
    // emplace succeeds only for a new file name, so two packages sharing x.whl list it once and
    // the first digest is kept. Lower-casing makes the digest comparable with the lower-case hex
    // that fetchOne gets from fileSHA256.
    if (out.Digests.emplace(e.FileName, lower(e.SHA256)).second) out.Files.push_back(e.FileName);
    return true;
  };
  for (const auto& n : names) {
    if (!visit(n)) return err;
  }
  // Sorting makes the list independent of the order in which packages were asked for.
  std::sort(out.Files.begin(), out.Files.end());
  return out;
}

base::Result<PyodideManifest> InstallPyodide(const base::Context& ctx, std::vector<std::string> packages,
                                             const ProgressLog& log) {
  if (packages.empty()) packages = PyodideDefaultPackages();
  const std::string dir = PyodideDir();
  RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  // Core files come first because pyodide-lock.json, read next, is one of them and has then passed
  // its digest check.
  for (const auto& f : pyodideCore()) RETURN_IF_ERROR(fetchOne(ctx, dir, f.Name, f.SHA256, log));
  auto lockText = base::ReadFile(base::JoinPath(dir, "pyodide-lock.json"));
  if (!lockText.ok()) return base::Errorf("pyodide-lock.json: {}", lockText.status().message());
  auto lock = parsePyodideLock(*lockText);
  if (!lock.ok()) return base::Errorf("pyodide-lock.json: {}", lock.status().message());
  ASSIGN_OR_RETURN(PyodideResolved res, pyodideResolve(*lock, packages));
  std::string asked;
  for (size_t i = 0; i < packages.size(); ++i) asked += (i ? ", " : "") + packages[i];
  if (log) log(fmt::format("python: {} package file(s) for {}", res.Files.size(), asked));
  for (const auto& f : res.Files) RETURN_IF_ERROR(fetchOne(ctx, dir, f, res.Digests[f], log));

  PyodideManifest m;
  m.Version = kPyodideVersion;
  m.Packages = packages;
  for (const auto& f : pyodideCore()) m.Files.push_back(f.Name);
  m.Files.insert(m.Files.end(), res.Files.begin(), res.Files.end());
  // fileSize gives -1 for a missing file; the lower bound keeps that out of the sum.
  for (const auto& f : m.Files) m.Bytes += std::max<int64_t>(0, fileSize(base::JoinPath(dir, f)));
  m.Installed = rfc3339Now();
  auto text = base::EncodeJson(PyodideManifestJSON(m), base::JsonStyle{.indent = 2});
  if (!text.ok()) return text.status();
  // Written after every file has passed its digest check, so a first install that fails midway
  // leaves no manifest and PyodideInstalled reports none.
  RETURN_IF_ERROR(base::WriteFileAtomic(base::JoinPath(dir, "installed.json"), *text + "\n", 0644));
  if (log) log(fmt::format("python: browser runtime {} installed at {} ({})", kPyodideVersion, dir, human(m.Bytes)));
  return m;
}

std::optional<std::string> pyodideExpectedDigest(const std::string& name) {
  if (!plainName(name)) return std::nullopt;
  // Core names are answered from the built-in table, whether or not anything is installed.
  for (const auto& f : pyodideCore()) {
    if (f.Name == name) return f.SHA256;
  }
  auto m = PyodideInstalled();
  if (!m || std::find(m->Files.begin(), m->Files.end(), name) == m->Files.end()) return std::nullopt;
  // The lock speaks for package files only while it is the release's own.
  const std::string lockPath = base::JoinPath(PyodideDir(), "pyodide-lock.json");
  auto have = fileSHA256(lockPath);
  // The inner call goes one level deep and has a value: the lock file is a core name, so it
  // returns from the loop above.
  if (!have.ok() || *have != *pyodideExpectedDigest("pyodide-lock.json")) return std::nullopt;
  auto text = base::ReadFile(lockPath);
  if (!text.ok()) return std::nullopt;
  auto lock = parsePyodideLock(*text);
  if (!lock.ok()) return std::nullopt;
  // The lock is keyed by package name, so finding a file name takes a scan of its entries.
  for (const auto& [k, e] : *lock) {
    if (e.FileName == name) return lower(e.SHA256);
  }
  return std::nullopt;
}

}  // namespace vexil::lake
