// This folder (python/) holds where the host Python lives and the browser Python runtime. It uses
// the process helpers above it (duck.h, human.h) and embed/.
//
// Where the managed host Python lives: a virtual environment under the node's Python directory,
// put there by an installer outside this program, described by its "installed.json".
#pragma once

#include <optional>

#include "base/json.h"
#include <string>
#include <vector>

namespace vexil::lake {

// The managed interpreter's "installed.json".
struct HostPythonManifest {
  std::string UV;                     // "uv"
  std::string Version;                // "version"
  std::string PythonVersion;          // "pythonVersion": empty means not installed
  std::vector<std::string> Packages;  // "packages"
  std::vector<std::string> Indexes;   // "indexes" (left out when empty)
  std::string Installed;              // "installed"
};

// VEXIL_PYTHON_DIR (trimmed) when set; else the user's configuration directory joined with
// "brelmont" and "python" (TMPDIR, or "/tmp", standing for an unknown configuration directory).
std::string PythonDir();
std::string hostPythonManifestPath();  // PythonDir()/installed.json
std::string venvDir();                 // PythonDir()/venv
std::string venvPython();              // venvDir()/bin/python

// The manifest when the managed interpreter is installed: "installed.json" decodes, its
// "pythonVersion" is not empty and the venv's interpreter exists and is not a directory.
std::optional<HostPythonManifest> HostPythonInstalled();
// The manifest as JSON: "uv", "version", "pythonVersion", "packages", "indexes" (left out when
// empty), "installed".
base::Json HostPythonManifestJson(const HostPythonManifest& m);
// The managed interpreter's path when installed, else "".
std::string HostPythonPath();

}  // namespace vexil::lake
