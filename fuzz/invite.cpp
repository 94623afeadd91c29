// Invitation links and reply codes as a user pastes them, and the record of issued invitations
// ("invites.json") as another program may have left it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "invite/invite.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    auto d = base::MakeTempDir("fuzz-invite");
    if (!d.ok() || !base::MakeDirs(base::JoinPath(*d, ".vexil"), 0755).ok()) std::abort();
    return *d;
  }();
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto inv = invite::Parse(in);
      if (inv.ok()) {
        // What was read can be written again and reads the same.
        const std::string again = invite::FormatMeet(inv->Host, inv->Port, inv->Library, inv->NodeID,
                                                     inv->UDP, inv->Secret, inv->DHT);
        auto back = invite::Parse(again);
        if (!back.ok()) {
          std::fprintf(stderr, "written again as %s: %s\n", again.c_str(), back.status().message().c_str());
          std::abort();
        }
      }
      return 0;
    }
    case 1:
      (void)invite::ParseReply(in);
      return 0;
    default: {
      if (!base::WriteFile(base::JoinPath(dir, ".vexil/invites.json"), in).ok()) std::abort();
      base::FakeClock clock;
      (void)invite::IsIssued(dir, "00ff", clock);
      return 0;
    }
  }
}
