// What the benchmarks between engine nodes share: settings from the environment, a desktop node's
// configuration, random data, joining by invitation and forgetting a blob.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/status.h"
#include "invite/invite.h"
#include "node/node.h"
#include "peersync/peersync.h"
#include "repo/repo.h"
#include "sync/client.h"

namespace vexil::bench {

// A positive number from the environment, else def.
inline int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// Stops the benchmark with what failed when st is an error.
inline void must(const base::Status& st, const char* what) {
  if (!st.ok()) {
    fmt::print(stderr, "{}: {}\n", what, st.message());
    std::abort();
  }
}

// A desktop node without console, channels or timers: the benchmark drives every exchange.
inline node::Config desktop(const std::string& dir, const std::string& library, const std::string& name) {
  node::Config c;
  c.Dir = dir;
  c.Library = library;
  c.Name = name;
  c.API = node::Off;
  c.NoChannels = true;
  c.SyncEvery = node::Off;
  c.Converge = true;
  c.FollowEvery = node::Off;
  return c;
}

// n bytes of xorshift noise (incompressible, so no layer gains from compressing), one stream per seed.
inline std::string randomData(size_t n, uint64_t seed) {
  std::string data(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ (seed * 0xbf58476d1ce4e5b9ull);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

// The joiner takes the invitation link: it converges with the inviter the link names.
inline void joinByLink(node::Node& joiner, const std::string& link) {
  auto inv = invite::Parse(link);
  must(inv.status(), "invitation");
  sync::ListenPort.Set(joiner.Port());
  auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), joiner.Repo(), inv->Host, inv->Port, inv->Secret);
  must(err, "join");
  if (!res.Converged) must(base::Error("not converged"), "join");
}

// The repository forgets a blob it holds: its file, its part file and its recorded pieces.
inline void forgetBlob(repo::Repo& r, const std::string& hash) {
  (void)base::RemoveAll(r.BlobPath(hash));
  (void)base::RemoveAll(r.PartPath(hash));
  auto lease = r.DB().Acquire();
  (void)(*lease)->Exec("DELETE FROM partial_pieces WHERE hash = ?", hash);
}

}  // namespace vexil::bench
