// The browser Python runtime: one fixed Pyodide release that the node copies once, on request, into
// its runtime directory, checks file by file against the digests it carries, records in
// "installed.json" and serves to the console page.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/status.h"
#include "lake/embed/embed.h"

namespace vexil::lake {

inline constexpr const char* kPyodideVersion = "314.0.7";

// The runtime's "installed.json".
struct PyodideManifest {
  std::string Version;
  std::vector<std::string> Packages;
  std::vector<std::string> Files;  // core files in byte order, then package files in byte order
  int64_t Bytes = 0;
  std::string Installed;  // UTC, RFC 3339
};
base::Json PyodideManifestJSON(const PyodideManifest& m);

// One core file of the release with its SHA-256 (lower-case hex).
struct PyodideFile {
  std::string Name;
  std::string SHA256;
};
// The six core files, in byte order of their names.
const std::vector<PyodideFile>& pyodideCore();
// The packages an install without names installs: none here, since no package file of the release
// is reachable from this build's source of the runtime.
const std::vector<std::string>& PyodideDefaultPackages();

// Where the release's files are copied from: a local folder (or an http(s) base) ending in "/"; a
// file's source is the base followed by its name. The build copies the release's core files into a
// "pyodide" folder beside the program, which travels with it; a program without that folder falls
// back to the build checkout's npm copy. Tests point it elsewhere.
std::string pyodideBase();
// The source for a program in programDir: its "pyodide" folder when that holds the release's lock
// file, else the build checkout's copy.
std::string pyodideSourceFor(const std::string& programDir);
void SetPyodideBaseForTest(std::string base);  // "" restores the built-in one

// VEXIL_PYODIDE_DIR (trimmed), else <config>/brelmont/pyodide/314.0.7.
std::string PyodideDir();
std::string pyodideManifestPath();
// The manifest when "installed.json" decodes, names this release and every file it lists exists
// with bytes; none otherwise.
std::optional<PyodideManifest> PyodideInstalled();

// The release's "pyodide-lock.json", as far as an install reads it: lower-case name -> entry.
struct PyodideLockEntry {
  std::string Name;
  std::string FileName;
  std::string SHA256;
  std::vector<std::string> Depends;
};
using PyodideLock = std::map<std::string, PyodideLockEntry>;
base::Result<PyodideLock> parsePyodideLock(std::string_view text);

// The package files the names need, dependencies first resolved once each, in byte order, with the
// digest of each.
struct PyodideResolved {
  std::vector<std::string> Files;
  std::map<std::string, std::string> Digests;
};
base::Result<PyodideResolved> pyodideResolve(const PyodideLock& lock, const std::vector<std::string>& names);

// Copies the core files and the packages' files (none named: PyodideDefaultPackages) into
// PyodideDir, re-using each file whose digest already matches, and writes "installed.json".
// Progress lines begin "python: ".
base::Result<PyodideManifest> InstallPyodide(const base::Context& ctx, std::vector<std::string> packages,
                                             const ProgressLog& log);

// The digest a file of the runtime directory must have to be served: a core file's, or the lock's
// digest of a package file that the install lists. None for any other name.
std::optional<std::string> pyodideExpectedDigest(const std::string& name);

}  // namespace vexil::lake
