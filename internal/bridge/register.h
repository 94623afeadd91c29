// Registration of the native-messaging host with the browsers.
//
// Chromium-family browsers on Linux read user-level host manifests from "NativeMessagingHosts" in
// their profile roots under the user's configuration directory ($XDG_CONFIG_HOME, or ~/.config).
// The manifest names this program and admits only QuillFort's own extension.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace quillfort::bridge {

inline constexpr char kHostName[] = "com.brelmont.quillfort";
inline constexpr char kManifestFile[] = "com.brelmont.quillfort.json";
inline constexpr char kExtensionOrigin[] = "chrome-extension://pnkdfcomfablnmodllopjbjglbllgndp/";

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else $HOME
// joined with ".config" (the directory the application keeps its data under, too). The variables are passed in (null when unset) so callers decide where
// they come from.
base::Result<std::string> ConfigDirFrom(const char* xdg_config_home, const char* home);
// The same from this process's environment.
base::Result<std::string> UserConfigDir();

// The manifest directories of Google Chrome, Chromium and Microsoft Edge under a configuration
// directory, in that order.
std::vector<std::string> HostDirs(const std::string& config_dir);

// The manifest's exact bytes for an executable path.
std::string ManifestJSON(const std::string& exe);

// Writes the manifest into dir unless it already holds exactly these bytes. Directories are made
// 0700, the file 0600. Returns the file's path.
base::Result<std::string> WriteManifest(const std::string& dir, const std::string& exe);

// Writes the manifest into every directory in order; the first error stops and is returned.
base::Status Register(const std::vector<std::string>& dirs, const std::string& exe);

}  // namespace quillfort::bridge
