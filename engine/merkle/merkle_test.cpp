/*
 * Checks the merkle functions against expected values that the tests build by hand from plain
 * SHA-256 calls, and then against libtorrent when a Python with that module is installed. Content
 * makes repeatable input, and H and Hex turn digests into forms that can be compared. The cases
 * move from single leaves and padding to piece layers, full layer lists, piece length limits, and
 * hashing in chunks or from disk. The libtorrent test writes its files to a temporary directory,
 * runs a script over them and compares the roots and layers it prints with those from FileTree and
 * Layers.
 */
#include "merkle/merkle.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace vexil::merkle {
namespace {

constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = int64_t{1} << 30;

// Deterministic pseudo-random content, eight bytes per step.
std::string Content(size_t n, uint64_t seed) {
  // The size is rounded up to whole 8-byte steps, so n = 1 makes 8 bytes and n = 16385 makes
  // 16392; the final resize cuts the surplus.
  std::string s((n + 7) / 8 * 8, '\0');
  // The + 1 turns seed 0 into state 1. A zero state would stay zero through every shift and xor,
  // giving all-zero content.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < s.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  s.resize(n);
  return s;
}

// Computes the expected digests straight from base::Sha256, so the hand-built trees below do not
// depend on BlockHashes or Pair. Exactly 32 raw bytes are copied.
Hash H(std::string_view data) {
  std::string d = base::Sha256(data);
  Hash h;
  std::memcpy(h.data(), d.data(), 32);
  return h;
}

std::string Hex(const Hash& h) { return base::HexEncode(HashBytes(h)); }

TEST(MerkleTest, SmallContents) {
  EXPECT_TRUE(BlockHashes("").empty());
  // An empty file is a success with an empty root and layer, while Layers on the same input is an
  // error, because it has no leaf to start from.
  auto empty = FileTree({}, 0, MiB);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->PiecesRoot, "");
  EXPECT_EQ(empty->PieceLayer, "");
  EXPECT_EQ(Layers({}, 0, MiB).status().message(), "no blocks to build a tree from");
  EXPECT_EQ(MerkleRoot({}, zeroHash), zeroHash);

  // One leaf: the root is the digest of the content itself.
  for (size_t n : {size_t{1}, size_t{16384}}) {
    // 1 byte and 16384 bytes are the two ends of the one-block range, and neither needs a padding
    // leaf.
    std::string c = Content(n, n);
    EXPECT_EQ(PlainRoot(c), H(c)) << n;
  }
  // Two leaves.
  std::string c = Content(16385, 7);
  // One byte past a block makes a second leaf from that byte alone; a short block is hashed as it
  // is, not filled up to 16 KiB.
  Hash want2 = H(HashBytes(H(c.substr(0, 16384))) + HashBytes(H(c.substr(16384))));
  EXPECT_EQ(PlainRoot(c), want2);
  // Three leaves: the fourth is 32 zero bytes, not the digest of anything.
  std::string c3 = Content(2 * 16384 + 5, 9);
  Hash l0 = H(c3.substr(0, 16384)), l1 = H(c3.substr(16384, 16384)), l2 = H(c3.substr(32768));
  Hash want3 = H(HashBytes(H(HashBytes(l0) + HashBytes(l1))) +
                 HashBytes(H(HashBytes(l2) + std::string(32, '\0'))));
  EXPECT_EQ(PlainRoot(c3), want3);
  // The caller's list is left alone.
  std::vector<Hash> list{l0, l1, l2};
  // Three hashes need padding to four. The result is dropped because only the size of the list
  // afterwards matters here.
  MerkleRoot(list, zeroHash);
  EXPECT_EQ(list.size(), 3u);
}

