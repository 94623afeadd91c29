/*
 * Connects to S3-style and Azure object stores and keeps a local cache of their objects. openStore
 * turns a root or object address into a StoreConn whose client hides which service answers;
 * listing, probing, reading and uploading go through it. Staging leases the cache entry of each
 * object, downloads those not yet held, and then evicts old entries beyond the cap. Entry names
 * are hashes of address, size and ETag, so a changed object gets a new entry. A StagedSet has to
 * outlive the use of its paths, since its destructor gives the leases back.
 */
#include "lake/stores/storestage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/human.h"
#include "lake/sql/settings.h"
#include "s3lite/s3lite.h"

namespace vexil::lake {

namespace {

// Guards the three hooks below. They are called with the lock held, so a hook must not call one of
// the setters.
std::mutex optsMu;
std::function<void(s3lite::Options&)> optsFn;
std::function<void(azblob::Options&)> azOptsFn;
std::function<int64_t(const std::string&)> freeFn;

// Leases of cache entries (by file name) and their last use.
std::mutex leaseMu;
// Counts leases per name, as several StagedSets can hold the same entry. A name is erased when its
// count reaches zero, so evict only has to test for presence.
std::map<std::string, int> leases;

// f_bavail counts the blocks open to unprivileged users. A failed call reports 0, which makes
// StageObjects refuse to download instead of filling an unknown disk.
int64_t freeBytes(const std::string& dir) {
  {
    std::lock_guard l(optsMu);
    if (freeFn) return freeFn(dir);
  }
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) return 0;
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

// Tells a plain MD5 ETag from that of a multipart upload, which carries a "-" and a part count and
// so fails this test.
bool isHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Hashes the file in pieces of 64 KiB, so its size does not matter for memory. The result is hex
// text, ready to compare with the MD5 of a listing.
base::Result<std::string> md5File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, md, &len);
  EVP_MD_CTX_free(c);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// An unset, unreadable, zero or negative setting falls back to the default, so the cache cannot be
// switched off by setting 0.
int64_t cacheCap() {
  auto v = settings::intTrimmed("VEXIL_STORE_CACHE_BYTES");
  return v && *v > 0 ? *v : defaultStoreCacheBytes;
}

// Removes the least recently used unleased entries until the cache holds at most its cap.
void evict(const std::string& dir) {
  struct Entry {
    std::string name;
    int64_t size;
    int64_t used;
  };
  std::vector<Entry> es;
  int64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Entry names are 64 hash digits plus the 8 characters of ".parquet". Run directories and the
    // dotted temporary files of fetchEntry have other lengths and are passed over.
    if (n.size() != 64 + 8 || n.substr(64) != ".parquet") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The modification time, in nanoseconds, stands for the last use: StageObjects renews it
    // whenever it finds an entry already in place.
    es.push_back({n, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    total += st.st_size;
  }
  int64_t cap = cacheCap();
  if (total > cap) {
    std::sort(es.begin(), es.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    // Held through the removals, so no entry can be leased between the check and its unlink.
    std::lock_guard l(leaseMu);
    for (const auto& e : es) {
      if (total <= cap) break;
      // Leased entries stay even when that leaves the cache above its cap; a later eviction can
      // take them.
      if (leases.count(e.name)) continue;
      // Only a removal that worked lowers the total, so the loop moves on to further entries after
      // a failure.
      if (::unlinkat(::dirfd(d), e.name.c_str(), 0) == 0) total -= e.size;
    }
  }
  ::closedir(d);
}

std::string randomSuffix() {
  return base::HexEncode(base::RandomBytes(8));
}

}  // namespace

// The hook runs on each later openStore of an S3 or Google root, after the options are filled in,
// so it can override them. An empty function removes it.
void SetStoreClientOptions(std::function<void(s3lite::Options&)> f) {
  std::lock_guard l(optsMu);
  optsFn = std::move(f);
}

void SetAzureClientOptions(std::function<void(azblob::Options&)> f) {
  std::lock_guard l(optsMu);
  azOptsFn = std::move(f);
}

// Replaces the statvfs figure in freeBytes; an empty function brings it back.
void SetStageFreeBytesFn(std::function<int64_t(const std::string& dir)> f) {
  std::lock_guard l(optsMu);
  freeFn = std::move(f);
}

base::Result<std::string> StoreConn::KeyOf(const std::string& uri) const {
  if (uri.size() <= Base.size() + 1 || uri.compare(0, Base.size(), Base) != 0 || uri[Base.size()] != '/')
    return base::Errorf("{} is not in {}", uri, Base);
  return uri.substr(Base.size() + 1);
}

namespace {

class S3Store : public ObjectStore {
 public:
  explicit S3Store(std::unique_ptr<s3lite::Client> c) : c_(std::move(c)) {}
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const StoreObject&)>& fn) override {
    return c_->List(ctx, prefix, [&](const s3lite::ObjectInfo& o) {
      // A plain-MD5 ETag (a single-part upload) is the object's MD5.
      return fn(StoreObject{o.Key, o.Size, o.ETag, isHex32(o.ETag) ? lower(o.ETag) : ""});
    });
  }
  base::Result<s3lite::GetInfo> GetETag(const base::Context& ctx, const std::string& key,
                                        const s3lite::Sink& sink) override {
    return c_->GetETag(ctx, key, sink);
  }
  base::Status Put(const base::Context& ctx, const std::string& key, std::string_view data,
                   const std::string& contentType) override {
    return c_->Put(ctx, key, data, contentType);
  }
  base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                       const std::string& contentType) override {
    return c_->PutFile(ctx, key, path, "", contentType);
  }
  // The largest single upload; uploadDir checks every file against it before sending the first.
  int64_t MaxPut() const override { return maxSinglePut; }

