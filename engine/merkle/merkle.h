// BitTorrent v2 merkle trees: the names of blobs and the piece layers used to check transfers.
//
// Content is cut into 16 KiB blocks; each block's SHA-256 is a leaf; leaves are padded with zero
// hashes to a power of two and paired up to one root, the pieces root. A blob's name is that root
// in lower-case hex. Everything here is a pure function except HashBlocksFile, which reads a file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vexil::merkle {

inline constexpr int64_t BlockSize = 16384;

// A 32-byte SHA-256 digest.
using Hash = std::array<unsigned char, 32>;
// The padding leaf of every tree: 32 zero bytes (not the digest of anything).
inline constexpr Hash zeroHash{};

inline std::string HashBytes(const Hash& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The outcome of building a file's tree.
struct Tree {
  std::string PiecesRoot;  // 32 raw bytes; empty when the file is empty
  std::string PieceLayer;  // 32 bytes per piece, in piece order; empty for a single-piece file
};

// SHA-256 of each consecutive 16 KiB block of buf (the last one short); empty for empty buf.
std::vector<Hash> BlockHashes(std::string_view buf);

struct FileHashes {
  std::vector<Hash> Blocks;
  int64_t Length = 0;
};

// Block hashes of a file's content, read from start to end through one 16 KiB buffer.
base::Result<FileHashes> HashBlocksFile(const std::string& path);

// Incremental form of BlockHashes for content that arrives in pieces of any size (copying a file
// while hashing it): the blocks are the same as BlockHashes over the concatenation.
class BlockHasher {
 public:
  void Write(std::string_view data);
  int64_t Length() const { return length_; }
  // The hashes of everything written; the hasher is empty afterwards.
  FileHashes Finish();

 private:
  std::vector<Hash> blocks_;
  std::string partial_;
  int64_t length_ = 0;
};

// SHA-256(a || b).
Hash Pair(const Hash& a, const Hash& b);
// Root over hashes padded with pad to the next power of two; pad itself for an empty list.
Hash MerkleRoot(const std::vector<Hash>& hashes, const Hash& pad);
// Root of a subtree of `leaves` (a power of two) zero-hash leaves.
Hash ZeroSubtreeRoot(int64_t leaves);
// Root of one piece: its block hashes padded with zero hashes to pieceLength / 16 KiB leaves.
Hash PieceRootOf(std::string_view pieceData, int64_t pieceLength);
// MerkleRoot(BlockHashes(content), zeroHash): the pieces root of content that fits in one piece.
Hash PlainRoot(std::string_view content);

// The tree of a file from its block hashes. Errors: "piece length %d must be a power-of-two
// multiple of %d".
base::Result<Tree> FileTree(const std::vector<Hash>& blockHashes, int64_t fileLength,
                            int64_t pieceLength);

// Every layer from the padded leaves (index 0) up to the root (last). Errors: the piece length
// message of FileTree, "no blocks to build a tree from".
base::Result<std::vector<std::vector<Hash>>> Layers(const std::vector<Hash>& blockHashes,
                                                    int64_t fileLength, int64_t pieceLength);

// The piece length used for a file of that length: 1 MiB, doubled while the file would have more
// than 2048 pieces, up to 16 MiB.
int64_t ChoosePieceLength(int64_t fileLength);

// HashBlocksFile, ChoosePieceLength and FileTree in one: how a file on disk is named.
struct FileSummary {
  Tree tree;
  int64_t Length = 0;
  int64_t PieceLength = 0;
  std::string Name;  // lower-case hex of the pieces root; empty for an empty file
};
base::Result<FileSummary> SummarizeFile(const std::string& path);

}  // namespace vexil::merkle
