// The member batcher: with VEXIL_MEMBER_BATCH on, puts without write options hand their rows to
// the collection's batcher; writer threads (callers that take the role) gather the queued rows
// into members of at most VEXIL_MEMBER_ROWS rows and commit each through the group committer.
// Once the committer has a backlog, further puts only queue, so a burst becomes few members.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "lake/hooks.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

// Queues the rows and returns once the member that carried them is committed; every put of one
// member receives the same result.
base::Result<repo::TableResult> batchedPut(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows);

// Tests: the settings otherwise read once (VEXIL_MEMBER_WRITERS, VEXIL_MEMBER_ROWS,
// VEXIL_MEMBER_BACKLOG); nullopt restores each.
struct BatcherSettings {
  std::optional<int> writers;
  std::optional<int> maxRows;
  std::optional<int> backlog;
};
void SetBatcherSettingsForTest(const BatcherSettings& s);
// Puts waiting in the collection's batcher queue.
size_t batcherQueued(repo::Repo& r, std::string_view name);

}  // namespace vexil::lake
