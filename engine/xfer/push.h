// Moving blobs a peer has not asked for, and the outside transfer tool.
//
// PushBlobWith hands one blob to a peer: a temporary seed offers only that blob, only to the
// peer's host, and the peer pulls it back over the wire, or takes it streamed inline on the push's
// own connection when it cannot dial back. The push runs over the secure wire with this library's
// keys, expecting the peer's node id when the peer is a known one.
//
// The transfer tool "brelmont-xfer" seeds many blobs at once from a manifest (StartSeeder) or
// fetches one multi-piece blob with its own parallel transfer (Fetch). Whatever the tool leaves is
// verified against the catalog's roots before it is adopted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::xfer {

// The tool's block size, passed on every fetch command line.
inline constexpr int64_t kXferBlock = 131072;
// The push's time-out.
inline constexpr std::chrono::seconds kPushTimeout{120};
// The seeding manifest's file name in the library's metadata directory.
inline constexpr std::string_view kManifestName = "xfer-manifest.txt";

base::Status PushBlobWith(repo::Repo& r, const std::string& library, const sync::Identity& id,
                          const std::string& hash, const std::string& host, int port,
                          const std::function<void(int64_t sent, int64_t total)>& progress);

// Writes one line per live catalog file whose blob is held here; the number of lines.
base::Result<int> WriteManifest(repo::Repo& r, const std::string& path);

// A running tool process, stopped by its id.
class ToolProcess {
 public:
  explicit ToolProcess(pid_t pid) : pid_(pid) {}
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  pid_t Pid() const { return pid_; }
  // Asks the tool to stop (SIGTERM, then SIGKILL after a grace period) and reaps it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_;
};

// Writes the manifest and starts the tool's seeder on port.
base::Result<std::unique_ptr<ToolProcess>> StartSeeder(repo::Repo& r, const std::string& tool, int port);

// Runs the tool's fetcher for one multi-piece blob from the holders (host or host:port each, the
// default port for those without one) and adopts the result once it is verified.
base::Status Fetch(repo::Repo& r, const std::string& tool, const std::string& hash,
                   const std::vector<std::string>& holders, int default_port, int parallel);

// Half the processors, at least 4, at most 16, never more than the pieces.
int AutoParallel(int64_t pieces);
// The same with the processor count given (tests).
int autoParallelFor(int64_t pieces, int cpus);

}  // namespace vexil::xfer