 private:
  std::unique_ptr<s3lite::Client> c_;
};

class AzureStore : public ObjectStore {
 public:
  explicit AzureStore(std::unique_ptr<azblob::Client> c) : c_(std::move(c)) {}
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const StoreObject&)>& fn) override {
    // The MD5 is the one the listing states, not one derived from the ETag as in S3Store.
    return c_->List(ctx, prefix, [&](const azblob::BlobInfo& b) { return fn(StoreObject{b.Name, b.Size, b.ETag, b.MD5}); });
  }
  base::Result<s3lite::GetInfo> GetETag(const base::Context& ctx, const std::string& key,
                                        const s3lite::Sink& sink) override {
    // Repacks the Azure answer as s3lite::GetInfo, so callers such as fetchEntry handle one result
    // type.
    ASSIGN_OR_RETURN(auto got, c_->Get(ctx, key, sink));
    return s3lite::GetInfo{got.Length, got.ETag};
  }
  base::Status Put(const base::Context& ctx, const std::string& key, std::string_view data,
                   const std::string& contentType) override {
    return c_->Put(ctx, key, data, contentType);
  }
  base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                       const std::string& contentType) override {
    return c_->PutFile(ctx, key, path, contentType);
  }
  int64_t MaxPut() const override { return azblob::kMaxPutBlob; }

 private:
  std::unique_ptr<azblob::Client> c_;
};

// Strips outer slashes only: "/p/q/" becomes "p/q", while a double slash inside stays, as it is
// part of the key.
std::string trimKey(std::string k) {
  while (!k.empty() && k.front() == '/') k.erase(0, 1);
  while (!k.empty() && k.back() == '/') k.pop_back();
  return k;
}

// (bucket, key prefix) of "<scheme>bucket[/prefix]".
base::Result<std::pair<std::string, std::string>> bucketOf(const std::string& uri, std::string_view scheme) {
  std::string rest = uri.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  if (bucket.empty()) return base::Errorf("no bucket in {}", base::Quote(uri));
  // The name goes into every request's address as it is: bucket names are letters, digits, ".",
  // "-" and "_" only.
  for (char ch : bucket)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
      return base::Errorf("{} is not a bucket name (in {})", base::Quote(bucket), base::Quote(uri));
  return std::make_pair(bucket, slash == std::string::npos ? "" : trimKey(rest.substr(slash + 1)));
}

