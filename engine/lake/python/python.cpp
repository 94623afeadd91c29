/*
 * Locates the managed host Python and reports whether it is usable. The paths all derive from
 * PythonDir, which is worked out anew on each call, so a changed environment value takes effect at
 * once. HostPythonInstalled reads the manifest and then checks the interpreter on disk, and
 * HostPythonPath relies on that result.
 */
#include "lake/python/python.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"

namespace vexil::lake {

namespace {

std::string env(const std::string& name) { return envLookup(name).value_or(""); }

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> texts(const base::Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  // A missing key or a value that is not an array gives an empty list, so a manifest without
  // "packages" or "indexes" still loads.
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::string PythonDir() {
  std::string d = trimmed(env("VEXIL_PYTHON_DIR"));
  if (!d.empty()) return d;
  return base::JoinPath(ConfigDir(), "python");
}

std::string hostPythonManifestPath() { return base::JoinPath(PythonDir(), "installed.json"); }
std::string venvDir() { return base::JoinPath(PythonDir(), "venv"); }
std::string venvPython() { return base::JoinPath(base::JoinPath(venvDir(), "bin"), "python"); }

std::optional<HostPythonManifest> HostPythonInstalled() {
  auto data = base::ReadFile(hostPythonManifestPath());
  if (!data.ok()) return std::nullopt;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  HostPythonManifest m;
  m.UV = base::JsonText(*j, "uv");
  m.Version = base::JsonText(*j, "version");
  m.PythonVersion = base::JsonText(*j, "pythonVersion");
  m.Packages = texts(*j, "packages");
  m.Indexes = texts(*j, "indexes");
  m.Installed = base::JsonText(*j, "installed");
  if (m.PythonVersion.empty()) return std::nullopt;
  struct stat st;
  // stat follows links, so an interpreter that is a link counts if its target exists, and a
  // dangling one means not installed.
  if (::stat(venvPython().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return m;
}

base::Json HostPythonManifestJson(const HostPythonManifest& m) {
  base::Json j = base::Json::object();
  j["uv"] = m.UV;
  j["version"] = m.Version;
  j["pythonVersion"] = m.PythonVersion;
  j["packages"] = m.Packages;
  if (!m.Indexes.empty()) j["indexes"] = m.Indexes;
  j["installed"] = m.Installed;
  return j;
}

std::string HostPythonPath() { return HostPythonInstalled() ? venvPython() : ""; }

}  // namespace vexil::lake
