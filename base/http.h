// A small HTTP client over libcurl for the outside services the engine talks to (embedding
// servers, sidecars, downloads, object stores).
//
// Every exchange is bounded: a limit on the whole exchange (connecting, sending, reading the
// reply), the caller's context (cancelling it ends the exchange at once), http and https only,
// redirects never followed, and buffered replies capped at kMaxHttpReply bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace base {

// The largest reply body HttpDo keeps in memory.
inline constexpr int64_t kMaxHttpReply = int64_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit of the whole exchange; zero means none beyond the context's.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  // "404 Not Found": the code and its reason phrase.
  std::string status_text;
  // Header names as sent (compare them without regard to case).
  std::vector<std::pair<std::string, std::string>> headers;
  // The announced body length, -1 when the reply did not announce one.
  int64_t content_length = -1;
  std::string body;  // HttpDo only
};

// The reply body arrives in pieces; the head (status, headers, length) is filled in before the
// first piece. An error from the sink ends the exchange and is returned.
using HttpSink = std::function<Status(const HttpResponse& head, std::string_view piece)>;

// One exchange with the whole reply body kept. A body over kMaxHttpReply fails with
// "http reply over 64 MiB". A transport failure (refused, timed out, cancelled, bad scheme) is an
// error "<method> \"<url>\": <reason>"; the status code is not judged here.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);
// One exchange with the body streamed to sink (no size cap). Returns the head.
Result<HttpResponse> HttpStream(const Context& ctx, const HttpRequest& req, const HttpSink& sink);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string HttpStatusReason(int code);

}  // namespace base