TEST(MerkleTest, PieceLayerAndPieceLength) {
  std::string one = Content(MiB, 1);
  // 1 MiB is exactly one piece of 64 blocks, so the layer stays empty and the pieces root alone
  // identifies the content.
  auto t1 = FileTree(BlockHashes(one), MiB, MiB);
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->PieceLayer, "");
  EXPECT_EQ(t1->PiecesRoot, HashBytes(PlainRoot(one)));

  std::string over = Content(MiB + 1, 2);
  auto t2 = FileTree(BlockHashes(over), MiB + 1, MiB);
  ASSERT_TRUE(t2.ok());
  // One extra byte starts a second piece, and two 32-byte hashes make 64 bytes of layer.
  ASSERT_EQ(t2->PieceLayer.size(), 64u);
  // The second piece holds one real block but is still padded to the full 64 leaves (1 MiB / 16
  // KiB), so that its root sits at the same tree level as the first piece's.
  std::vector<Hash> last{H(over.substr(MiB))};
  last.resize(64, zeroHash);
  EXPECT_EQ(t2->PieceLayer.substr(32), HashBytes(MerkleRoot(last, zeroHash)));
  EXPECT_EQ(t2->PieceLayer.substr(32), HashBytes(PieceRootOf(over.substr(MiB), MiB)));
  EXPECT_EQ(t2->PieceLayer.substr(0, 32), HashBytes(PieceRootOf(over.substr(0, MiB), MiB)));

  // The root does not depend on the piece length; only the layer does.
  std::string c = Content(3 * MiB + 7, 3);
  // 3 MiB + 7 bytes is 193 blocks, which pad to 256 leaves for all three piece lengths below.
  auto bh = BlockHashes(c);
  auto a = FileTree(bh, c.size(), 16384);
  auto b = FileTree(bh, c.size(), MiB);
  auto d = FileTree(bh, c.size(), 2 * MiB);
  ASSERT_TRUE(a.ok() && b.ok() && d.ok());
  EXPECT_EQ(a->PiecesRoot, b->PiecesRoot);
  EXPECT_EQ(a->PiecesRoot, d->PiecesRoot);
  EXPECT_EQ(a->PiecesRoot, HashBytes(PlainRoot(c)));
  // With 16 KiB pieces each block is its own piece, so the layer holds all 193 block hashes. With
  // 1 MiB pieces it holds 4 and with 2 MiB pieces 2, since a partial last piece counts.
  EXPECT_EQ(a->PieceLayer.size(), 32u * bh.size());
  EXPECT_EQ(b->PieceLayer.size(), 32u * 4);
  EXPECT_EQ(d->PieceLayer.size(), 32u * 2);

  // 24576 is one and a half blocks and 49152 is three whole blocks, so the second is a multiple of
  // the block size that fails only for not being a power of two.
  struct Case {
    int64_t piece_length;
    bool ok;
  } cases[] = {{0, false},     {-16384, false}, {16383, false}, {24576, false},
               {49152, false}, {16384, true},   {32768, true},  {MiB, true}};
  for (const auto& pc : cases) {
    auto ft = FileTree(bh, c.size(), pc.piece_length);
    auto ly = Layers(bh, c.size(), pc.piece_length);
    EXPECT_EQ(ft.ok(), pc.ok) << pc.piece_length;
    EXPECT_EQ(ly.ok(), pc.ok) << pc.piece_length;
    if (!pc.ok) {
      std::string want = fmt::format("piece length {} must be a power-of-two multiple of 16384",
                                     pc.piece_length);
      EXPECT_EQ(ft.status().message(), want);
      EXPECT_EQ(ly.status().message(), want);
    }
  }
}

TEST(MerkleTest, LayersOfThreePieceFile) {
  std::string c = Content(2 * MiB + 100, 4);  // 3 pieces of 64 leaves
  auto bh = BlockHashes(c);
  auto layers = Layers(bh, c.size(), MiB);
  ASSERT_TRUE(layers.ok());
  // The 129 blocks fill three pieces, padded to four pieces of 64 leaves, or 256 leaves. Halving
  // 256 down to 1 gives nine layers.
  ASSERT_EQ(layers->size(), 9u);
  EXPECT_EQ((*layers)[0].size(), 256u);
  // Index 129 is the first leaf after the real blocks, so it must already be padding.
  EXPECT_EQ((*layers)[0][bh.size()], zeroHash);
  auto tree = FileTree(bh, c.size(), MiB);
  ASSERT_TRUE(tree.ok());
  // Six halvings take 64 leaves to one hash, so layer 6 has one entry per 1 MiB piece: 256 / 64 =
  // 4.
  const auto& l6 = (*layers)[6];
  ASSERT_EQ(l6.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HashBytes(l6[i]), tree->PieceLayer.substr(32 * i, 32));
  // The fourth entry is padding that PieceLayer leaves out. It is the root over 64 zero leaves,
  // not zeroHash itself.
  EXPECT_EQ(l6[3], ZeroSubtreeRoot(64));
  EXPECT_EQ(HashBytes(layers->back()[0]), tree->PiecesRoot);

  // A single-piece file pads only to the next power of two of its blocks.
  auto small = Layers(BlockHashes(Content(3 * 16384, 5)), 3 * 16384, MiB);
  ASSERT_TRUE(small.ok());
  // Three blocks become 4 leaves, not the 64 of a full piece, and layers of 4, 2 and 1 hashes make
  // three.
  EXPECT_EQ((*small)[0].size(), 4u);
  EXPECT_EQ(small->size(), 3u);

  EXPECT_EQ(ZeroSubtreeRoot(1), zeroHash);
  EXPECT_EQ(ZeroSubtreeRoot(2), H(std::string(64, '\0')));
}