// The [Credentials] keys of a boto configuration file (what gsutil reads for HMAC keys).
std::optional<s3lite::Credentials> botoFile(const std::string& path) {
  // Gives nothing unless both keys are found, so the caller never gets half a pair. When a key is
  // repeated, the last line wins.
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  std::string section;
  s3lite::Credentials c;
  size_t i = 0;
  while (i < text->size()) {
    size_t e = text->find('\n', i);
    if (e == std::string::npos) e = text->size();
    std::string line = settings::trimmed(std::string_view(*text).substr(i, e - i));
    i = e + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = settings::trimmed(std::string_view(line).substr(1, line.size() - 2));
      continue;
    }
    // Only the first "=" or ":" splits the line, so a secret that contains "=" stays whole: "k =
    // ab=c" yields "ab=c".
    size_t eq = line.find_first_of("=:");
    // The same key name in another section is ignored.
    if (section != "Credentials" || eq == std::string::npos) continue;
    std::string k = settings::trimmed(std::string_view(line).substr(0, eq));
    std::string v = settings::trimmed(std::string_view(line).substr(eq + 1));
    if (k == "gs_access_key_id") c.AccessKey = v;
    if (k == "gs_secret_access_key") c.SecretKey = v;
  }
  if (c.AccessKey.empty() || c.SecretKey.empty()) return std::nullopt;
  return c;
}

// Google Cloud Storage HMAC keys, as gsutil finds them.
base::Result<s3lite::Credentials> gcsCreds() {
  // The environment pair counts only when both halves are set; otherwise the file decides alone. A
  // set BOTO_CONFIG is read in place of ~/.boto, not in addition to it.
  std::string id = settings::trimmed(settings::raw("GS_ACCESS_KEY_ID"));
  std::string secret = settings::trimmed(settings::raw("GS_SECRET_ACCESS_KEY"));
  if (!id.empty() && !secret.empty()) return s3lite::Credentials{id, secret, "", {}};
  std::string file = settings::trimmed(settings::raw("BOTO_CONFIG"));
  if (file.empty()) {
    std::string home = settings::trimmed(settings::raw("HOME"));
    if (!home.empty()) file = home + "/.boto";
  }
  if (!file.empty())
    if (auto c = botoFile(file)) return *c;
  return base::Error(
      "no Google Cloud Storage HMAC keys: set GS_ACCESS_KEY_ID and GS_SECRET_ACCESS_KEY, or gs_access_key_id and "
      "gs_secret_access_key in the [Credentials] section of $BOTO_CONFIG or ~/.boto");
}

// Works out container, account, key and endpoint, in that order, since each later one depends on
// the account. Any that cannot be settled is an error before a client exists.
base::Result<StoreConn> openAzure(const std::string& uri) {
  std::string rest = uri;
  for (const auto& s : azureSchemes)
    if (rest.rfind(s, 0) == 0) {
      rest = rest.substr(s.size());
      break;
    }
  std::string trimmed = uri;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  AzureURI u = parseAzureURI(uri);
  if (u.Container.empty()) return base::Errorf("cannot find the container in {}", base::Quote(uri));
  // The host the root names, if any ("container@host/..." or "host/container/...").
  std::string host;
  if (size_t at = rest.find('@'); at != std::string::npos) {
    host = rest.substr(at + 1, rest.find('/', at) == std::string::npos ? std::string::npos : rest.find('/', at) - at - 1);
  } else if (!u.Account.empty()) {
    host = rest.substr(0, rest.find('/'));
  }
  StoreConn c;
  c.Prefix = trimKey(u.Prefix);
  c.Base = u.Prefix.empty() ? trimmed : trimmed.substr(0, trimmed.size() - u.Prefix.size() - 1);
  azblob::Options o;
  auto conn = azblob::ParseConnectionString(settings::raw("AZURE_STORAGE_CONNECTION_STRING"));
  // A missing field reads as empty, so it can be treated like an unset variable.
  auto field = [&](const char* k) {
    auto it = conn.find(k);
    return it == conn.end() ? std::string() : it->second;
  };
  // The account named in the root wins, then VEXIL_AZURE_ACCOUNT, then the connection string, then
  // AZURE_STORAGE_ACCOUNT.
  std::string account = u.Account;
  if (account.empty()) account = settings::trimmed(settings::raw("VEXIL_AZURE_ACCOUNT"));
  if (account.empty()) account = field("AccountName");
  if (account.empty()) account = settings::trimmed(settings::raw("AZURE_STORAGE_ACCOUNT"));
  if (account.empty())
    return base::Errorf("no Azure storage account for {}: name it in the root (container@account.blob.core.windows.net) "
                        "or set VEXIL_AZURE_ACCOUNT, AZURE_STORAGE_CONNECTION_STRING or AZURE_STORAGE_ACCOUNT",
                        uri);
  // Account names are 3 to 24 lower-case letters and digits; the name becomes part of a host name.
  bool plain = account.size() >= 3 && account.size() <= 24;
  for (char ch : account) plain = plain && (std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)));
  if (!plain) return base::Errorf("{} is not an Azure storage account name (in {})", base::Quote(account), base::Quote(uri));
  o.Account = account;
  // The connection string's key and endpoints apply only if it names the chosen account. If the
  // root names another, they are left aside and AZURE_STORAGE_KEY is needed.
  bool named = !field("AccountName").empty() && field("AccountName") == account;
  if (named) {
    o.Key = field("AccountKey");
    o.Endpoint = field("BlobEndpoint");
    if (o.Endpoint.empty() && !field("EndpointSuffix").empty()) {
      std::string proto = field("DefaultEndpointsProtocol");
      o.Endpoint = (proto.empty() ? "https" : proto) + "://" + account + ".blob." + field("EndpointSuffix");
    }
  } else {
    o.Key = settings::trimmed(settings::raw("AZURE_STORAGE_KEY"));
  }
  if (o.Key.empty())
    return base::Errorf("no key for the Azure storage account {}: set AZURE_STORAGE_CONNECTION_STRING (with its "
                        "AccountName and AccountKey) or AZURE_STORAGE_KEY",
                        account);
  if (o.Endpoint.empty()) {
    // The account's own blob service (a data-lake host names the same account, whose blob service
    // answers the Blob calls). A root naming some other host gets no signed request: other
    // endpoints are the connection string's to name.
    if (!host.empty() && host != account + ".blob.core.windows.net" && host != account + ".dfs.core.windows.net")
      return base::Errorf("{} names the host {}, not the account's blob or data-lake endpoint "
                          "({}.blob.core.windows.net, {}.dfs.core.windows.net); give other endpoints through "
                          "AZURE_STORAGE_CONNECTION_STRING",
                          uri, base::Quote(host), account, account);
    o.Endpoint = "https://" + account + ".blob.core.windows.net";
  }
  {
    std::lock_guard l(optsMu);
    // Last before the client is made, so the hook can override the key and the endpoint found
    // above.
    if (azOptsFn) azOptsFn(o);
  }
  ASSIGN_OR_RETURN(auto client, azblob::Client::New(u.Container, o));
  c.Client = std::make_shared<AzureStore>(std::move(client));
  return c;
}

}  // namespace

