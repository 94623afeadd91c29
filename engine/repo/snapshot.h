// Snapshots: the copy of a whole catalog that starts an empty library, its records, limits and
// byte form, and the size of a library asked before one is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "repo/oplog.h"

namespace vexil::repo {

// The size of a library, as asked before a snapshot.
struct Shape {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Ops = 0;
  int64_t CatalogBytes = 0;
  int64_t Tables = 0;
  int64_t Collections = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The most a snapshot document may inflate to.
inline constexpr size_t kMaxSnapshotBytes = 1073741824;
// The most a snapshot received from a peer may inflate to: what one peer-wire message can carry.
// A peer must not be able to make this node inflate a gigabyte from one 32 MiB message.
inline constexpr size_t kMaxPeerSnapshotBytes = 33554432;

// Records of a snapshot document; their JSON keys are the field names.
struct snapFile {
  std::string Hash, Name, Mime, Origin;
  int64_t Length = 0, PieceLength = 0, TS = 0, Deleted = 0;
  friend bool operator==(const snapFile&, const snapFile&) = default;
};
struct snapMeta {
  std::string Hash, Key, Origin;
  std::optional<std::string> Value;  // null when the column is NULL
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapMeta&, const snapMeta&) = default;
};
struct snapTag {
  std::string Hash, Tag, Origin;
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapTag&, const snapTag&) = default;
};
struct snapRel {
  std::string From, To, Type, Origin;
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapRel&, const snapRel&) = default;
};
struct snapLayer {
  std::string Hash, Layer;  // Layer: standard Base64 of the layer bytes
  friend bool operator==(const snapLayer&, const snapLayer&) = default;
};
struct snapHolder {
  std::string NodeID, Hash;
  int64_t TS = 0;
  friend bool operator==(const snapHolder&, const snapHolder&) = default;
};

// A root another node published (node-local table, learnt from "store-share" operations).
struct snapShared {
  std::string Root, ByNode, ByName;
  int64_t TS = 0;
  friend bool operator==(const snapShared&, const snapShared&) = default;
};

// The copy of a whole catalog that starts an empty library (travels as gzip-compressed JSON).
struct Snapshot {
  VersionVector vector;
  std::vector<snapFile> files;
  std::vector<snapMeta> meta;
  std::vector<snapTag> tags;
  std::vector<snapRel> relations;
  std::vector<snapLayer> piece_layers;
  std::vector<snapHolder> holders;
  // Written only when not empty: a node started from the snapshot learns the roots shared before.
  std::vector<snapShared> shared_stores;
};

// The JSON document of a snapshot (before compression).
std::string EncodeSnapshot(const Snapshot& s);
// Inflates (at most limit bytes) and decodes a compressed snapshot document. Every failure is
// "snapshot: ..." and carries a SnapshotRefused detail: the input, not the storage, was at fault.
base::Result<Snapshot> DecodeSnapshot(std::string_view gz, size_t limit = kMaxSnapshotBytes);
struct SnapshotRefused : base::ErrorDetail {};

}  // namespace vexil::repo
