// The caller's side of one distributed query: the library, who this node is, where progress goes,
// and the context that stops it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "repo/querylog.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::lake {

struct ScatterEnv {
  repo::Repo* Repo = nullptr;
  std::string Library;
  sync::Identity Identity;
  // Every progress line of the query; unset: silent.
  std::function<void(std::string_view)> Log;
  // Told the per-executor records at the end.
  std::function<void(const std::vector<repo::QueryPart>&)> OnParts;
  // Cancelling it stops the query: this node's DuckDB runs are killed, peer exchanges closed and
  // the temporary files removed.
  base::Context Ctx = base::Context::Background();

  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Log) Log(fmt::format(f, std::forward<Args>(args)...));
  }
};

}  // namespace vexil::lake
