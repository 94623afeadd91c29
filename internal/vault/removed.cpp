// The sealed removed-device list "quillfort.removed". It only grows: concurrent removals on two
// devices leave two current versions, which the next write merges.

#include <algorithm>
#include <map>

#include "base/json.h"
#include "vault/codec.h"
#include "vault/vault.h"

namespace quillfort::vault {

namespace {

// A null document gives an empty list and a null item a default record. Any other wrong shape, or
// a field that cannot be taken, fails the whole list, so a version contributes all its records or
// none.
base::Result<std::vector<RemovedDevice>> decodeRemoved(std::string_view plain) {
  auto parsed = codec::ParsePlain(plain);
  if (!parsed.ok()) return parsed.status();
  base::Json& j = *parsed;
  std::vector<RemovedDevice> out;
  base::Status st;
  if (!j.is_null() && !j.is_array()) st = base::Error("the removed-device list is not an array");
  if (st.ok() && j.is_array()) {
    for (base::Json& item : j) {
      RemovedDevice r;
      if (!item.is_null()) {
        if (!item.is_object()) {
          st = base::Error("a removed device is not a JSON object");
          break;
        }
        st = codec::TakeString(item, "id", r.ID);
        if (st.ok()) st = codec::TakeString(item, "name", r.Name);
        if (st.ok()) st = codec::ReadInt64(item, "at", r.At);
        if (st.ok()) st = codec::TakeString(item, "by", r.By);
        if (!st.ok()) break;
      }
      out.push_back(std::move(r));
    }
  }
  // The loop breaks with st set instead of returning, so the parsed plaintext is wiped on failure
  // as well.
  codec::WipeJson(j);
  if (!st.ok()) return st;
  return out;
}

std::string encodeRemoved(const std::vector<RemovedDevice>& list) {
  base::Json j = base::Json::array();
  for (const RemovedDevice& r : list) {
    base::Json o = base::Json::object();
    o["id"] = r.ID;
    o["name"] = r.Name;
    o["at"] = r.At;
    o["by"] = r.By;
    j.push_back(std::move(o));
  }
  return base::EncodeJson(j).value_or(std::string());
}

}  // namespace

// Merges the current versions that can be read, opened and decoded; only a failed listing is an
// error. The hashes returned are exactly the versions whose records went in, and RemoveDevice
// passes them on as the ones to replace. The refused count lets UnlockWithKey tell a wrong key
// from one it cannot check.
base::Result<Vault::removedList> Vault::removed(std::string_view key) {
  auto heads = b_->Heads(kRemovedName);
  if (!heads.ok()) return heads.status();
  removedList out;
  std::vector<RemovedDevice> all;
  for (const Blob& b : *heads) {
    // Heads matches by prefix, so a longer name that starts the same way can be listed too.
    if (b.Name != kRemovedName) continue;
    auto data = b_->Read(b.Hash);
    if (!data.ok()) continue;
    auto plain = open(key, entryAAD(kRemovedName), *data);
    if (!plain.ok()) {
      ++out.refused;
      continue;
    }
    auto list = decodeRemoved(*plain);
    Wipe(*plain);
    if (!list.ok()) continue;
    // Only versions that were read are superseded by the next write: one that has not arrived
    // yet may hold a removal made elsewhere, and must stay current until it can be merged.
    out.hashes.push_back(b.Hash);
    for (RemovedDevice& r : *list) all.push_back(std::move(r));
  }

  // Each id keeps its earliest removal (the first record seen wins a tie).
  std::map<std::string, size_t, std::less<>> index;
  for (RemovedDevice& r : all) {
    auto it = index.find(r.ID);
    if (it == index.end()) {
      index.emplace(r.ID, out.list.size());
      out.list.push_back(std::move(r));
    } else if (r.At < out.list[it->second].At) {
      // Overwriting in place keeps the positions in index right. Records for one id at 1000, 900
      // and 900 leave the first 900.
      out.list[it->second] = std::move(r);
    }
  }
  // Sorted only after the merge, since moving records would break the positions in index. Ids are
  // unique by now, so time and then id give one fixed order.
  std::sort(out.list.begin(), out.list.end(), [](const RemovedDevice& a, const RemovedDevice& b) {
    if (a.At != b.At) return a.At < b.At;
    return a.ID < b.ID;
  });
  return out;
}

base::Result<std::vector<RemovedDevice>> Vault::RemovedDevices() {
  auto key = keyCopy();
  if (!key.ok()) return key.status();
  auto r = removed(*key);
  Wipe(*key);
  if (!r.ok()) return r.status();
  return std::move(r->list);
}

// An id already listed succeeds without a write and keeps its recorded name and time; several
// current versions then stay unmerged.
base::Status Vault::RemoveDevice(std::string_view id, std::string_view name) {
  auto key = keyCopy();
  if (!key.ok()) return key.status();
  auto r = removed(*key);
  if (!r.ok()) {
    Wipe(*key);
    return r.status();
  }
  for (const RemovedDevice& d : r->list) {
    if (d.ID == id) {
      Wipe(*key);
      return {};
    }
  }
  r->list.push_back(RemovedDevice{std::string(id), std::string(name),
                                  opts_.Clock().UnixMillis(), device_});
  std::string plain = encodeRemoved(r->list);
  auto sealed = seal(*key, entryAAD(kRemovedName), plain);
  Wipe(plain);
  Wipe(*key);
  if (!sealed.ok()) return sealed.status();
  // With X and Y read from two current versions, adding Z replaces both by one version that holds
  // all three.
  return b_->Put(kRemovedName, *sealed, r->hashes);
}

}  // namespace quillfort::vault
