// One blob offered for BitTorrent v2 seeding on the sync port.
#pragma once

#include <cstdint>
#include <string>

namespace vexil::sync {

struct SeedFile {
  std::string Name;         // the torrent's file name (log lines)
  std::string Path;         // local file holding the blob's bytes
  int64_t Length = 0;       // bytes
  int64_t PieceLength = 0;  // a power-of-two multiple of 16 KiB
  std::string Info;         // bencoded v2 info dictionary; empty: no metadata offered
};

}  // namespace vexil::sync
