// Seeding one blob to a BitTorrent v2 peer on the sync port.
//
// After the server has read a BitTorrent handshake whose infohash stands for a blob (ResolveFile
// said so), ServeSeed answers that peer as a one-file v2 torrent: handshake, bitfield, extension
// handshake, then in a loop the metadata exchange (ut_metadata), peer exchange (ut_pex), the hash
// requests that let the peer verify pieces against the blob's merkle tree, and piece requests.
// Uploads are bounded by the process-wide seed slots; the server's write bucket, when set, wraps
// the connection before it gets here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/status.h"
#include "sync/seedfile.h"

namespace vexil::ratelimit {
class Slots;
}

namespace vexil::sync {

// One peer offered through peer exchange.
struct PexPeer {
  std::string Host;
  int Port = 0;
};

struct SeedOptions {
  // Receives each finished diagnostic line (the caller adds its prefix); empty: silent.
  std::function<void(std::string_view)> Log;
  // Peers to offer for an infohash; empty: peer exchange offers nothing.
  std::function<std::vector<PexPeer>(std::string_view infohash)> PexPeers;
  // The slots that bound concurrent uploads. Null with UseProcessSlots: the process-wide seed
  // slots (VEXIL_SEED_SLOTS); null without it: no limit.
  ratelimit::Slots* Slots = nullptr;
  bool UseProcessSlots = true;
  // How long an "interested" waits for a slot before the peer stays choked.
  std::chrono::milliseconds SlotWait = std::chrono::seconds(45);
  // The deadline set before each read of the loop.
  std::chrono::milliseconds ReadIdle = std::chrono::seconds(60);
};

// Serves one fetcher on conn until it leaves: conn has delivered the peer's 68-byte handshake,
// which named infohash (20 bytes). Returns why serving ended (a read error when the peer left,
// or the protocol violation that ended it); the caller closes the connection either way.
base::Status ServeSeed(base::Conn& conn, std::string_view infohash, const SeedFile& file,
                       const SeedOptions& opts = {});

// The message ids and sizes of seeding, shared with tests and fetchers.
inline constexpr uint8_t kMsgChoke = 0;
inline constexpr uint8_t kMsgUnchoke = 1;
inline constexpr uint8_t kMsgInterested = 2;
inline constexpr uint8_t kMsgBitfield = 5;
inline constexpr uint8_t kMsgRequest = 6;
inline constexpr uint8_t kMsgPiece = 7;
inline constexpr uint8_t kMsgHashRequest = 21;
inline constexpr uint8_t kMsgHashes = 22;
inline constexpr uint8_t kMsgHashReject = 23;
// Local extension ids this seeder announces.
inline constexpr uint8_t kSeedMetadataID = 1;
inline constexpr uint8_t kSeedPexID = 2;
// Metadata is exchanged in pieces of this size.
inline constexpr int64_t kMetadataPiece = 16384;
// The largest block one piece request may ask for.
inline constexpr int64_t kMaxSeedRequest = 131072;

}  // namespace vexil::sync
