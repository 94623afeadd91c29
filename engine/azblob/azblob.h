// A small client for one container of the Azure Blob service: listing by prefix with markers,
// ranged reads, uploads of one blob, deletes, and Shared Key request signing. Safe to share
// between threads; each request runs on its caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace vexil::azblob {

// The service version every request names.
inline constexpr std::string_view kVersion = "2021-08-06";
// The largest blob one Put Blob may carry at that version (5000 MiB).
inline constexpr int64_t kMaxPutBlob = int64_t{5000} << 20;

struct Options {
  // The account's blob service address: "https://<account>.blob.core.windows.net", or an
  // emulator's "http://127.0.0.1:<port>/<account>".
  std::string Endpoint;
  std::string Account;
  std::string Key;  // the account key as the portal shows it (Base64)
  int ListPageSize = 0;  // blobs per listing page; 0: the service's own (5000)
  // The limit of one exchange, the body included.
  std::chrono::milliseconds Timeout = std::chrono::seconds(600);
  // Waits between attempts; returns false when ctx ended first. Tests replace it.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> Wait;
  // The time used for signing (tests pin it); the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// One listed blob. ETag without double quotes; MD5 is the stored Content-MD5 in lower-case hex
// ("" when the service keeps none).
struct BlobInfo {
  std::string Name;
  int64_t Size = 0;
  std::string ETag;
  std::string MD5;
};

// One page of a List Blobs answer: the blobs and the marker that asks for the next page ("" on
// the last). An answer that is not XML, or lists a size that is no integer, is an error.
struct ListedPage {
  std::vector<BlobInfo> Blobs;
  std::string NextMarker;
};
base::Result<ListedPage> ParseListing(std::string_view body);

// A failed request that got an HTTP answer. Carried as the detail of the error.
struct Error : base::ErrorDetail {
  std::string Op;   // "GET", "PUT", "DELETE", "LIST" or "PUT-CONTAINER"
  std::string Name; // the blob; the prefix for LIST; the container for PUT-CONTAINER
  int Status = 0;
  std::string Code;  // the Code element of an XML error body
  std::string Body;  // the first 4096 bytes of the answer's body
  // "azure %s %s: HTTP %d %s" with the code, or with the trimmed body cut to 200 bytes.
  std::string Text() const;
};
bool NotFound(const base::Status& st);

// What a GET answered besides its body: the declared length (-1 when none) and the ETag.
struct GetInfo {
  int64_t Length = -1;
  std::string ETag;
};

using Sink = std::function<base::Status(std::string_view chunk)>;

// ---- Signing --------------------------------------------------------------------------------

// One request to sign.
struct SignInput {
  std::string Method;
  std::string Path;  // escaped, as the address carries it
  std::vector<std::pair<std::string, std::string>> Query;  // raw names and values
  std::vector<std::pair<std::string, std::string>> Headers;  // every header sent but Authorization
};
// The Shared Key string to sign (service version 2015-02-21 and later).
std::string StringToSign(const SignInput& in, const std::string& account);
// The value of the Authorization header; an error when the key is not Base64.
base::Result<std::string> Authorization(const SignInput& in, const std::string& account, const std::string& key);
// The RFC 1123 date of x-ms-date.
std::string HTTPDate(std::chrono::system_clock::time_point t);
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ ("/" too unless keepSlash).
std::string Escape(std::string_view s, bool keepSlash);

// ---- Accounts ------------------------------------------------------------------------------

// The fields of a storage connection string ("Name=value;..."; a value keeps any "=" it holds).
std::map<std::string, std::string> ParseConnectionString(std::string_view s);

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(const std::string& container, Options opts);

  const std::string& Container() const { return container_; }
  // The address of a blob.
  std::string blobURL(std::string_view name) const;

  // Every blob whose name begins with prefix, in name order, page by page.
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const BlobInfo& b)>& fn);
  // Hands the body to sink: the whole blob when length < 0, else length bytes from offset.
  base::Result<GetInfo> Get(const base::Context& ctx, const std::string& name, const Sink& sink, int64_t offset = 0,
                            int64_t length = -1);
  base::Status Put(const base::Context& ctx, const std::string& name, std::string_view data,
                   const std::string& contentType);
  // One Put Blob from a file (at most kMaxPutBlob bytes).
  base::Status PutFile(const base::Context& ctx, const std::string& name, const std::string& path,
                       const std::string& contentType);
  // A missing blob counts as deleted.
  base::Status Delete(const base::Context& ctx, const std::string& name);
  // Creates the container; one that exists already (409) counts as made.
  base::Status CreateContainer(const base::Context& ctx);

  struct Request;  // private to the implementation

 private:
  Client() = default;
  base::Result<int> do_(const base::Context& ctx, Request& req);

  std::string container_;
  std::string endpoint_;  // without a trailing "/"
  std::string key_;
  Options opts_;
};

}  // namespace vexil::azblob
