// A small client for S3-compatible object stores: URIs, credentials, errors and AWS Signature
// Version 4 request signing.
//
// Signing is done here rather than by the HTTP library: the signature covers the sorted query,
// the declared content length and a time the caller may pin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace vexil::s3lite {

// "s3://bucket[/prefix]" -> (bucket, prefix without leading or trailing "/").
base::Result<std::pair<std::string, std::string>> ParseURI(std::string_view uri);

struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;  // may be empty
  std::chrono::system_clock::time_point Expiry{};  // the epoch: never expires
};

// A failed request that got an HTTP answer. Carried as the detail of the error.
struct Error : base::ErrorDetail {
  std::string Op;   // "PUT", "GET", "HEAD", "DELETE", "LIST" or "PUT-BUCKET"
  std::string Key;  // the object key; the prefix for LIST; the bucket for PUT-BUCKET
  int Status = 0;
  std::string Code;  // the Code element of an XML error body
  std::string Body;  // the first 4096 bytes of the answer's body
  // "s3 %s %s: HTTP %d %s" with the code, or with the trimmed body cut to 200 bytes.
  std::string Text() const;
};
// The error value of a failed answer; the secret and token given are masked in the body.
base::Status MakeError(Error e, const Credentials& creds);
// True when the error is, or wraps, an Error with status 404.
bool NotFound(const base::Status& st);

// Reads an environment variable; absent and empty read the same.
using EnvFunc = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvFunc ProcessEnv();

// The shared credentials file's profile (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials,
// AWS_PROFILE or "default"); none unless both keys are there.
std::optional<Credentials> sharedFile(const EnvFunc& env);

// ---- Signing --------------------------------------------------------------------------------

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ with upper-case hex digits.
std::string awsEscape(std::string_view s);
std::string hexSHA(std::string_view data);
std::string hmacSHA(std::string_view key, std::string_view data);  // 32 raw bytes

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// One request to sign.
struct SignInput {
  std::string Method;
  std::string Host;  // the address's host (with the port when not the scheme's default)
  std::string Path;  // escaped, as the address carries it; "/" when empty
  std::vector<std::pair<std::string, std::string>> Query;  // raw names and values
  std::string ContentType;    // signed when not empty
  std::string ContentLength;  // signed when not empty
  std::string PayloadHash;
};

// The headers to send: Host, X-Amz-Date, X-Amz-Content-Sha256, X-Amz-Security-Token (with a
// token), Content-Type and Content-Length (when given), Authorization.
std::vector<std::pair<std::string, std::string>> Sign(const SignInput& in, const Credentials& creds,
                                                      const std::string& region,
                                                      std::chrono::system_clock::time_point now);
// The canonical request that Sign signs (for diagnostics and tests).
std::string CanonicalRequest(const SignInput& in, const std::string& amzDate, bool withToken,
                             const std::string& token);

}  // namespace vexil::s3lite
