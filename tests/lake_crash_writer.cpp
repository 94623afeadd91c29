// A document writer for the crash scenario: opens the library, puts one small document at a time
// into one collection and appends each acknowledged id to a log (after DocPut returned). With a
// step name and a count it kills itself with SIGKILL the count-th time the put path reaches that
// step; otherwise it runs until killed or until it has made the given number of puts.
//
//   lake_crash_writer <library dir> <collection> <ack log> <puts> [<step> <count>]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "lake/docs/member.h"
#include "lake/docs/put.h"
#include "repo/repo.h"

int main(int argc, char** argv) {
  using namespace vexil;
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: lake_crash_writer <dir> <collection> <ack log> <puts> [<step> <count>]\n");
    return 2;
  }
  const std::string dir = argv[1], coll = argv[2], log = argv[3];
  const int puts = std::atoi(argv[4]);
  if (argc == 7) {
    static std::string step = argv[5];
    static std::atomic<int> left{std::atoi(argv[6])};
    lake::SetPutStepHookForTest([](std::string_view s) {
      if (s == step && --left == 0) ::kill(::getpid(), SIGKILL);
    });
  }
  auto r = repo::Repo::Open(dir);
  if (!r.ok()) {
    std::fprintf(stderr, "open: %s\n", std::string(r.status().message()).c_str());
    return 1;
  }
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  for (int i = 0; puts <= 0 || i < puts; i++) {
    base::Json doc = base::Json::object();
    doc["n"] = i;
    doc["pid"] = static_cast<int>(::getpid());
    auto ids = lake::DocPut(**r, coll, {doc});
    if (!ids.ok()) {
      std::fprintf(stderr, "put: %s\n", std::string(ids.status().message()).c_str());
      return 1;
    }
    const std::string line = (*ids)[0] + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  ::close(fd);
  return (*r)->Close().ok() ? 0 : 1;
}