// The address may be a root or a single object. For an object, Prefix ends up as its whole key,
// which getObject and putObject use.
base::Result<StoreConn> openStore(const std::string& uri) {
  RETURN_IF_ERROR(readableRoot(uri));
  if (isAzureRoot(uri)) return openAzure(uri);
  bool gcs = uri.rfind("gs://", 0) == 0;
  std::string_view scheme = gcs ? "gs://" : "s3://";
  ASSIGN_OR_RETURN(auto bp, bucketOf(uri, scheme));
  s3lite::Options o;
  if (gcs) {
    // Google Cloud Storage is reached through its S3-compatible interface, which is why HMAC keys
    // are needed here.
    o.Endpoint = settings::trimmed(settings::raw("VEXIL_GCS_ENDPOINT"));
    if (o.Endpoint.empty()) o.Endpoint = "https://storage.googleapis.com";
    o.Region = "auto";
    ASSIGN_OR_RETURN(s3lite::Credentials creds, gcsCreds());
    // The keys are captured by copy because the function outlives this call, inside the client.
    o.Creds = [creds](const base::Context&) -> base::Result<s3lite::Credentials> { return creds; };
  } else {
    o.Endpoint = settings::trimmed(settings::raw("VEXIL_S3_ENDPOINT"));
    o.Region = settings::trimmed(settings::raw("VEXIL_S3_REGION"));
  }
  o.Env = [](const std::string& k) { return envLookup(k); };
  {
    std::lock_guard l(optsMu);
    if (optsFn) optsFn(o);
  }
  ASSIGN_OR_RETURN(auto client, s3lite::Client::New(bp.first, o));
  StoreConn c;
  // Kept without a trailing slash, as KeyOf expects one to follow it.
  c.Base = std::string(scheme) + bp.first;
  c.Prefix = bp.second;
  c.Client = std::make_shared<S3Store>(std::move(client));
  return c;
}

