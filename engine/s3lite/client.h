// The object-store client: one bucket of an S3-compatible store, reached over HTTP(S) with signed
// requests. Safe to share between threads; each request runs on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "s3lite/s3lite.h"

namespace vexil::s3lite {

using CredsFunc = std::function<base::Result<Credentials>(const base::Context& ctx)>;

struct Options {
  std::string Endpoint;  // base address of a self-hosted store; addressed path style
  std::string Region;    // signing region
  bool PathStyle = false;
  CredsFunc Creds;       // default: DefaultChain(Env)
  EnvFunc Env;           // default: the process environment
  // The limit of one exchange, the body included.
  std::chrono::milliseconds Timeout = std::chrono::seconds(600);
  // Waits between attempts (0.5, 2 and 4.5 seconds); returns false when ctx ended first. Tests
  // replace it so that they do not sleep.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> Wait;
  // The current time used for signing (tests pin it); the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// One listed object; the ETag without its double quotes.
struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  std::string ETag;
};

// One page of a listing answer (ListObjectsV2's XML): the objects, whether more follow, and the
// token that asks for them. An answer that is not XML, or lists a size that is no integer, is an
// error.
struct ListedPage {
  std::vector<ObjectInfo> Objects;
  bool Truncated = false;
  std::string Token;
};
base::Result<ListedPage> ParseListing(std::string_view body);

// What a GET answered besides its body: the declared length (-1 when none) and the ETag.
struct GetInfo {
  int64_t Length = -1;
  std::string ETag;
};

// Receives a body in pieces; an error stops the transfer.
using Sink = std::function<base::Status(std::string_view chunk)>;

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(const std::string& bucket, Options opts);

  const std::string& Bucket() const { return bucket_; }
  const std::string& Region() const { return region_; }
  // The address of a key.
  std::string objectURL(std::string_view key) const;

  base::Status Put(const base::Context& ctx, const std::string& key, std::string_view data,
                   const std::string& contentType);
  // sha256Hex may be empty: the file is then hashed once before the request.
  base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                       std::string sha256Hex, const std::string& contentType);
  // Hands the body to sink; returns the length the answer declares (-1 when none).
  base::Result<int64_t> Get(const base::Context& ctx, const std::string& key, const Sink& sink);
  base::Result<GetInfo> GetETag(const base::Context& ctx, const std::string& key, const Sink& sink);
  // (size, exists); a missing object is no error.
  base::Result<std::pair<int64_t, bool>> Head(const base::Context& ctx, const std::string& key);
  // A missing object counts as deleted.
  base::Status Delete(const base::Context& ctx, const std::string& key);
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const std::string& key, int64_t size)>& fn);
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const ObjectInfo& o)>& fn);
  // Creates the bucket; one that exists already (409) counts as made.
  base::Status CreateBucket(const base::Context& ctx);

  struct Request;  // private to the implementation

 private:
  Client() = default;
  base::Result<int> do_(const base::Context& ctx, Request& req);

  std::string bucket_;
  std::string region_;
  std::string endpoint_;
  bool pathStyle_ = false;
  CredsFunc creds_;
  Options opts_;
};

// ParseURI then New: the client and the key prefix.
base::Result<std::pair<std::unique_ptr<Client>, std::string>> Open(const std::string& uri,
                                                                   Options opts);

// The time of an RFC 3339 text as the instance-metadata service writes expiries
// ("2026-01-02T03:04:05Z", with an optional fraction, or an offset "+hh:mm"); none for any other
// text.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& s);

// Credentials from the environment, then the shared credentials file, then the instance-metadata
// service; cached, and renewed when fewer than 300 seconds remain before their expiry.
CredsFunc DefaultChain(EnvFunc env = nullptr);

}  // namespace vexil::s3lite
