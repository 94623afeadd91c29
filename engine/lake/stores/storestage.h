// Staging the objects of an object-store root (s3://, gs://, Azure) for DuckDB, which reads only
// local files here.
//
// Objects are downloaded into a private cache ($XDG_CACHE_HOME or ~/.cache, then
// "brelmont/stores", 0700, refused when another user owns it or others may write it). An entry is
// named by the SHA-256 of the object's URI, size and ETag, so a rewritten object is a new entry;
// it lands by rename once its byte count is the listed size and its MD5 matches the one the
// store states (a plain-MD5 ETag, or Azure's Content-MD5). Entries in use are leased; beyond VEXIL_STORE_CACHE_BYTES (8 GiB) the least recently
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
#include "lake/stores/stores.h"
#include "azblob/azblob.h"
#include "s3lite/client.h"

namespace vexil::lake {

inline constexpr int64_t defaultStoreCacheBytes = int64_t{8} << 30;
inline constexpr int64_t stageFreeReserve = int64_t{512} << 20;
inline constexpr int64_t maxManifestObject = int64_t{64} << 20;
inline constexpr int64_t maxSinglePut = int64_t{5} << 30;

// One listed object.
struct ListedObject {
  std::string URI;  // "s3://bucket/key", "gs://bucket/key", "az://container/key", ...
  int64_t Size = 0;
  std::string ETag;
  std::string MD5;  // lower-case hex of the object's MD5 when the store states it, else ""
};

// One object as a store's listing gives it (the key is relative to the bucket or container).
struct StoreObject {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
  std::string MD5;
};

// One bucket or container of an object store, as the store code reaches it: S3 and Google Cloud
// Storage (its S3-compatible interface with HMAC keys) through s3lite, Azure Blob Storage through
// azblob.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // Every object whose key begins with prefix, in key order.
  virtual base::Status List(const base::Context& ctx, const std::string& prefix,
                            const std::function<base::Status(const StoreObject&)>& fn) = 0;
  virtual base::Result<s3lite::GetInfo> GetETag(const base::Context& ctx, const std::string& key,
                                                const s3lite::Sink& sink) = 0;
  virtual base::Status Put(const base::Context& ctx, const std::string& key, std::string_view data,
                           const std::string& contentType) = 0;
  virtual base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                               const std::string& contentType) = 0;
  // The largest object one upload may carry.
  virtual int64_t MaxPut() const = 0;
};

// The client of an object-store root, its address up to the bucket or container, and the key
// prefix (no leading or trailing "/"). Endpoints, regions and credentials come through the lake's
// environment lookup:
//   s3://      VEXIL_S3_ENDPOINT, VEXIL_S3_REGION, the AWS variables, ~/.aws/credentials
//   gs://      VEXIL_GCS_ENDPOINT (default https://storage.googleapis.com); HMAC keys from
//              GS_ACCESS_KEY_ID and GS_SECRET_ACCESS_KEY, else gs_access_key_id and
//              gs_secret_access_key in the [Credentials] section of $BOTO_CONFIG or ~/.boto
//   Azure      the account named by the root, else VEXIL_AZURE_ACCOUNT, else the one of
//              AZURE_STORAGE_CONNECTION_STRING, else AZURE_STORAGE_ACCOUNT; its key (and blob
//              endpoint) from the connection string when it names that account, else
//              AZURE_STORAGE_KEY
struct StoreConn {
  std::shared_ptr<ObjectStore> Client;
  std::string Base;  // "s3://bucket", "gs://bucket", "az://container", "abfss://c@acct.dfs.core.windows.net"
  std::string Prefix;
  // The key of a URI under Base.
  base::Result<std::string> KeyOf(const std::string& uri) const;
  std::string URIOf(const std::string& key) const { return Base + "/" + key; }
};
base::Result<StoreConn> openStore(const std::string& uri);
// Adjusts the options of every store client (tests: no waits between attempts).
void SetStoreClientOptions(std::function<void(s3lite::Options&)> f);
void SetAzureClientOptions(std::function<void(azblob::Options&)> f);

// Every object under the root's prefix, in key order. parquetOnly keeps the keys DuckDB's
// "/**/*.parquet" glob would match and none under "/_vexil/".
base::Result<std::vector<ListedObject>> listObjects(const std::string& root, bool parquetOnly,
                                                    const base::Context& ctx = base::Context::Background());
// The listing entry of one object; none when it does not exist.
base::Result<std::optional<ListedObject>> listedObject(const std::string& uri,
                                                       const base::Context& ctx = base::Context::Background());
// A root a user adds: checkStoreRoot's rules and, for an object-store root, one listing under it,
// so that a bucket or container that does not exist, or refuses these credentials, is said at once.
base::Status probeStoreRoot(const std::string& root, const base::Context& ctx = base::Context::Background());
// True when a read failed because the object is not there (an HTTP 404 for the object itself, not
// for its bucket or container).
bool objectMissing(const base::Status& st);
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
