// The process's object-store opener for blob tiers.
#include "repo/tierstore.h"

#include <mutex>

namespace vexil::repo {

namespace {
// Keeps the process's one opener behind a mutex; readers get a copy, so replacing or removing it
// later leaves copies already handed out intact.
std::mutex openerMu;
std::optional<TierStoreOpener>& Opener() {
  static std::optional<TierStoreOpener> o;
  return o;
}
}  // namespace

void SetTierStoreOpener(TierStoreOpener opener) {
  std::lock_guard l(openerMu);
  // An opener lacking either function counts as empty.
  if (!opener.check || !opener.open) {
    Opener().reset();
  } else {
    Opener() = std::move(opener);
  }
}

std::optional<TierStoreOpener> GetTierStoreOpener() {
  std::lock_guard l(openerMu);
  return Opener();
}

}  // namespace vexil::repo
