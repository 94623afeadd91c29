// Staging the objects of an s3 store root for DuckDB, which reads only local files here.
//
// Objects are downloaded into a private cache ($XDG_CACHE_HOME or ~/.cache, then
// "brelmont/stores", 0700, refused when another user owns it or others may write it). An entry is
// named by the SHA-256 of the object's URI, size and ETag, so a rewritten object is a new entry;
// it lands by rename once its byte count is the listed size and, for a plain-MD5 ETag, its MD5
// matches. Entries in use are leased; beyond VEXIL_STORE_CACHE_BYTES (8 GiB) the least recently
// used others are removed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "lake/stores.h"
#include "s3lite/client.h"

namespace vexil::lake {

inline constexpr int64_t defaultStoreCacheBytes = int64_t{8} << 30;
inline constexpr int64_t stageFreeReserve = int64_t{512} << 20;
inline constexpr int64_t maxManifestObject = int64_t{64} << 20;
inline constexpr int64_t maxSinglePut = int64_t{5} << 30;

// One listed object.
struct ListedObject {
  std::string URI;  // "s3://bucket/key"
  int64_t Size = 0;
  std::string ETag;
};

// The client of an s3 root and its key prefix (no leading or trailing "/"). VEXIL_S3_ENDPOINT and
// VEXIL_S3_REGION and the credentials come through the lake's environment lookup.
struct StoreConn {
  std::shared_ptr<s3lite::Client> Client;
  std::string Bucket;
  std::string Prefix;
  // The key of a URI of this bucket.
  base::Result<std::string> KeyOf(const std::string& uri) const;
  std::string URIOf(const std::string& key) const { return "s3://" + Bucket + "/" + key; }
};
base::Result<StoreConn> openStore(const std::string& uri);
// Adjusts the options of every store client (tests: no waits between attempts).
void SetStoreClientOptions(std::function<void(s3lite::Options&)> f);

// Every object under the root's prefix, in key order. parquetOnly keeps the keys DuckDB's
// "/**/*.parquet" glob would match and none under "/_vexil/".
base::Result<std::vector<ListedObject>> listObjects(const std::string& root, bool parquetOnly,
                                                    const base::Context& ctx = base::Context::Background());
// The listing entry of one object; none when it does not exist.
base::Result<std::optional<ListedObject>> listedObject(const std::string& uri,
                                                       const base::Context& ctx = base::Context::Background());
// A small object's bytes (at most maxManifestObject).
base::Result<std::string> getObject(const std::string& uri, const base::Context& ctx = base::Context::Background());
base::Status putObject(const std::string& uri, std::string_view data,
                       const base::Context& ctx = base::Context::Background());
// Uploads every regular file under dir to root + "/" + its relative path; a file over
// maxSinglePut is refused before anything goes up. The requests land in cost when given.
base::Status uploadDir(const std::string& dir, const std::string& root, CostReport* cost,
                       const base::Context& ctx = base::Context::Background());

// Staged objects, leased until this is destroyed.
class StagedSet {
 public:
  StagedSet() = default;
  StagedSet(const StagedSet&) = delete;
  StagedSet& operator=(const StagedSet&) = delete;
  ~StagedSet();
  // The cache path of a URI ("" when not staged) and the URI of a cache path (the path itself when
  // it is none).
  std::string Local(const std::string& uri) const;
  std::string URI(const std::string& local) const;
  std::vector<std::string> Locals(const std::vector<std::string>& uris) const;

 private:
  friend base::Result<std::unique_ptr<StagedSet>> StageObjects(const std::vector<ListedObject>&, CostReport*,
                                                               const base::Context&);
  std::map<std::string, std::string> local_, uri_;
  std::vector<std::string> leased_;
};

// Downloads what the cache lacks of the objects (all of one bucket). A GET whose ETag differs from
// the listing's is dropped and the object listed again once; "object %s changed while staging; try
// again" when it still differs. GETs and bytes land in cost when given.
base::Result<std::unique_ptr<StagedSet>> StageObjects(const std::vector<ListedObject>& objs, CostReport* cost,
                                                      const base::Context& ctx = base::Context::Background());
// Lists the root and stages the given member URIs; "object %s is gone from the store" for one the
// listing lacks.
base::Result<std::unique_ptr<StagedSet>> StageMembers(const std::string& root, const std::vector<std::string>& uris,
                                                      CostReport* cost,
                                                      const base::Context& ctx = base::Context::Background());

// The cache directory, made and checked.
base::Result<std::string> storeCacheDir();
// Free bytes where the cache lives (tests replace it).
void SetStageFreeBytesFn(std::function<int64_t(const std::string& dir)> f);

// A private (0700) directory for one run, removed with its content when this ends. Under the
// cache directory, so staged entries can be hard-linked into it.
class StoreRunDir {
 public:
  static base::Result<std::unique_ptr<StoreRunDir>> Make(bool underCache);
  ~StoreRunDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vexil::lake
