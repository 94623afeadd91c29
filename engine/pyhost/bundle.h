// Model bundles: the zip archives a notebook's save_model writes. Only their description member
// "bundle.json" is read here; a bundle's code is never run by this program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::pyhost {

struct BundleOutput {
  std::string Name;  // "name"
  std::string Type;  // "type"
};

// The "bundle.json" member of a model bundle.
struct BundleMeta {
  int64_t Format = 0;                          // "format"
  std::string Name;                            // "name"
  std::vector<std::string> Inputs;             // "inputs"
  std::vector<BundleOutput> Outputs;           // "outputs"
  std::vector<std::string> Requires;           // "requires"
  std::map<std::string, std::string> Versions; // "versions"
  std::string GPU;                             // "gpu": "needed", "used" or "none"
  std::string Python;                          // "python"
  bool Checked = false;                        // "checked"
  std::string Created;                         // "created"
};

// The largest "bundle.json" read; a member stated larger is refused before it is inflated.
inline constexpr int64_t kBundleMetaLimit = 1'048'576;

// Reads the description of the bundle at path. Errors, in the order checked: "not a model bundle:
// %v", "not a model bundle: no bundle.json", the member's open or read error, "bundle.json: %v",
// "bundle.json declares no inputs".
base::Result<BundleMeta> ReadBundleMeta(const std::string& path);

// The description as JSON (keys in the declared order).
base::Json BundleMetaJson(const BundleMeta& m);

// The Python modules the console's model listing advertises, in this order.
const std::vector<std::string>& AdvertisedModules();

}  // namespace vexil::pyhost
