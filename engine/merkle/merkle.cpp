/*
 * Builds SHA-256 Merkle trees over files cut into blocks of BlockSize bytes. Content becomes block
 * hashes, either in memory, streamed through BlockHasher or read from a file; these are the
 * leaves, padded to a power of two and paired upward to a root. FileTree also keeps the row of
 * piece roots for files longer than one piece, and Layers keeps every row. SummarizeFile runs the
 * whole path from a file name to a tree.
 */
#include "merkle/merkle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "base/encoding.h"

namespace vexil::merkle {

namespace {

// The SHA-256 implementation is fetched once; every digest then goes through it without the
// per-call lookup that the convenience functions do.
const EVP_MD* Sha256Md() {
  // A static local is initialized once even when several threads arrive together. The fetched
  // object is kept for the life of the process, and EVP_sha256 stands in if the fetch fails.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

Hash Digest(const void* data, size_t n) {
  Hash h;
  unsigned int len = 0;
  EVP_Digest(data, n, h.data(), &len, Sha256Md(), nullptr);
  return h;
}

bool ValidPieceLength(int64_t pieceLength) {
  // Zero would pass both the remainder and the bit test, so the sign test must stay. n & (n - 1)
  // clears the lowest set bit and gives 0 only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
  return pieceLength > 0 && pieceLength % BlockSize == 0 &&
         (pieceLength & (pieceLength - 1)) == 0;
}

base::Status PieceLengthError(int64_t pieceLength) {
  return base::Errorf("piece length {} must be a power-of-two multiple of {}", pieceLength,
                      BlockSize);
}

// Rounds up to a power of two: 5 gives 8, 8 stays 8, and 0 gives 1.
size_t NextPow2(size_t n) {
  size_t w = 1;
  while (w < n) w <<= 1;
  return w;
}

}  // namespace

Hash Pair(const Hash& a, const Hash& b) {
  unsigned char buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return Digest(buf, sizeof buf);
}

std::vector<Hash> BlockHashes(std::string_view buf) {
  std::vector<Hash> out;
  out.reserve((buf.size() + BlockSize - 1) / BlockSize);
  for (size_t off = 0; off < buf.size(); off += BlockSize) {
    // The last block is hashed at its real length, not filled up with zeros.
    size_t n = std::min<size_t>(BlockSize, buf.size() - off);
    out.push_back(Digest(buf.data() + off, n));
  }
  return out;
}

// Between calls partial_ holds less than one block, so the hashes don't depend on how the caller
// cuts the data into writes.
void BlockHasher::Write(std::string_view data) {
  length_ += static_cast<int64_t>(data.size());
  if (!partial_.empty()) {
    size_t take = std::min(data.size(), static_cast<size_t>(BlockSize) - partial_.size());
    partial_.append(data.substr(0, take));
    data.remove_prefix(take);
    // Still short of a block means all of data was taken, so nothing is left to process.
    if (partial_.size() < static_cast<size_t>(BlockSize)) return;
    blocks_.push_back(Digest(partial_.data(), partial_.size()));
    partial_.clear();
  }
  while (data.size() >= static_cast<size_t>(BlockSize)) {
    blocks_.push_back(Digest(data.data(), BlockSize));
    data.remove_prefix(BlockSize);
  }
  partial_.assign(data);
}

FileHashes BlockHasher::Finish() {
  // Only a non-empty rest becomes a short last block; content that ends on a block boundary gets
  // no extra hash. The resets below let the hasher start on new content.
  if (!partial_.empty()) blocks_.push_back(Digest(partial_.data(), partial_.size()));
  FileHashes out{std::move(blocks_), length_};
  blocks_.clear();
  partial_.clear();
  length_ = 0;
  return out;
}

base::Result<FileHashes> HashBlocksFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));

  FileHashes out;
  std::string buf(BlockSize, '\0');
  for (;;) {
    // Fill one whole block unless the file ends first.
    size_t got = 0;
    // read may return fewer bytes than asked for before the file ends. Hashing such a piece as a
    // block would shift every later block boundary.
    while (got < static_cast<size_t>(BlockSize)) {
      ssize_t n = ::read(fd, buf.data() + got, BlockSize - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because close may change errno.
        int err = errno;
        ::close(fd);
        return base::Errorf("read {}: {}", path, std::strerror(err));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) break;
    out.Blocks.push_back(Digest(buf.data(), got));
    out.Length += static_cast<int64_t>(got);
    if (got < static_cast<size_t>(BlockSize)) break;
  }
  ::close(fd);
  return out;
}

// pad stands for a missing node at the level of hashes: zeroHash for blocks, the root of an
// all-padding piece for piece roots. Five hashes are padded to 8, then shrink to 4, 2 and 1.
Hash MerkleRoot(const std::vector<Hash>& hashes, const Hash& pad) {
  if (hashes.empty()) return pad;
  std::vector<Hash> layer = hashes;
  layer.resize(NextPow2(layer.size()), pad);
  while (layer.size() > 1) {
    // Halving in place works because slot i is written only after slots 2i and 2i + 1 are read,
    // and later steps read higher slots.
    for (size_t i = 0; i < layer.size() / 2; ++i) layer[i] = Pair(layer[2 * i], layer[2 * i + 1]);
    layer.resize(layer.size() / 2);
  }
  return layer[0];
}

