// Data keys of encrypted tables and collections.
//
// An encrypted table or collection carries a marker under the manifest key "encrypted": true (the
// data key is this library's master key itself) or {"mk": key id, "k": wrapped data key} (the data
// key wrapped under the master key with that id, the file name as associated data). This node's
// master keys are the library configuration's "encryptionKey" followed by "encryptionKeyHistory".
//
// Keys are secrets: they reach DuckDB only inside a "PRAGMA add_parquet_key" statement on its
// standard input, are registered with the runner so that no error text shows them, and are never
// logged or named in a message.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

// The key name under which a collection's own reads and writes register its data key.
inline constexpr std::string_view collectionKeyName = "arbcp_u2";

// The master keys this node holds: the current one first (when set), then the earlier ones in
// their stored order.
std::vector<std::string> KnownMasters(repo::Repo& r);

// Whether a manifest's "encrypted" value marks the data as encrypted: present, not null and not
// false.
bool markerSet(const std::optional<base::Json>& marker);

// Turns a marker into the data key of the table or collection file (empty: not encrypted). Fails
// when this node holds no master key, holds none with the marker's key id, the wrapped key does
// not open (its error unchanged), the marker has another shape, or the key is no key DuckDB takes
// (checkDataKey). A key handed out is registered with the runner's redaction.
base::Result<std::string> ResolveDataKeyMarker(repo::Repo& r, const std::optional<base::Json>& marker,
                                               std::string_view file);
// ResolveDataKeyMarker of the manifest object's "encrypted" value.
base::Result<std::string> ResolveDataKey(repo::Repo& r, const base::Json& manifest, std::string_view file);
// The data key of a collection from its newest manifest; empty and no error when that manifest is
// missing or not encrypted.
base::Result<std::string> collKey(repo::Repo& r, std::string_view collection);

// DuckDB's rule for a Parquet key: 16, 24 or 32 bytes as given, or standard Base64 of that many
// bytes. The refusal names the file, never the key.
base::Status checkDataKey(std::string_view key, std::string_view file);

// "PRAGMA add_parquet_key('<name>', '<key>');" with both texts quoted as SQL literals.
std::string addParquetKeyStmt(std::string_view keyName, std::string_view key);
// The read_parquet option naming the footer key: ", encryption_config={footer_key: '<name>'}".
std::string readKeyOption(std::string_view keyName);
// The COPY option of a write under the footer key: ", ENCRYPTION_CONFIG {footer_key: '<name>'}".
std::string writeKeyOption(std::string_view keyName);

// The key names of one run over several tables: each distinct key gets "vexil_k0", "vexil_k1", …
// in order of first use.
class KeyNames {
 public:
  struct Named {
    std::string name;
    bool fresh = false;  // first use: the caller registers the key under the name
  };
  Named Name(const std::string& key);
  size_t size() const { return names_.size(); }

 private:
  std::map<std::string, std::string> names_;
};

}  // namespace vexil::lake
