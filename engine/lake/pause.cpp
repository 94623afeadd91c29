/*
 * Hands out one shared mutex for each pair of repository address and collection file name, so that
 * callers passing the same pair contend on the same lock.
 */
#include "lake/pause.h"

#include <map>
#include <mutex>
#include <utility>

namespace vexil::lake {

namespace {
std::mutex pauseMu;
std::map<std::pair<const repo::Repo*, std::string>, std::shared_ptr<std::shared_mutex>> pauseLocks;
}  // namespace

std::shared_ptr<std::shared_mutex> commitPauseLock(repo::Repo& r, std::string_view collectionFile) {
  std::lock_guard<std::mutex> lk(pauseMu);
  auto& slot = pauseLocks[{&r, std::string(collectionFile)}];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

}  // namespace vexil::lake