TEST(MerkleTest, ChoosePieceLength) {
  struct Case {
    // The pairs sit on both sides of each limit: 2 GiB is exactly 2048 pieces of 1 MiB and stays,
    // while one more byte would make 2049 and doubles the length. At 64 GiB the 16 MiB cap holds,
    // though that gives 4096 pieces.
    int64_t length, want;
  } cases[] = {
      {0, MiB},          {1, MiB},
      {2 * GiB, MiB},    {2 * GiB + 1, 2 * MiB},
      {4 * GiB, 2 * MiB}, {4 * GiB + 1, 4 * MiB},
      {8 * GiB + 1, 8 * MiB}, {16 * GiB, 8 * MiB},
      {16 * GiB + 1, 16 * MiB}, {64 * GiB, 16 * MiB},
  };
  for (const auto& c : cases) EXPECT_EQ(ChoosePieceLength(c.length), c.want) << c.length;
}

TEST(MerkleTest, StreamingAndFileHashingAgree) {
  std::string c = Content(5 * 16384 + 123, 11);
  auto want = BlockHashes(c);
  // The fixed seed makes every run use the same split points, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    BlockHasher h;
    size_t off = 0;
    while (off < c.size()) {
      // Sizes run from 0 to 39999, so some writes may be empty and others can cross more than one
      // block boundary.
      size_t n = std::min<size_t>(c.size() - off, rng() % 40000);
      h.Write(std::string_view(c).substr(off, n));
      off += n;
    }
    FileHashes fh = h.Finish();
    EXPECT_EQ(fh.Blocks, want);
    EXPECT_EQ(fh.Length, static_cast<int64_t>(c.size()));
  }

  auto dir = base::MakeTempDir("merkle-test");
  ASSERT_TRUE(dir.ok());
  std::string path = base::JoinPath(*dir, "f.bin");
  ASSERT_TRUE(base::WriteFile(path, c).ok());
  auto fh = HashBlocksFile(path);
  ASSERT_TRUE(fh.ok()) << fh.status().message();
  EXPECT_EQ(fh->Blocks, want);
  EXPECT_EQ(fh->Length, static_cast<int64_t>(c.size()));
  auto sum = SummarizeFile(path);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(sum->Name, Hex(PlainRoot(c)));
  EXPECT_EQ(sum->PieceLength, MiB);

  std::string empty = base::JoinPath(*dir, "empty");
  ASSERT_TRUE(base::WriteFile(empty, "").ok());
  auto e = HashBlocksFile(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->Blocks.empty());
  EXPECT_EQ(e->Length, 0);

  auto missing = HashBlocksFile(base::JoinPath(*dir, "missing"));
  EXPECT_FALSE(missing.ok());
  // The error text must contain the file name, so that a caller can tell which path failed.
  EXPECT_NE(missing.status().message().find("missing"), std::string::npos);
  EXPECT_FALSE(HashBlocksFile(*dir).ok());  // a directory cannot be read
  base::RemoveAll(*dir);
}

// --- Comparison with a real BitTorrent v2 implementation (libtorrent through Python) ---

std::string FindPythonWithLibtorrent() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    // Exit status 0 means the import worked. Output is discarded so that a failed probe does not
    // clutter the test log.
    std::string cmd = std::string(py) + " -c 'import libtorrent' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

