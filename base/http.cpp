/*
 * Performs one HTTP exchange per call with libcurl, blocking the caller until it ends, times out
 * or its context is done. Run sets up the transfer and drives it; curl calls back into OnHeader
 * and OnBody, which share an Exchange on Run's stack. The body is either gathered in memory up to
 * a limit or passed piece by piece to a sink. An HTTP error status is a normal response, and an
 * error result means the exchange itself did not complete.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace base {

namespace {

void GlobalInit() {
  // A static local is initialised once, even when several threads arrive together, so later calls
  // cost almost nothing.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Also removes the line ending that curl leaves on header lines. The cast matters because isspace
// is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Links Run with its callbacks. The pointers are borrowed from Run and its caller, so it must not
// outlive the transfer.
struct Exchange {
  HttpResponse head;
  const HttpSink* sink = nullptr;
  std::string* keep = nullptr;  // buffered body when no sink
  Status failure;               // set by a callback that ended the exchange
  bool head_done = false;
};

// Called by curl for each header line; data is not null-terminated. Returning anything but the
// full length would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 100 Continue is followed by the real one).
    ex->head.headers.clear();
    ex->head.content_length = -1;
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    std::string text = Trim(rest);
    int code = 0;
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) code = code * 10 + (text[i++] - '0');
    ex->head.status = code;
    // Without a reason phrase, a standard one is filled in: "HTTP/2 200" gives "200 OK". A code
    // that HttpStatusReason does not know stays a bare number.
    if (i >= text.size() || Trim(text.substr(i)).empty()) {
      const std::string reason = HttpStatusReason(code);
      text = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    }
    ex->head.status_text = text;
    return len;
  }
  // The blank line that ends the headers has no colon and is skipped.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    // This must come before the strings are moved into the header list. A value that does not
    // parse leaves the length at -1.
    if (strcasecmp(name.c_str(), "content-length") == 0) {
      try {
        ex->head.content_length = std::stoll(value);
      } catch (...) {
        ex->head.content_length = -1;
      }
    }
    ex->head.headers.emplace_back(std::move(name), std::move(value));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->sink != nullptr) {
    Status st = (*ex->sink)(ex->head, std::string_view(data, len));
    if (!st.ok()) {
      // curl would report just a generic write error, so the real cause is kept here for Run to
      // return.
      ex->failure = st;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // Tested before appending, so the buffer does not grow past the limit.
  if (static_cast<int64_t>(ex->keep->size() + len) > kMaxHttpReply) {
    ex->failure = Error("http reply over 64 MiB");
    return CURL_WRITEFUNC_ERROR;
  }
  ex->keep->append(data, len);
  return len;
}

Result<HttpResponse> Run(const Context& ctx, const HttpRequest& req, const HttpSink* sink) {
  GlobalInit();
  const std::string what = fmt::format("{} \"{}\"", req.method, req.url);
  if (Status e = ctx.Err(); !e.ok()) return Wrap(e, what);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Errorf("{}: cannot start an http client", what);
  Exchange ex;
  std::string body;
  ex.sink = sink;
  ex.keep = &body;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed; the caller receives the 3xx response and its headers.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which matters in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Local addresses are contacted directly, even when the environment names a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (auto left = ctx.Remaining()) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    // curl reads a timeout of 0 as no limit, so a deadline that is almost or already past becomes
    // 1 ms.
    if (ms < 1) ms = 1;
    // The shorter limit wins: a 5000 ms request timeout with 1200 ms left in the context gives
    // 1200.
    if (req.timeout.count() == 0 || ms < req.timeout.count()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method word; the body options below make curl send data. POST and PUT
    // set them even for an empty body, other methods only when there is one.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || req.method == "PUT" || !req.body.empty()) {
      // curl keeps this pointer instead of copying, so req.body must stay unchanged until the
      // transfer ends. The explicit size allows zero bytes in the body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" pause on larger posts.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  curl_multi_add_handle(multi.get(), e);
  std::atomic<bool> cancelled{false};
  CURLM* m = multi.get();
  // The callback may run on another thread, so it touches only the atomic flag and
  // curl_multi_wakeup, which curl permits from other threads.
  auto reg = ctx.OnDone([&] {
    cancelled = true;
    curl_multi_wakeup(m);
  });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    if (cancelled) break;
    // The wait is at most a second. A wakeup sent between the check above and this call is not
    // lost, because it makes the next poll return at once.
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (cancelled) break;
  }
  // The registration goes first, while the flag and the multi handle its callback refers to still
  // exist. The header list is freed only after the transfer has been detached.
  reg.reset();
  curl_multi_remove_handle(m, e);
  curl_slist_free_all(hdrs);
  if (!finished) {
    Status cause = ctx.Err();
    if (cause.ok()) cause = ErrCanceled;
    return Wrap(cause, what);
  }
  // Checked before the curl result, which in this case would say only that writing failed.
  if (!ex.failure.ok()) return Wrap(ex.failure, what);
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // The context's own error takes precedence; ErrTimeout covers the request's timeout, or
      // curl's timer firing just before the context expires.
      Status cause = ctx.Err();
      if (cause.ok()) cause = ErrTimeout;
      return WrapAs(cause, fmt::format("{}: {} ({})", what, cause.message(), curl_easy_strerror(result)));
    }
    return Errorf("{}: {}", what, curl_easy_strerror(result));
  }
  ex.head.body = std::move(body);
  return std::move(ex.head);
}

}  // namespace

Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req) { return Run(ctx, req, nullptr); }

// The sink receives the parsed head with each piece of data, and an error from it ends the
// exchange. The returned response has an empty body.
Result<HttpResponse> HttpStream(const Context& ctx, const HttpRequest& req, const HttpSink& sink) {
  return Run(ctx, req, &sink);
}

// An empty result means the code is not listed; OnHeader relies on that to fall back to the number
// alone.
std::string HttpStatusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace base
