/*
 * Turns the look setting into a few bytes of JSON on disk and back. Each problem met while loading
 * leaves the default in place, while saving makes the directory first, then empties and rewrites
 * the file, and reports trouble as a Status.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace quillfort {

std::string settingsPath(const std::string& dataDir) { return base::JoinPath(dataDir, "settings.json"); }

std::string encodeSettings(const settings& s) { return s.Light ? "{\"light\":true}" : "{}"; }

settings loadSettings(const std::string& dataDir) {
  settings s;
  if (dataDir.empty()) return s;
  auto data = base::ReadFile(settingsPath(dataDir));
  if (!data.ok()) return s;
  try {
    auto j = nlohmann::json::parse(*data);
    if (j.is_object() && j.contains("light") && j["light"].is_boolean()) s.Light = j["light"].get<bool>();
  } catch (...) {
    // Not JSON: the dark look.
  }
  return s;
}

base::Status saveSettings(const std::string& dataDir, const settings& s) {
  if (dataDir.empty()) return base::Status::Error("no data directory");
  if (auto st = base::MakeDirs(dataDir, 0700); !st.ok()) return st;
  std::string path = settingsPath(dataDir);
  std::string data = encodeSettings(s);
  // Written in place; the mode is set on an existing file too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Status::Error("writing settings: " + std::string(strerror(errno)));
  ::fchmod(fd, 0600);
  // The text is at most 14 bytes, so one call normally takes it whole. Fewer bytes, as on a full
  // disk, or -1 both differ from the size and end in the error below.
  ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
  if (n != ssize_t(data.size())) return base::Status::Error("writing settings: short write");
  return base::OkStatus();
}

}  // namespace quillfort