base::Result<std::vector<ListedObject>> listObjects(const std::string& root, bool parquetOnly,
                                                    const base::Context& ctx) {
  ASSIGN_OR_RETURN(StoreConn c, openStore(root));
  std::string prefix = c.Prefix.empty() ? "" : c.Prefix + "/";
  std::vector<ListedObject> out;
  auto st = c.Client->List(ctx, prefix, [&](const StoreObject& o) {
    // A key outside the prefix is dropped here; the substr below relies on the key being at least
    // as long as the prefix.
    if (o.Key.size() < prefix.size() || o.Key.compare(0, prefix.size(), prefix) != 0) return base::OkStatus();
    if (parquetOnly) {
      // DuckDB's "<root>/**/*.parquet": a name ending ".parquet" at any depth under the root.
      std::string_view rest = std::string_view(o.Key).substr(prefix.size());
      size_t slash = rest.rfind('/');
      std::string_view base = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
      // The name needs at least one character before ".parquet".
      if (base.size() <= 8 || base.substr(base.size() - 8) != ".parquet") return base::OkStatus();
      // The added slash lets "_vexil/x.parquet" directly under the root match as well as
      // "a/_vexil/x.parquet".
      if (("/" + std::string(rest)).find("/_vexil/") != std::string::npos) return base::OkStatus();
      // Keys with empty path parts are left out. rest has more than 8 characters by now, so
      // front() is valid.
      if (rest.find("//") != std::string_view::npos || rest.front() == '/') return base::OkStatus();
    }
    out.push_back({c.URIOf(o.Key), o.Size, o.ETag, o.MD5});
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  return out;
}

// Shows that the root can be listed with the present credentials. An empty store passes too, and a
// local root ends after checkStoreRoot without a request.
base::Status probeStoreRoot(const std::string& root, const base::Context& ctx) {
  RETURN_IF_ERROR(checkStoreRoot(root));
  if (!IsURI(root)) return base::OkStatus();
  ASSIGN_OR_RETURN(StoreConn c, openStore(root));
  // Returned from the callback to stop the listing at its first object; the check below then
  // counts it as success and not as an error.
  static const base::Status& enough = base::Sentinel("one object listed");
  base::Status st = c.Client->List(ctx, c.Prefix.empty() ? "" : c.Prefix + "/",
                                   [](const StoreObject&) { return enough; });
  if (st.ok() || st.Is(enough)) return base::OkStatus();
  return base::Wrapf(st, "store root {}", root);
}

// A missing bucket or container also answers 404 but is not a missing object. Treating it as one
// would hide a wrong root behind what looks like an absent file.
bool objectMissing(const base::Status& st) {
  if (const auto* e = st.As<s3lite::Error>()) return e->Status == 404 && e->Code != "NoSuchBucket";
  if (const auto* e = st.As<azblob::Error>()) return e->Status == 404 && e->Code != "ContainerNotFound";
  return false;
}

base::Result<std::string> getObject(const std::string& uri, const base::Context& ctx) {
  ASSIGN_OR_RETURN(StoreConn c, openStore(uri));
  std::string body;
  auto got = c.Client->GetETag(ctx, c.Prefix, [&](std::string_view chunk) {
    // Tested before the append, so body never grows beyond maxManifestObject however long the
    // object is.
    if (static_cast<int64_t>(body.size() + chunk.size()) > maxManifestObject)
      return base::Errorf("{} is over {}", uri, human(maxManifestObject));
    body.append(chunk);
    return base::OkStatus();
  });
  if (!got.ok()) return got.status();
  return body;
}

base::Status putObject(const std::string& uri, std::string_view data, const base::Context& ctx) {
  ASSIGN_OR_RETURN(StoreConn c, openStore(uri));
  return c.Client->Put(ctx, c.Prefix, data, "application/octet-stream");
}

// Works in two passes: the walk gathers files and checks sizes, then the uploads run. A walk that
// fails has sent nothing, but a failed upload leaves the earlier ones in the store.
base::Status uploadDir(const std::string& dir, const std::string& root, CostReport* cost, const base::Context& ctx) {
  ASSIGN_OR_RETURN(StoreConn c, openStore(root));
  // Regular files only, links not followed; sizes checked before the first upload.
  std::vector<std::pair<std::string, std::string>> files;  // (relative, path)
  std::function<base::Status(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                                 const std::string& rel) {
    // Names are collected and the handle closed before going deeper, so a deep tree does not hold
    // one open handle per level.
    DIR* dh = ::opendir(d.c_str());
    if (dh == nullptr) return base::Errorf("reading {}: {}", d, std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dh)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dh);
    // Sorting makes the upload order independent of the order readdir gives.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string p = d + "/" + n, r = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      // An entry that vanished since the listing is skipped. Links are neither directories nor
      // regular files to lstat, so both branches below pass them by.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        RETURN_IF_ERROR(walk(p, r));
      } else if (S_ISREG(st.st_mode)) {
        if (st.st_size > c.Client->MaxPut())
          return base::Errorf("{} is {}: over the {} one upload can carry; nothing was uploaded", r, human(st.st_size),
                              human(c.Client->MaxPut()));
        files.emplace_back(r, p);
      }
    }
    return base::OkStatus();
  };
  RETURN_IF_ERROR(walk(dir, ""));
  for (const auto& [rel, path] : files) {
    // With Prefix "p" the file "a/x.parquet" gets the key "p/a/x.parquet"; with no prefix it goes
    // to the top of the bucket.
    std::string key = c.Prefix.empty() ? rel : c.Prefix + "/" + rel;
    RETURN_IF_ERROR(c.Client->PutFile(ctx, key, path, "application/octet-stream"));
    if (cost) {
      cost->Puts++;
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) cost->Bytes += st.st_size;
    }
  }
  return base::OkStatus();
}

