/*
 * Turns a blob's name, length, piece length and pieces root into its BitTorrent v2 forms. InfoDict
 * builds the one dictionary that the infohash, the .torrent file and the seeding record all
 * encode, so equal inputs give the same info bytes in each. Most functions take the root as raw
 * bytes; SeedFile takes it in hex and decodes it first. Nothing is kept between calls.
 */
#include "xfer/torrent.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace vexil::xfer {

bencode::Dict InfoDict(std::string_view name, int64_t length, int64_t piece_length,
                       std::string_view pieces_root) {
  bencode::Dict leaf{{"length", bencode::Value(static_cast<long long>(length))},
                     {"pieces root", bencode::Value(std::string(pieces_root))}};
  // In a v2 file tree the empty key marks the entry above it as a file and not a directory.
  bencode::Dict file{{"", bencode::Value(std::move(leaf))}};
  // The name is one key taken whole: a "/" does not open directory levels.
  bencode::Dict tree;
  tree.emplace(std::string(name), bencode::Value(std::move(file)));
  // Adding, dropping or renaming a key here changes the infohash of every blob, and peers on
  // either side of the change would no longer find each other.
  return bencode::Dict{
      {"file tree", bencode::Value(std::move(tree))},
      {"meta version", bencode::Value(2)},
      {"name", bencode::Value(std::string(name))},
      {"piece length", bencode::Value(static_cast<long long>(piece_length))},
  };
}

base::Result<std::string> InfohashV2(std::string_view name, int64_t length, int64_t piece_length,
                                     std::string_view pieces_root) {
  ASSIGN_OR_RETURN(std::string enc,
                   bencode::Encode(bencode::Value(InfoDict(name, length, piece_length, pieces_root))));
  return base::Sha256(enc);
}

base::Result<std::string> TorrentFile(std::string_view name, int64_t length, int64_t piece_length,
                                      std::string_view pieces_root, std::string_view piece_layer,
                                      const std::vector<std::pair<std::string, int>>& nodes) {
  bencode::Dict top{{"info", bencode::Value(InfoDict(name, length, piece_length, pieces_root))}};
  // In the v2 format a file no longer than one piece has no layer. Longer ones have a 32-byte hash
  // per piece: 40000 bytes in 16384-byte pieces need three, or 96 bytes. The layer is stored as
  // given, under the raw root.
  if (!piece_layer.empty()) {
    bencode::Dict layers;
    layers.emplace(std::string(pieces_root), bencode::Value(std::string(piece_layer)));
    top.emplace("piece layers", bencode::Value(std::move(layers)));
  }
  if (!nodes.empty()) {
    bencode::List list;
    for (const auto& [host, port] : nodes) {
      list.push_back(bencode::Value(bencode::List{bencode::Value(host), bencode::Value(port)}));
    }
    top.emplace("nodes", bencode::Value(std::move(list)));
  }
  return bencode::Encode(bencode::Value(std::move(top)));
}

sync::SeedFile SeedFile(std::string_view name, std::string_view blob_path, int64_t length,
                        int64_t piece_length, std::string_view root_hex) {
  sync::SeedFile f;
  f.Name = std::string(name);
  f.Path = std::string(blob_path);
  f.Length = length;
  f.PieceLength = piece_length;
  auto root = base::HexDecode(root_hex);
  // Decoding can succeed with the wrong size: 62 digits give 31 bytes. Info then stays empty.
  if (root.ok() && root->size() == 32) {
    auto info = bencode::Encode(bencode::Value(InfoDict(name, length, piece_length, *root)));
    if (info.ok()) f.Info = std::move(info).value();
  }
  return f;
}

std::string mustHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = base::HexDigit(text[i]);
    int lo = base::HexDigit(text[i + 1]);
    // The high digit is tested first, and this decides the result: "abzz" keeps the byte ab, while
    // "abcz" gives two zero bytes and loses ab.
    if (hi < 0) return out;                                // stops at a pair boundary
    if (lo < 0) return std::string(text.size() / 2, '\0');  // stops inside a pair
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Reached with one character left over: "ab-" gives the byte ab, "abc" a single zero byte.
  if (i < text.size()) {
    // An odd trailing digit: a lone non-hex character still stops at a pair boundary.
    if (base::HexDigit(text[i]) < 0) return out;
    return std::string(text.size() / 2, '\0');
  }
  return out;
}

}  // namespace vexil::xfer
