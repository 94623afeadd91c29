/*
 * Works out where the browsers look for native-messaging manifests and puts one there for a given
 * executable. The configuration directory feeds HostDirs, whose list goes to Register, which has
 * WriteManifest compare and, if needed, replace each file.
 */
#include "bridge/register.h"

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"

namespace quillfort::bridge {

base::Result<std::string> ConfigDirFrom(const char* xdg_config_home, const char* home) {
  // A relative $XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::string(xdg_config_home);
  // An empty $HOME counts as unset, so no path is built from it.
  if (home == nullptr || home[0] == '\0') {
    return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return base::JoinPath(home, ".config");
}

base::Result<std::string> UserConfigDir() {
  return ConfigDirFrom(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::vector<std::string> HostDirs(const std::string& config_dir) {
  std::vector<std::string> out;
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) {
    out.push_back(base::JoinPath(base::JoinPath(config_dir, browser), "NativeMessagingHosts"));
  }
  return out;
}

std::string ManifestJSON(const std::string& exe) {
  base::Json m = base::Json::object();
  m["name"] = kHostName;
  m["description"] = "QuillFort: fills in logins from the QuillFort app";
  // A Linux path may hold any bytes, but JSON text has to be UTF-8.
  m["path"] = base::ValidUtf8(exe);
  m["type"] = "stdio";
  m["allowed_origins"] = base::Json::array({kExtensionOrigin});
  base::JsonStyle style;
  style.indent = 2;
  style.escape_html = true;
  auto out = base::EncodeJson(m, style);
  return out.ok() ? *out : std::string();  // only numbers can fail, and there are none
}

base::Result<std::string> WriteManifest(const std::string& dir, const std::string& exe) {
  std::string path = base::JoinPath(dir, kManifestFile);
  std::string want = ManifestJSON(exe);
  auto have = base::ReadFile(path);
  // A missing or unreadable file also falls through to the write, so a failed read is not an error
  // by itself.
  if (have.ok() && *have == want) return path;
  RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  RETURN_IF_ERROR(base::WriteFileAtomic(path, want, 0600));
  return path;
}

base::Status Register(const std::vector<std::string>& dirs, const std::string& exe) {
  for (const std::string& dir : dirs) {
    auto r = WriteManifest(dir, exe);
    // Manifests already written to earlier directories stay in place.
    if (!r.ok()) return r.status();
  }
  return {};
}

}  // namespace quillfort::bridge