// A relative XDG_CACHE_HOME is ignored like an unset one, and HOME's ".cache" is used instead.
base::Result<std::string> storeCacheDir() {
  std::string base = settings::trimmed(settings::raw("XDG_CACHE_HOME"));
  if (base.empty() || base.front() != '/') {
    std::string home = settings::trimmed(settings::raw("HOME"));
    if (home.empty()) return base::Error("no cache directory: neither XDG_CACHE_HOME nor HOME is set");
    base = home + "/.cache";
  }
  std::string dir = base + "/brelmont/stores";
  RETURN_IF_ERROR(base::MakeDirs(base + "/brelmont", 0700));
  // An existing directory is accepted here and then has to pass the ownership and mode checks
  // below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Errorf("creating {}: {}", dir, std::strerror(errno));
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link in this place fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0) return base::Errorf("{}: {}", dir, std::strerror(errno));
  // Write permission for group or others is refused: mode 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
    return base::Errorf("store cache {} is not a private directory of this user; refusing to stage into it", dir);
  return dir;
}

// Takes back one count for each lease recorded, including a name leased twice by the same set. The
// files stay in the cache until evict removes them.
StagedSet::~StagedSet() {
  std::lock_guard l(leaseMu);
  for (const auto& n : leased_) {
    auto it = leases.find(n);
    if (it != leases.end() && --it->second <= 0) leases.erase(it);
  }
}

// Returns "" for an address that was not staged, so a caller has to know that it was.
std::string StagedSet::Local(const std::string& uri) const {
  auto it = local_.find(uri);
  return it == local_.end() ? "" : it->second;
}

// The reverse of Local, except that an unknown path comes back unchanged.
std::string StagedSet::URI(const std::string& local) const {
  auto it = uri_.find(local);
  return it == uri_.end() ? local : it->second;
}

// Keeps order and length, so result i belongs to uris[i]; an address not staged leaves an empty
// string in its place.
std::vector<std::string> StagedSet::Locals(const std::vector<std::string>& uris) const {
  std::vector<std::string> out;
  for (const auto& u : uris) out.push_back(Local(u));
  return out;
}

