// The one user setting, the light look, kept in "settings.json" in the application data
// directory: compact {"light":true}, or {} for the dark look.
#pragma once

#include <string>

#include "base/status.h"

namespace quillfort {

struct settings {
  bool Light = false;
};

// The data directory joined with "settings.json".
std::string settingsPath(const std::string& dataDir);
// Reads the settings; a missing, unreadable, non-JSON or mistyped file means the dark look.
settings loadSettings(const std::string& dataDir);
// Writes the settings (mode 0600; the data directory is made with 0700 when missing). The error
// is for tests: the application ignores it, and the choice still holds for this run.
base::Status saveSettings(const std::string& dataDir, const settings& s);
// The file's bytes for a setting.
std::string encodeSettings(const settings& s);

}  // namespace quillfort
