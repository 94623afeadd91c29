// One blob offered for BitTorrent v2 seeding on the sync port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexil::sync {

struct SeedFile {
  std::string Name;         // the torrent's file name (log lines)
  std::string Path;         // local file holding the blob's bytes
  int64_t Length = 0;       // bytes
  int64_t PieceLength = 0;  // a power-of-two multiple of 16 KiB
  std::string Info;         // bencoded v2 info dictionary; empty: no metadata offered
  // Called once per serving connection before the file is opened; what it returns is held until
  // the connection ends (a lease that keeps the blob from collection). Empty: nothing held.
  std::function<std::shared_ptr<void>()> Hold;
};

}  // namespace vexil::sync
