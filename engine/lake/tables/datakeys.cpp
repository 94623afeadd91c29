/*
 * Turns the "encrypted" marker of a manifest into the data key that DuckDB needs, and builds the
 * SQL text that hands the key over. collKey and ResolveDataKey find the marker and pass it to
 * ResolveDataKeyMarker, which picks a master key, unwraps, checks the length and registers the
 * result for redaction. The statement and option builders then refer to the key by a name, and
 * KeyNames gives out such names when several tables are read in one run.
 */
#include "lake/tables/datakeys.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "keys/keys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"

namespace vexil::lake {

namespace {

bool aesKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

// Lists key ids, not the keys, because the result goes into an error message.
std::string joinIDs(const std::vector<std::string>& masters) {
  std::string out;
  for (const auto& m : masters) {
    if (!out.empty()) out += ", ";
    out += keys::KeyID(m);
  }
  return out;
}

}  // namespace

std::vector<std::string> KnownMasters(repo::Repo& r) {
  std::vector<std::string> out;
  std::string cur = r.EncryptionKey();
  if (!cur.empty()) out.push_back(std::move(cur));
  for (auto& k : r.EncryptionKeyHistory()) out.push_back(std::move(k));
  return out;
}

bool markerSet(const std::optional<base::Json>& marker) {
  return marker && !marker->is_null() && !(marker->is_boolean() && !marker->get<bool>());
}

// The length as given is tested first, so a 24-character Base64 text already passes as 24 raw
// bytes. Decoding matters for other lengths, such as the 44 characters that encode 32 bytes.
base::Status checkDataKey(std::string_view key, std::string_view file) {
  if (aesKeyLength(key.size())) return base::OkStatus();
  auto raw = base::Base64Decode(key);
  bool ok = raw.ok() && aesKeyLength(raw->size());
  // The decoded copy is key material too and is wiped before either return.
  if (raw.ok()) base::Wipe(*raw);
  if (ok) return base::OkStatus();
  return base::Errorf("{} has an unusable data key: a Parquet key is 16, 24 or 32 bytes, or Base64 of that",
                      base::Quote(file));
}

base::Result<std::string> ResolveDataKeyMarker(repo::Repo& r, const std::optional<base::Json>& marker,
                                               std::string_view file) {
  if (!markerSet(marker)) return std::string();
  const base::Json& m = *marker;
  std::vector<std::string> masters = KnownMasters(r);
  if (masters.empty())
    return base::Errorf(
        "{} is encrypted and this node holds no library key — copy the \"encryptionKey\" field from a "
        "key-holding peer's .vexil/config.json",
        base::Quote(file));
  std::string key;
  if (m.is_boolean()) {
    key = masters.front();
  } else if (m.is_object()) {
    // A field that is missing or not a string reads as empty. An "mk" of 7 therefore matches no
    // key id and ends in the refusal that lists the ids held.
    auto text = [&](const char* k) {
      auto it = m.find(k);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string mk = text("mk");
    bool found = false;
    for (const auto& master : masters) {
      if (keys::KeyID(master) != mk) continue;
      // The file name must equal the one used when wrapping, or the unwrap fails. That error
      // returns at once; no further master is tried after the id has matched.
      ASSIGN_OR_RETURN(key, keys::UnwrapKey(master, text("k"), file));
      found = true;
      break;
    }
    if (!found)
      return base::Errorf("{} is wrapped by master key {}; this node holds {} — copy the current key from the rotating node",
                          base::Quote(file), mk, joinIDs(masters));
  } else {
    return base::Errorf("{} has an unrecognized encrypted marker shape", base::Quote(file));
  }
  // Runs for a master key used directly as well as for an unwrapped one. A refused key is wiped
  // and not registered.
  if (auto st = checkDataKey(key, file); !st.ok()) {
    base::Wipe(key);
    return st;
  }
  registerDuckSecret(key);
  return key;
}

base::Result<std::string> ResolveDataKey(repo::Repo& r, const base::Json& manifest, std::string_view file) {
  std::optional<base::Json> marker;
  if (manifest.is_object()) {
    auto it = manifest.find("encrypted");
    if (it != manifest.end()) marker = *it;
  }
  return ResolveDataKeyMarker(r, marker, file);
}

base::Result<std::string> collKey(repo::Repo& r, std::string_view collection) {
  auto raw = latestManifestRaw(r, collection);
  if (!raw) return std::string();
  auto it = raw->find("encrypted");
  if (it == raw->end() || !markerSet(*it)) return std::string();
  // CollectionName brings forms such as "sec" and "main.sec.collection" to the one file name the
  // key was wrapped for.
  return ResolveDataKey(r, *raw, CollectionName(collection));
}

std::string addParquetKeyStmt(std::string_view keyName, std::string_view key) {
  return "PRAGMA add_parquet_key(" + sqlQuote(keyName) + ", " + sqlQuote(key) + ");";
}

std::string readKeyOption(std::string_view keyName) {
  return ", encryption_config={footer_key: " + sqlQuote(keyName) + "}";
}

std::string writeKeyOption(std::string_view keyName) {
  return ", ENCRYPTION_CONFIG {footer_key: " + sqlQuote(keyName) + "}";
}

KeyNames::Named KeyNames::Name(const std::string& key) {
  auto it = names_.find(key);
  if (it != names_.end()) return {it->second, false};
  // The number is the map's size before the insert: the first key gets vexil_k0, the second
  // vexil_k1. Entries are not removed, so a name is not given out twice.
  std::string n = fmt::format("vexil_k{}", names_.size());
  names_.emplace(key, n);
  return {n, true};
}

}  // namespace vexil::lake
