/*
 * Checks the v2 descriptions down to their bytes, with no library or blob data involved. One fixed
 * pieces root feeds the info dictionary, the infohash, the .torrent file and the seeding record.
 * The dictionary is compared with a literal encoding, and the infohash and seeding record are then
 * checked against that same dictionary or its hash. The last test covers the lenient hex decoder
 * on broken input.
 */
#include "xfer/torrent.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace vexil::xfer {
namespace {

// Raw bytes, as InfoDict expects; tests that need hex encode it themselves.
std::string Root() { return std::string(32, '\xab'); }

TEST(InfoDict, EncodesExactlyTheFourV2Keys) {
  auto enc = bencode::Encode(bencode::Value(InfoDict("a/b.txt", 40000, 16384, Root())));
  ASSERT_TRUE(enc.ok());
  // Each string carries its length in front: 7:a/b.txt is one key, slash included, and 0: is the
  // empty key that marks a file. Any change to this text means new infohashes for existing blobs.
  std::string want = "d9:file treed7:a/b.txtd0:d6:lengthi40000e11:pieces root32:" + Root() +
                     "eee12:meta versioni2e4:name7:a/b.txt12:piece lengthi16384ee";
  EXPECT_EQ(*enc, want);
}

TEST(InfohashV2, IsSha256OfTheEncodedDictAndKeepsPiecesRootForEmptyFiles) {
  auto ih = InfohashV2("empty", 0, 16384, Root());
  ASSERT_TRUE(ih.ok());
  auto enc = bencode::Encode(bencode::Value(InfoDict("empty", 0, 16384, Root())));
  ASSERT_TRUE(enc.ok());
  // A length of zero still writes the root; leaving it out would give empty files another
  // infohash.
  EXPECT_NE(enc->find("11:pieces root32:"), std::string::npos);
  EXPECT_EQ(*ih, base::Sha256(*enc));
  EXPECT_EQ(ih->size(), 32u);
  // Any field changes the name.
  EXPECT_NE(*ih, *InfohashV2("empty", 0, 32768, Root()));
}

TEST(TorrentFile, OptionalKeysOnlyWhenGiven) {
  auto bare = TorrentFile("x", 10, 16384, Root(), "", {});
  ASSERT_TRUE(bare.ok());
  auto d = bencode::Decode(*bare);
  ASSERT_TRUE(d.ok());
  // A size of one shows that the empty layer and node list add no keys, not even empty ones.
  ASSERT_EQ(d->dict_if()->size(), 1u);
  EXPECT_NE(bencode::GetDict(*d->dict_if(), "info"), nullptr);

  std::string layer(64, '\x01');
  auto full = TorrentFile("x", 40000, 16384, Root(), layer, {{"10.0.0.1", 27930}, {"h", 1}});
  ASSERT_TRUE(full.ok());
  d = bencode::Decode(*full);
  ASSERT_TRUE(d.ok());
  const auto& top = *d->dict_if();
  const auto* layers = bencode::GetDict(top, "piece layers");
  ASSERT_NE(layers, nullptr);
  // The layer is looked up by the 32 raw bytes of the root, not by its hex text.
  ASSERT_NE(bencode::GetString(*layers, Root()), nullptr);
  EXPECT_EQ(*bencode::GetString(*layers, Root()), layer);
  const auto* nodes = bencode::GetList(top, "nodes");
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(*(*nodes)[0].list_if()->at(0).string_if(), "10.0.0.1");
  EXPECT_EQ(*(*nodes)[0].list_if()->at(1).int_if(), 27930);
}

TEST(SeedFile, InfoOnlyForA32ByteRoot) {
  std::string hex = base::HexEncode(Root());
  auto f = SeedFile("n", "/p", 5, 16384, hex);
  EXPECT_EQ(f.Name, "n");
  EXPECT_EQ(f.Path, "/p");
  EXPECT_EQ(f.Length, 5);
  EXPECT_EQ(f.PieceLength, 16384);
  // Info holds the encoded dictionary itself, so hashing it must give the infohash.
  EXPECT_EQ(base::Sha256(f.Info), *InfohashV2("n", 5, 16384, Root()));

  // Three ways to miss a 32-byte root: an odd number of digits, 31 whole bytes, and the right
  // length with characters that are not hex.
  EXPECT_TRUE(SeedFile("n", "/p", 5, 16384, hex.substr(0, 63)).Info.empty());
  EXPECT_TRUE(SeedFile("n", "/p", 5, 16384, hex.substr(0, 62)).Info.empty());
  EXPECT_TRUE(SeedFile("n", "/p", 5, 16384, "zz" + hex.substr(2)).Info.empty());
}

TEST(MustHex, NeverFails) {
  // The first expected value states its length, since a plain literal would end at its leading
  // zero byte. "abc" is three characters, and half of that rounds down to one zero byte.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"ABcd", "\xab\xcd"},
      {"", ""},
      {"abzz", "\xab"},                    // stops at a pair boundary
      {"abcz", std::string(2, '\0')},      // stops inside a pair
      {"abc", std::string(1, '\0')},       // ends inside a pair
      {"ab-", "\xab"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustHex(c.in), c.want) << c.in;
  std::string hex(64, 'e');
  EXPECT_EQ(mustHex(hex), std::string(32, '\xee'));
}

}  // namespace
}  // namespace vexil::xfer
