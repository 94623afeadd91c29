// Tests: writes zip archives with chosen members (model bundles and broken ones).
#pragma once

#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace vexil::pyhost::testing {

// Members are (name, bytes), stored deflated in this order. True on success.
inline bool WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return false;
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src != nullptr) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

}  // namespace vexil::pyhost::testing