namespace {

// The line breaks keep the fields apart, so size 12 with ETag "3" does not hash like size 1 with
// ETag "23".
std::string entryName(const ListedObject& o) {
  return base::Sha256Hex(o.URI + "\n" + std::to_string(o.Size) + "\n" + o.ETag) + ".parquet";
}

// Downloads one object into the cache under its entry name. changed is set when the GET's ETag
// differs from the listing's (nothing lands then).
base::Status fetchEntry(const StoreConn& c, const ListedObject& o, const std::string& dir, const std::string& name,
                        CostReport* cost, bool& changed, const base::Context& ctx) {
  // Downloads to a temporary name, checks ETag, length and MD5 in turn, and only then renames.
  // Each refusal removes the temporary file, so a file under an entry name has passed the checks.
  changed = false;
  ASSIGN_OR_RETURN(std::string key, c.KeyOf(o.URI));
  // In the same directory as the entry, so that the rename stays on one filesystem. The random
  // part keeps parallel downloads of one object apart.
  std::string tmp = dir + "/." + name + "." + randomSuffix() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("staging {}: {}", o.URI, std::strerror(errno));
  int64_t got = 0;
  auto info = c.Client->GetETag(ctx, key, [&](std::string_view chunk) {
    got += static_cast<int64_t>(chunk.size());
    // Stops at the first excess chunk and before writing it, so the file never takes more room
    // than the listed size StageObjects allowed for.
    if (got > o.Size) return base::Errorf("object {} is longer than listed", o.URI);
    size_t off = 0;
    // write may take only part of a chunk, so it is repeated from where it stopped.
    while (off < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errorf("staging {}: {}", o.URI, std::strerror(errno));
      off += static_cast<size_t>(n);
    }
    return base::OkStatus();
  });
  ::close(fd);
  // Counted before the result is looked at, since a refused or failed download has cost a request
  // and its bytes as well.
  if (cost) {
    cost->Gets++;
    cost->Bytes += got;
  }
  auto drop = [&] { ::unlink(tmp.c_str()); };
  if (!info.ok()) {
    drop();
    return base::Wrapf(info.status(), "staging {}", o.URI);
  }
  // When either side states no ETag there is nothing to compare, and the length and MD5 checks
  // have to do.
  if (!o.ETag.empty() && !info->ETag.empty() && info->ETag != o.ETag) {
    drop();
    changed = true;
    return base::OkStatus();
  }
  if (got != o.Size) {
    drop();
    return base::Errorf("object {}: {} of {} bytes arrived; refused", o.URI, got, o.Size);
  }
  if (!o.MD5.empty()) {
    auto md5 = md5File(tmp);
    if (!md5.ok() || *md5 != o.MD5) {
      drop();
      return base::Errorf("object {}: its bytes do not match the MD5 the store states; refused", o.URI);
    }
  }
  ::chmod(tmp.c_str(), 0600);
  // The rename is atomic: another reader sees either no entry or a complete one. It also replaces
  // an entry that had the wrong size.
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
    // Saved because the unlink in drop can overwrite errno.
    int e = errno;
    drop();
    return base::Errorf("staging {}: {}", o.URI, std::strerror(e));
  }
  return base::OkStatus();
}

// The listing entry of one URI now; none when it is gone.
base::Result<std::optional<ListedObject>> relist(const StoreConn& c, const std::string& uri, const base::Context& ctx) {
  ASSIGN_OR_RETURN(std::string key, c.KeyOf(uri));
  std::optional<ListedObject> found;
  auto st = c.Client->List(ctx, key, [&](const StoreObject& o) {
    // The key serves as a prefix here, so "a.parquet" may also list "a.parquet.bak"; only the
    // exact key counts.
    if (o.Key == key) found = ListedObject{uri, o.Size, o.ETag, o.MD5};
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  return found;
}

}  // namespace

// The objects must share one store, as the connection is opened from the first address. The set
// exists before any lease is taken, so its destructor returns the leases on each early exit.
base::Result<std::unique_ptr<StagedSet>> StageObjects(const std::vector<ListedObject>& objs, CostReport* cost,
                                                      const base::Context& ctx) {
  auto set = std::make_unique<StagedSet>();
  if (objs.empty()) return set;
  ASSIGN_OR_RETURN(std::string dir, storeCacheDir());
  ASSIGN_OR_RETURN(StoreConn c, openStore(objs.front().URI));
  // Lease every entry first, so that eviction during this staging spares them.
  std::vector<std::pair<ListedObject, std::string>> want;
  {
    std::lock_guard l(leaseMu);
    for (const auto& o : objs) {
      std::string n = entryName(o);
      // The count and the set's own record change together, so the destructor gives back exactly
      // what was taken.
      leases[n]++;
      set->leased_.push_back(n);
      want.emplace_back(o, n);
    }
  }
  int64_t missing = 0;
  std::vector<size_t> todo;
  for (size_t i = 0; i < want.size(); i++) {
    struct stat st {};
    std::string p = dir + "/" + want[i].second;
    // The name already stands for address, size and ETag, so the right length is enough for a hit.
    // Anything else is fetched again.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == want[i].first.Size) {
      // Leaves the access time alone and sets the modification time, which evict sorts by.
      struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);  // recently used
      continue;
    }
    missing += want[i].first.Size;
    todo.push_back(i);
  }
  if (missing > 0) {
    int64_t free = freeBytes(dir);
    // Checked for the whole batch before the first download, so a refusal costs no transfer. The
    // reserve is room that staging leaves free.
    if (missing + stageFreeReserve > free) {
      std::string what = todo.size() == 1 ? want[todo[0]].first.URI : fmt::format("{} objects", todo.size());
      return base::Errorf("staging {} needs {} here and {} is free — narrow the query or copy the store to a local root",
                          what, human(missing), human(free));
    }
  }
  for (size_t i : todo) {
    ListedObject o = want[i].first;
    bool changed = false;
    RETURN_IF_ERROR(fetchEntry(c, o, dir, want[i].second, cost, changed, ctx));
    // The object was replaced between the listing and the download. It is looked up again and
    // fetched once more; a second change ends the staging with an error.
    if (changed) {
      ASSIGN_OR_RETURN(auto again, relist(c, o.URI, ctx));
      if (!again) return base::Errorf("object {} changed while staging; try again", o.URI);
      o = *again;
      // The new size or ETag gives a new name, which needs its own lease. The lease on the old
      // name stays recorded and is released with the others.
      std::string n = entryName(o);
      {
        std::lock_guard l(leaseMu);
        leases[n]++;
        set->leased_.push_back(n);
      }
      want[i].second = n;
      RETURN_IF_ERROR(fetchEntry(c, o, dir, n, cost, changed, ctx));
      if (changed) return base::Errorf("object {} changed while staging; try again", o.URI);
    }
  }
  // Filled only after all downloads succeeded, from the names as they stand after any retry.
  for (const auto& [o, n] : want) {
    std::string p = dir + "/" + n;
    set->local_[o.URI] = p;
    set->uri_[p] = o.URI;
  }
  // The leases of this set are still held, so the entries just staged survive even if they exceed
  // the cap.
  evict(dir);
  return set;
}

