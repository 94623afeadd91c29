// Snapshots that start an empty library.
#include "repo/repo.h"

namespace vexil::repo {

// A rebuild of the catalog starts from the snapshot the library started from. This build cannot
// install snapshots yet, so a library that holds one is refused rather than rebuilt without it.
base::Status Repo::reinstallStoredSnapshot(sql::Conn& c, TouchSet& /*touched*/) {
  ASSIGN_OR_RETURN(int64_t has, c.QueryInt("SELECT EXISTS(SELECT 1 FROM snapshot WHERE id = 1)"));
  if (has != 0) return base::Error("this library started from a snapshot, which this build cannot reinstall");
  return base::OkStatus();
}

}  // namespace vexil::repo
