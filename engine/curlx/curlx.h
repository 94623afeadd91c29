// One HTTP request over libcurl, tried again on a dropped exchange, 429 and 5xx: the transfer the
// object-store clients (s3lite, azblob) share. Each client signs the request and words its
// refusals; the attempts, waits, body streaming, cancellation and time limit are the same for both.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace vexil::curlx {

// libcurl's process-wide set-up, once.
void GlobalInit();

// Sets what every exchange here sets on a handle: the address, the header lines, the buffer of
// libcurl's error text (CURL_ERROR_SIZE bytes), no signals and no redirects.
void SetBasics(CURL* curl, const std::string& url, curl_slist* headers, char* errbuf);

// Receives a body in pieces; an error stops the transfer.
using Sink = std::function<base::Status(std::string_view chunk)>;

// What one request sends and where its answer goes.
struct Request {
  // "PUT" uploads the body, "HEAD" asks for none, "GET" is plain; any other is sent as named.
  std::string method;
  std::string url;  // without the query
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  std::vector<int> accepted;  // the statuses that are an answer; any other is refused
  // The body: a file opened anew per attempt (fd), or bytes in memory.
  std::function<base::Result<int>()> openFile;
  std::string_view bytes;
  bool hasBody = false;
  int64_t bodyLength = 0;
  // Where an accepted answer's body goes (nullptr: discarded).
  Sink sink;
};

// An accepted answer.
struct Answer {
  int status = 0;
  int64_t declaredLength = -1;  // the declared body length; -1 when none
  std::string etag;             // the raw value of the answer's last ETag header ("" when none)
};

// How one client runs its requests.
struct Policy {
  std::string_view name;  // names the client in the error of a handle libcurl cannot make
  std::chrono::milliseconds timeout{0};  // the limit of one exchange, the body included
  // Waits between attempts (0.5, 2 and 4.5 seconds); false when ctx ended first.
  std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)> wait;
  // Percent-encodes a query name or value.
  std::string (*escape)(std::string_view s) = nullptr;
  // The header lines ("Name: value") of one attempt, signed anew after its body is opened; an
  // error ends the request without a new attempt.
  std::function<base::Result<std::vector<std::string>>()> headers;
  // The error of an answer whose status is not accepted; body is its first 4096 bytes. 429 and
  // 5xx are tried again, any other ends the request.
  std::function<base::Status(int status, std::string body)> refused;
};

// Up to four attempts. A failed exchange is tried again unless part of an accepted body was
// handed to the sink already; a sink's error, a body that cannot be opened, and the end of ctx
// (between attempts or during one) end the request at once.
base::Result<Answer> Perform(const base::Context& ctx, const Request& req, const Policy& policy);

}  // namespace vexil::curlx
