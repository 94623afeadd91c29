// A blob collector for the kill scenario: opens the library and collects its blobs over and over
// until killed. With a step name and a count it kills itself with SIGKILL the count-th time the
// collector reaches that step ("marked", "rechecked", "unlinked").
//
//   gc_victim <library dir> [<step> <count>]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lake/tables/catalog.h"
#include "lake/tables/gc.h"
#include "repo/repo.h"

int main(int argc, char** argv) {
  using namespace vexil;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: gc_victim <dir> [<step> <count>]\n");
    return 2;
  }
  if (argc == 4) {
    static std::string step = argv[2];
    static std::atomic<int> left{std::atoi(argv[3])};
    lake::SetGCStepHookForTest([](std::string_view s) {
      if (s == step && --left == 0) ::kill(::getpid(), SIGKILL);
    });
  }
  auto r = repo::Repo::Open(argv[1]);
  if (!r.ok()) {
    std::fprintf(stderr, "open: %s\n", std::string(r.status().message()).c_str());
    return 1;
  }
  // Nothing here fetches from peers: every manifest the library names is on this disk.
  lake::SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
  for (;;) {
    auto res = lake::GCBlobs(**r, true);
    if (!res.Err.ok()) {
      std::fprintf(stderr, "gc: %s\n", std::string(res.Err.message()).c_str());
      return 3;
    }
  }
}