base::Result<std::optional<ListedObject>> listedObject(const std::string& uri, const base::Context& ctx) {
  ASSIGN_OR_RETURN(StoreConn c, openStore(uri));
  return relist(c, uri, ctx);
}

// Lists the root once and looks the members up in it, instead of sending a request for each. One
// absent member fails the whole staging, because a query over the rest would give a wrong answer.
base::Result<std::unique_ptr<StagedSet>> StageMembers(const std::string& root, const std::vector<std::string>& uris,
                                                      CostReport* cost, const base::Context& ctx) {
  if (uris.empty()) return std::make_unique<StagedSet>();
  ASSIGN_OR_RETURN(auto listed, listObjects(root, false, ctx));
  std::map<std::string, ListedObject> byURI;
  for (auto& o : listed) byURI[o.URI] = o;
  std::vector<ListedObject> objs;
  for (const auto& u : uris) {
    auto it = byURI.find(u);
    if (it == byURI.end()) return base::Errorf("object {} is gone from the store", u);
    objs.push_back(it->second);
  }
  return StageObjects(objs, cost, ctx);
}

// Under the cache the directory shares a filesystem with the entries, so they can be hard-linked
// into it. Otherwise it is a plain temporary directory.
base::Result<std::unique_ptr<StoreRunDir>> StoreRunDir::Make(bool underCache) {
  std::string parent;
  if (underCache) {
    ASSIGN_OR_RETURN(parent, storeCacheDir());
  } else {
    ASSIGN_OR_RETURN(parent, base::MakeTempDir("vexil-store"));
    // MakeTempDir made the directory itself; it is the run's.
    auto d = std::unique_ptr<StoreRunDir>(new StoreRunDir());
    ::chmod(parent.c_str(), 0700);
    d->path_ = parent;
    return d;
  }
  std::string p = parent + "/run-" + randomSuffix();
  // mkdir fails if the name exists, so a run never shares a directory with another. path_ is set
  // only after success, so the destructor deletes nothing this run did not make.
  if (::mkdir(p.c_str(), 0700) != 0) return base::Errorf("creating {}: {}", p, std::strerror(errno));
  auto d = std::unique_ptr<StoreRunDir>(new StoreRunDir());
  d->path_ = p;
  return d;
}

StoreRunDir::~StoreRunDir() {
  // Removing the hard links leaves the cache entries in place, as those have names of their own.
  // An error is ignored, since a destructor cannot report it.
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

}  // namespace vexil::lake
