// The shared transfer: libcurl's easy interface, one handle per attempt.
#include "curlx/curlx.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vexil::curlx {

using base::Status;

// A function-local static is initialised once even when several threads arrive together; the later
// ones wait until the set-up has finished.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

void SetBasics(CURL* curl, const std::string& url, curl_slist* headers, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps pointers to the header list and the error buffer instead of copying them, so
  // both must outlive the transfer on this handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Without this libcurl may use signals to time out name lookups, which does not suit a program
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A 3xx therefore comes back as the status itself, and Perform judges it against the accepted
  // list like any other.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
}

namespace {

// The state of one attempt, shared with libcurl's callbacks.
struct Transfer {
  std::string etag;
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  CURL* curl = nullptr;
  // Upload state.
  int fd = -1;
  // Each attempt makes a new Transfer, so a repeated upload from memory starts at 0 again.
  size_t offset = 0;
  // Answer state.
  bool accepted = false;
  // Set at the first piece of a body; still false after the exchange when the answer had none.
  bool statusKnown = false;
  bool bodyStarted = false;
  std::string errBody;
  Status sinkErr;
};

// Fills libcurl's buffer from the open file, or from the bytes in memory when there is none; 0
// tells libcurl the body has ended. With 10 bytes and room for 4, the calls give 4, 4, 2 and then
// 0.
size_t ReadBody(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t want = size * n;
  if (t->fd >= 0) {
    for (;;) {
      ssize_t got = ::read(t->fd, buf, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return CURL_READFUNC_ABORT;
      return static_cast<size_t>(got);
    }
  }
  const std::string_view b = t->req->bytes;
  const size_t k = std::min(want, b.size() - t->offset);
  std::memcpy(buf, b.data() + t->offset, k);
  t->offset += k;
  return k;
}

// Decides at the first piece whether the status is accepted, because only an accepted body may
// reach the sink. A refused one is kept for the error text instead.
size_t WriteBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  if (!t->statusKnown) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->statusKnown = true;
    for (int a : t->req->accepted) {
      if (a == code) t->accepted = true;
    }
  }
  if (t->accepted) {
    t->bodyStarted = true;
    if (t->req->sink) {
      Status st = t->req->sink(std::string_view(data, len));
      if (!st.ok()) {
        t->sinkErr = st;
        return 0;  // stops the transfer
      }
    }
    return len;
  }
  // The excess is dropped yet reported as taken, since a smaller count would make libcurl fail the
  // exchange and hide the refusal. With 4000 bytes kept, a piece of 500 adds 96.
  if (t->errBody.size() < 4096) t->errBody.append(data, std::min(len, 4096 - t->errBody.size()));
  return len;
}

// Keeps the ETag header of the answer as it came (the last one wins).
size_t HeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const size_t len = size * n;
  std::string_view line(data, len);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names ignore case, so "ETag" and "etag" must both match.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "etag") t->etag = std::string(line.substr(colon + 1));
  }
  return len;
}

int Progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A non-zero result makes libcurl abort; Perform then finds ctx done and returns its error
  // instead of trying again.
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

base::Result<Answer> Perform(const base::Context& ctx, const Request& req, const Policy& policy) {
  Status last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      if (!policy.wait(ctx, std::chrono::milliseconds(attempt * attempt * 500))) return ctx.Err();
    }
    if (ctx.Done()) return ctx.Err();
    Transfer t;
    t.ctx = &ctx;
    t.req = &req;
    if (req.openFile) {
      ASSIGN_OR_RETURN(t.fd, req.openFile());
    }
    // Declared after t, so it is destroyed first and closes the descriptor on each way out of the
    // attempt, early returns included.
    struct CloseFd {
      int& fd;
      ~CloseFd() {
        if (fd >= 0) ::close(fd);
      }
    } closeFd{t.fd};
    ASSIGN_OR_RETURN(std::vector<std::string> headers, policy.headers());

    std::string url = req.url;
    for (size_t i = 0; i < req.query.size(); ++i) {
      url += (i == 0 ? "?" : "&") + policy.escape(req.query[i].first) + "=" + policy.escape(req.query[i].second);
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return base::Errorf("{}: cannot make an HTTP handle", policy.name);
    t.curl = curl;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // A header name with nothing after the colon makes libcurl leave out the line it would
    // otherwise add itself.
    list = curl_slist_append(list, "Expect:");
    if (!req.hasBody) list = curl_slist_append(list, "Content-Type:");
    char errbuf[CURL_ERROR_SIZE] = {0};
    SetBasics(curl, url, list, errbuf);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HeaderLine);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (req.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    } else if (req.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t declared = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);

    // WriteBody never ran, as with HEAD or an empty body, so the status is judged here.
    if (!t.statusKnown && code != 0) {
      for (int a : req.accepted) {
        if (a == code) t.accepted = true;
      }
    }
    // Comes before the rc check: a sink that refuses a piece also makes rc an error, which would
    // otherwise hide the sink's own.
    if (!t.sinkErr.ok()) return t.sinkErr;
    if (rc != CURLE_OK) {
      if (ctx.Done()) return ctx.Err();
      Status failed = base::Errorf("{} {}: {}", req.method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
      // A body already handed on cannot be taken back: no new attempt.
      if (t.bodyStarted) return failed;
      last = failed;
      continue;
    }
    if (t.accepted) return Answer{static_cast<int>(code), static_cast<int64_t>(declared), std::move(t.etag)};
    Status err = policy.refused(static_cast<int>(code), std::move(t.errBody));
    // A 404 ends the request here, while a 503 or 429 goes round again until the attempts run out.
    if (code < 500 && code != 429) return err;
    last = err;
  }
  return last;
}

}  // namespace vexil::curlx
