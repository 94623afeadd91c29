// What catalog queries answer: the rows of files, versions, relations and holders, the listing
// index, and the naming and value helpers shared with the lake.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::repo {

// One row of the catalog's files table.
struct FileRec {
  std::string Hash;
  std::string Name;
  std::string Mime;
  int64_t Length = 0;
  int64_t PieceLength = 0;
  int64_t Ts = 0;
  bool Deleted = false;
  friend bool operator==(const FileRec&, const FileRec&) = default;
};

struct VersionRec : FileRec {
  bool Head = false;
};

struct Relation {
  std::string FromHash;
  std::string ToHash;
  std::string Type;
  friend bool operator==(const Relation&, const Relation&) = default;
};

struct RelEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Dir;  // "out" or "in"
  int Depth = 0;
  friend bool operator==(const RelEdge&, const RelEdge&) = default;
};

struct Holder {
  std::string NodeID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  int64_t Ts = 0;
  int64_t LastSeen = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// Everything a whole file listing needs, loaded in five queries.
class ListingIndex {
 public:
  std::vector<std::string> Tags(const std::string& hash) const;
  std::map<std::string, std::string> Meta(const std::string& hash) const;
  std::vector<Holder> Holders(const std::string& hash) const;
  bool IsHead(const std::string& hash) const;
  int64_t PartialPieces(const std::string& hash) const;

 private:
  friend class Repo;
  std::unordered_map<std::string, std::vector<std::string>> tags_;
  std::unordered_map<std::string, std::map<std::string, std::string>> meta_;
  std::unordered_map<std::string, std::vector<Holder>> holders_;
  std::unordered_set<std::string> superseded_;
  std::unordered_map<std::string, int64_t> partial_;
};

// The name suffixes of lake tables and collections, in the order they are tested.
inline constexpr std::string_view TypeSuffixes[] = {".table", ".collection"};

// ---- Naming helpers shared with the lake ----------------------------------------------------
std::string guessMime(std::string_view name);
std::pair<std::string, std::string> SplitName(std::string_view qualified);
std::string DatabaseOf(std::string_view qualified);
std::string NormalizeName(std::string_view qualified);
bool EngineFileName(std::string_view name);
// True for exactly 64 lower-case hex digits: the only text that becomes a blob path.
bool ValidBlobName(std::string_view hash);
// The digest that names a blob inventory: lower-case hex SHA-256 over the hashes in ascending byte
// order, each followed by one zero byte.
std::string BlobListDigest(const std::vector<std::string>& hashes);

// ---- Value helpers of the catalog -----------------------------------------------------------
// Metadata text to a JSON value when it reads as JSON (null is "no value"), else the text itself.
base::Json tryParseJSON(std::string_view text);
// Canonical text of a value in comparisons.
std::string jsToString(const base::Json& v);
// One metadata comparison: value <op> wanted.
base::Result<bool> metaCompare(const base::Json& value, const std::string& op,
                               const base::Json& wanted);
// The full-text flattening of one metadata entry.
std::string flattenMetaForFts(const std::string& key, const std::string& stored);

}  // namespace vexil::repo
