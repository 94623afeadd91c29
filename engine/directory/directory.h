// The client of the library directory: an outside web service where a node publishes its library
// (name, description, an address a guest can reach) under its node id, signed with the node's
// key, and where anyone reads the list of published libraries.
//
// The service is trusted with nothing: every listed entry is checked here against its own key and
// signature, and only an entry whose node id is the hash of that key and whose signature covers
// its canonical bytes counts as verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/status.h"

namespace vexil::directory {

// One published library.
struct Entry {
  std::string NodeID;       // "node_id": 64 lower-case hex digits
  std::string Library;      // "library"
  std::string Description;  // "description"
  std::string Address;      // "address": host:port a guest can reach
  int64_t Nodes = 0;        // "nodes": the publisher's known peers plus one
  int64_t PublishedAt = 0;  // "published_at": Unix milliseconds
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One directory entry as the console shows it.
struct Listed {
  Entry entry;
  bool Verified = false;
  std::string Problem;  // why verification failed; empty when verified
};

// The largest list answer read, and how much of an error answer is quoted.
inline constexpr int64_t kMaxListBytes = 4 << 20;
inline constexpr size_t kErrorBodyBytes = 200;
// The label a withdrawal's nonce begins with (followed by Unix milliseconds).
inline constexpr std::string_view kUnpublishLabel = "unpublish:";

// The signed bytes of an entry: a compact JSON object with its six keys in byte order.
std::string Canonical(const Entry& e);
// The node id of a public key: SHA-256 of its bytes in lower-case hex.
std::string NodeIDOf(std::string_view pub);
// Checks one listed entry against its hex key and signature; OK means verified.
base::Status Verify(const Entry& e, std::string_view pubHex, std::string_view sigHex);

// The JSON form of an entry (keys in declared order) and its lenient reading: fields of another
// type count as absent.
base::Json EntryJson(const Entry& e);
Entry EntryFromJson(const base::Json& v);

// Publishes an entry of this node (seed and public key are raw bytes). An entry without a node id
// takes the key's.
base::Status Publish(std::string_view url, Entry e, std::string_view privSeed, std::string_view pub,
                     const base::Context& ctx = base::Context::Background());
// Withdraws this node's entry with a signed, timed nonce.
base::Status Unpublish(std::string_view url, std::string_view privSeed, std::string_view pub,
                       const base::Context& ctx = base::Context::Background());
// Reads and checks the whole directory.
base::Result<std::vector<Listed>> List(std::string_view url, const base::Context& ctx = base::Context::Background());

}  // namespace vexil::directory
