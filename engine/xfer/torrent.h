// BitTorrent v2 descriptions of blobs: the info dictionary, its infohash, a .torrent file and the
// seeding record the sync server serves.
//
// Every blob is offered as a one-file v2 torrent whose only file is the blob. The info dictionary
// carries nothing but the v2 keys, so the infohash depends only on name, length, piece length and
// pieces root; every fetcher, seeder and manifest computes it through InfohashV2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/seedfile.h"

namespace vexil::xfer {

// The info dictionary {"file tree", "meta version": 2, "name", "piece length"}, not yet encoded.
bencode::Dict InfoDict(std::string_view name, int64_t length, int64_t piece_length,
                       std::string_view pieces_root);

// SHA-256 of the encoded info dictionary (32 bytes). Wire and files use its first 20 bytes.
base::Result<std::string> InfohashV2(std::string_view name, int64_t length, int64_t piece_length,
                                     std::string_view pieces_root);

// A .torrent file: {"info", "piece layers" (when layer is not empty), "nodes" (when given)}.
base::Result<std::string> TorrentFile(std::string_view name, int64_t length, int64_t piece_length,
                                      std::string_view pieces_root, std::string_view piece_layer,
                                      const std::vector<std::pair<std::string, int>>& nodes);

// The seeding record of a blob held at blob_path. Info stays empty when root_hex is not exactly
// 32 bytes of hex or when encoding fails.
sync::SeedFile SeedFile(std::string_view name, std::string_view blob_path, int64_t length,
                            int64_t piece_length, std::string_view root_hex);

// Decodes the hex digits of a content address and never fails: 64 digits give 32 bytes; a text
// that stops being hex at a pair boundary gives its leading whole pairs, otherwise as many zero
// bytes as half its length.
std::string mustHex(std::string_view text);

}  // namespace vexil::xfer
