// The object store behind a repository's blob tier, as the tier sees it: the few operations the
// tier runs on one bucket and key prefix, and the process-wide opener that makes one from the tier's
// root. The repository library links no object-store client; a program that may attach or read a
// tier installs one (repo/s3tier/s3tier.h: InstallS3TierStore). Without an opener a tier cannot be
// attached or used, and blobs it alone holds read as not held, with ErrNoTierSupport's reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/status.h"

namespace vexil::s3lite {
struct Options;
}

namespace vexil::repo {

inline const base::Status& ErrNoTierSupport =
    base::Sentinel("this program has no object-store tier support");

// One bucket of an object store. Safe to share between threads.
class TierStore {
 public:
  virtual ~TierStore() = default;
  using Sink = std::function<base::Status(std::string_view chunk)>;
  // Hands the body to sink; returns the length the answer declares (-1 when none).
  virtual base::Result<int64_t> Get(const base::Context& ctx, const std::string& key, const Sink& sink) = 0;
  // (size, exists); a missing object is no error.
  virtual base::Result<std::pair<int64_t, bool>> Head(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path) = 0;
  // A missing object counts as deleted or is reported as one that NotFound recognises.
  virtual base::Status Delete(const base::Context& ctx, const std::string& key) = 0;
  virtual base::Status List(const base::Context& ctx, const std::string& prefix,
                            const std::function<base::Status(const std::string& key, int64_t size)>& fn) = 0;
  // Whether an error of this store says that the object does not exist.
  virtual bool NotFound(const base::Status& st) const = 0;
};

// What a repository hands the opener besides the root.
struct TierStoreParams {
  // Reads an environment variable (the repository's env option, else the process environment).
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Tests only: adjusts the object-store client's options (the repository's tier_client option).
  std::function<void(s3lite::Options&)> adjust;
};

struct TierStoreOpener {
  // Whether the root is one this opener can open (checked when a tier is attached).
  std::function<base::Status(const std::string& root)> check;
  // The store and the key prefix under it.
  std::function<base::Result<std::pair<std::shared_ptr<TierStore>, std::string>>(
      const std::string& root, const TierStoreParams& params)>
      open;
};

// Installs the process's opener (replacing any earlier one); an empty opener removes it.
void SetTierStoreOpener(TierStoreOpener opener);
// The installed opener; none when no program part installed one.
std::optional<TierStoreOpener> GetTierStoreOpener();

}  // namespace vexil::repo