// name -> (root hex, layer hex or "-")
std::map<std::string, std::pair<std::string, std::string>> RunLibtorrent(
    const std::string& python, int64_t piece_length, const std::vector<std::string>& paths) {
  // The environment variable wins when set; otherwise the script is looked up beside this source
  // file, by the path the compiler was given.
  const char* src = std::getenv("QF_SOURCE_DIR");
  std::filesystem::path dir = src != nullptr
                                  ? std::filesystem::path(src) / "engine" / "merkle"
                                  : std::filesystem::path(__FILE__).parent_path();
  std::string script = (dir / "testdata" / "lt_v2_roots.py").string();
  std::string cmd = python + " '" + script + "' " + std::to_string(piece_length);
  // Single quotes keep spaces in a path within one argument, so the paths themselves must not
  // contain a single quote.
  for (const auto& p : paths) cmd += " '" + p + "'";
  std::map<std::string, std::pair<std::string, std::string>> out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // EXPECT is used because the ASSERT macros cannot return from a function with a value. A failing
  // script is reported and the parsed output is still returned.
  EXPECT_EQ(pclose(f), 0) << cmd;
  // Each record is three whitespace-separated words. The dash stands for an empty layer because a
  // missing third word would shift every later record.
  std::istringstream in(text);
  std::string name, root, layer;
  while (in >> name >> root >> layer) out[name] = {root, layer == "-" ? "" : layer};
  return out;
}

TEST(MerkleTest, MatchesLibtorrent) {
  std::string python = FindPythonWithLibtorrent();
  if (python.empty()) GTEST_SKIP() << "python3 with libtorrent is not installed";

  auto dir = base::MakeTempDir("merkle-lt");
  ASSERT_TRUE(dir.ok());
  struct File {
    std::string name;
    int64_t size;
  };
  const std::vector<File> files = {
      {"s1", 1},           {"s16384", 16384},       {"s16385", 16385},  {"s1m", MiB},
      {"s1m1", MiB + 1},   {"s3m7", 3 * MiB + 7},   {"s40m", 40 * MiB},
  };
  std::map<std::string, std::string> paths;
  std::map<std::string, std::vector<Hash>> blocks;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string c = Content(files[i].size, 100 + i);
    std::string p = base::JoinPath(*dir, files[i].name);
    ASSERT_TRUE(base::WriteFile(p, c).ok());
    paths[files[i].name] = p;
    blocks[files[i].name] = BlockHashes(c);
  }

  // Compares one libtorrent run with our results for the same files. A failed ASSERT inside leaves
  // only this lambda, not the whole test.
  auto check = [&](int64_t piece_length, const std::vector<std::string>& names) {
    std::vector<std::string> ps;
    for (const auto& n : names) ps.push_back(paths[n]);
    auto got = RunLibtorrent(python, piece_length, ps);
    for (const auto& n : names) {
      SCOPED_TRACE(n + " piece length " + std::to_string(piece_length));
      ASSERT_EQ(got.count(n), 1u);
      auto fh = HashBlocksFile(paths[n]);
      ASSERT_TRUE(fh.ok());
      // Hashing from disk must agree with hashing in memory before the trees are compared, which
      // separates a reading error from a tree error.
      EXPECT_EQ(fh->Blocks, blocks[n]);
      auto tree = FileTree(fh->Blocks, fh->Length, piece_length);
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ(base::HexEncode(tree->PiecesRoot), got[n].first);
      EXPECT_EQ(base::HexEncode(tree->PieceLayer), got[n].second);
      auto layers = Layers(fh->Blocks, fh->Length, piece_length);
      ASSERT_TRUE(layers.ok());
      EXPECT_EQ(Hex(layers->back()[0]), got[n].first);
    }
  };
  std::vector<std::string> all;
  for (const auto& f : files) all.push_back(f.name);
  // Confirms that 1 MiB is what ChoosePieceLength picks for all these sizes, so the first check
  // below covers the real setting.
  for (const auto& f : files) EXPECT_EQ(ChoosePieceLength(f.size), MiB);
  check(MiB, all);                                              // the engine's own choice
  check(16384, {"s1", "s16384", "s16385", "s1m1", "s3m7"});     // many one-block pieces
  // At 4 MiB s3m7 fits in one piece and has no layer, while s40m has 10 pieces padded to 16 with
  // zero subtrees of 256 leaves.
  check(4 * MiB, {"s3m7", "s40m"});                              // padding with big zero subtrees
  base::RemoveAll(*dir);
}

}  // namespace
}  // namespace vexil::merkle