// Root of a subtree whose leaves are all zeroHash; leaves must be a power of two. For 4 it pairs
// twice, for 1 it returns zeroHash itself.
Hash ZeroSubtreeRoot(int64_t leaves) {
  Hash h = zeroHash;
  while (leaves > 1) {
    h = Pair(h, h);
    leaves /= 2;
  }
  return h;
}

Hash PieceRootOf(std::string_view pieceData, int64_t pieceLength) {
  std::vector<Hash> leaves = BlockHashes(pieceData);
  const size_t want = static_cast<size_t>(pieceLength / BlockSize);
  // Fills a short piece up to the full leaf count, matching FileTree for files longer than one
  // piece. A file within one piece is padded there only to the next power of two, so 3 blocks give
  // 4 leaves, not a whole piece.
  if (leaves.size() < want) leaves.resize(want, zeroHash);
  return MerkleRoot(leaves, zeroHash);
}

Hash PlainRoot(std::string_view content) { return MerkleRoot(BlockHashes(content), zeroHash); }

base::Result<Tree> FileTree(const std::vector<Hash>& blockHashes, int64_t fileLength,
                            int64_t pieceLength) {
  if (!ValidPieceLength(pieceLength)) return PieceLengthError(pieceLength);
  Tree t;
  if (fileLength == 0) return t;
  if (fileLength <= pieceLength) {
    t.PiecesRoot = HashBytes(MerkleRoot(blockHashes, zeroHash));
    return t;
  }
  // With 4 blocks per piece, 10 blocks make runs of 4, 4 and 2, the last filled with two zeroHash
  // leaves. The 3 roots are padded to 4 with ZeroSubtreeRoot(4), but PieceLayer holds just the 3
  // real ones, 96 bytes.
  const size_t per_piece = static_cast<size_t>(pieceLength / BlockSize);
  std::vector<Hash> roots;
  roots.reserve((blockHashes.size() + per_piece - 1) / per_piece);
  std::vector<Hash> run;
  for (size_t i = 0; i < blockHashes.size(); i += per_piece) {
    size_t end = std::min(blockHashes.size(), i + per_piece);
    run.assign(blockHashes.begin() + static_cast<ptrdiff_t>(i),
               blockHashes.begin() + static_cast<ptrdiff_t>(end));
    run.resize(per_piece, zeroHash);
    roots.push_back(MerkleRoot(run, zeroHash));
  }
  t.PiecesRoot = HashBytes(MerkleRoot(roots, ZeroSubtreeRoot(static_cast<int64_t>(per_piece))));
  t.PieceLayer.reserve(roots.size() * 32);
  for (const Hash& r : roots) t.PieceLayer.append(reinterpret_cast<const char*>(r.data()), 32);
  return t;
}

// Returns the rows from leaves up, so the last one holds only the root, the same root FileTree
// computes. With 10 blocks and 4 per piece, the rows have 16, 8, 4, 2 and 1 hashes.
base::Result<std::vector<std::vector<Hash>>> Layers(const std::vector<Hash>& blockHashes,
                                                    int64_t fileLength, int64_t pieceLength) {
  if (!ValidPieceLength(pieceLength)) return PieceLengthError(pieceLength);
  if (fileLength == 0 || blockHashes.empty()) return base::Error("no blocks to build a tree from");
  std::vector<Hash> leaves = blockHashes;
  if (fileLength > pieceLength) {
    const size_t per_piece = static_cast<size_t>(pieceLength / BlockSize);
    const size_t pieces = NextPow2((leaves.size() + per_piece - 1) / per_piece);
    leaves.resize(per_piece * pieces, zeroHash);
  } else {
    leaves.resize(NextPow2(leaves.size()), zeroHash);
  }
  std::vector<std::vector<Hash>> layers;
  layers.push_back(std::move(leaves));
  while (layers.back().size() > 1) {
    // push_back may move the rows and invalidate this reference, so the next row is finished first
    // and the reference is taken anew each pass.
    const std::vector<Hash>& below = layers.back();
    std::vector<Hash> next(below.size() / 2);
    for (size_t i = 0; i < next.size(); ++i) next[i] = Pair(below[2 * i], below[2 * i + 1]);
    layers.push_back(std::move(next));
  }
  return layers;
}

// Doubles from 1 MiB until the file has at most 2048 pieces, stopping at 16 MiB. 2 GiB stays at 1
// MiB, 5 GiB gets 4 MiB (1280 pieces), and files above 32 GiB exceed 2048 pieces.
int64_t ChoosePieceLength(int64_t fileLength) {
  int64_t pl = 1 << 20;
  while (pl < (int64_t{1} << 24) &&
         static_cast<double>(fileLength) / static_cast<double>(pl) > 2048.0) {
    pl *= 2;
  }
  return pl;
}

base::Result<FileSummary> SummarizeFile(const std::string& path) {
  ASSIGN_OR_RETURN(FileHashes fh, HashBlocksFile(path));
  FileSummary s;
  s.Length = fh.Length;
  // Uses the length counted while hashing, so the piece length and tree agree with the blocks
  // actually read.
  s.PieceLength = ChoosePieceLength(fh.Length);
  ASSIGN_OR_RETURN(s.tree, FileTree(fh.Blocks, fh.Length, s.PieceLength));
  s.Name = base::HexEncode(s.tree.PiecesRoot);
  return s;
}

}  // namespace vexil::merkle
