// The object-store client over libcurl, with listing answers read by expat.
#include "s3lite/client.h"

#include <curl/curl.h>
#include <expat.h>
#include <openssl/evp.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "curlx/curlx.h"

namespace vexil::s3lite {

using base::Status;

namespace {

// Turns operations on one bucket into signed HTTP requests. The public operations of Client fill a
// Request with address, payload hash, accepted statuses and a body or sink, then pass it to do_,
// which obtains credentials, signs, runs the transfer through curlx and copies the declared length
// and ETag back. List repeats this page by page and parses the answers with expat handlers that
// share one ListPage. Credentials come from the function chosen in New, by default DefaultChain,
// whose cache sits behind a mutex; its metadata lookups use Exchange instead of do_. New sets the
// client's fields and the later methods just read them.
std::string EnvOr(const EnvFunc& env, const char* name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// (scheme://host[:port], path) of an absolute address.
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  // The search for the path starts behind "://", whose own slashes would otherwise be taken for
  // its beginning. Host h:9 followed by /bk/x is cut before /bk/x; an address with no such slash
  // gives an empty path.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  if (slash == std::string::npos) return {url, ""};
  return {url.substr(0, slash), url.substr(slash)};
}

// Keeps the port, because do_ signs this text as the Host: for host h:9 and path /bk/x the result
// is h:9. A question mark ends the host too.
std::string HostOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Takes the error number as an argument so that a caller can save errno before its cleanup calls
// overwrite it.
Status Errno(const char* op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Reads through a 1 MiB buffer, so memory use does not grow with the file. The 32 digest bytes
// come back as 64 hex digits; an empty file gives the hash of empty input.
base::Result<std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  std::string ctx;
  std::vector<char> buf(1 << 20);
  // SHA-256 through OpenSSL's streaming interface.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so the digest is unchanged and the read can simply
      // be repeated.
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(md);
      return Errno("read", path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return base::HexEncode(std::string(reinterpret_cast<char*>(out), len));
}

}  // namespace

// One request: what do_ sends (the transfer's fields, and what signs it and words its error) and
// what it hands back.
struct Client::Request : curlx::Request {
  std::string op;   // request kind for errors
  std::string key;  // key for errors
  // Hex SHA-256 of the body for uploads and bucket creation; kUnsignedPayload for the other
  // requests.
  std::string payloadHash;
  // Goes into the signature input; stays empty unless an upload names a type.
  std::string contentType;
  // Filled in.
  int64_t declaredLength = -1;
  std::string etag;  // the answer's ETag header, quotes removed
};

namespace {

// An ETag without its surrounding blanks and double quotes.
std::string unquoteETag(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  // The length check keeps a lone quote from being taken as both the opening and the closing one.
  // For a quoted ab (4 characters) the part taken starts at 1 and has length 2.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

}  // namespace

// Settles every default here, so the request methods can use the stored options unchecked. An
// endpoint takes precedence over PathStyle, and PathStyle over the form with the bucket in the
// host name.
base::Result<std::unique_ptr<Client>> Client::New(const std::string& bucket, Options opts) {
  curlx::GlobalInit();
  if (bucket.empty()) return base::Error("s3lite: empty bucket");
  // Must come before the region and credential defaults, which both read through this function.
  if (!opts.Env) opts.Env = ProcessEnv();
  // The constructor is private, so std::make_unique could not reach it.
  auto c = std::unique_ptr<Client>(new Client());
  c->bucket_ = bucket;
  c->region_ = opts.Region;
  // EnvOr returns an empty string for an unset variable, so a variable that is set but empty also
  // falls through to the next source.
  if (c->region_.empty()) c->region_ = EnvOr(opts.Env, "AWS_REGION");
  if (c->region_.empty()) c->region_ = EnvOr(opts.Env, "AWS_DEFAULT_REGION");
  if (c->region_.empty()) c->region_ = "us-east-1";
  c->creds_ = opts.Creds ? opts.Creds : DefaultChain(opts.Env);
  if (!opts.Endpoint.empty()) {
    std::string e = opts.Endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    // objectURL and List add their own slash after the endpoint; one left here would double it and
    // change the path that is signed.
    c->endpoint_ = e;
    c->pathStyle_ = true;
  } else if (opts.PathStyle) {
    c->endpoint_ = fmt::format("https://s3.{}.amazonaws.com", c->region_);
    c->pathStyle_ = true;
  } else {
    // The bucket is part of the host here, so pathStyle_ must be false or objectURL would name it
    // a second time.
    c->endpoint_ = fmt::format("https://{}.s3.{}.amazonaws.com", bucket, c->region_);
    c->pathStyle_ = false;
  }
  if (!opts.Wait) {
    opts.Wait = [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  }
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  // Moved last, because the steps above still read and complete opts.
  c->opts_ = std::move(opts);
  return c;
}

// A URI that ParseURI refuses returns its error before any client is made. The prefix is handed
// back beside the client, which does not store it: callers put it in front of their keys
// themselves.
base::Result<std::pair<std::unique_ptr<Client>, std::string>> Open(const std::string& uri,
                                                                   Options opts) {
  ASSIGN_OR_RETURN(auto parsed, ParseURI(uri));
  ASSIGN_OR_RETURN(auto client, Client::New(parsed.first, std::move(opts)));
  return std::make_pair(std::move(client), parsed.second);
}

// Escapes the key one segment at a time, so its slashes stay separators while the other parts are
// encoded: "a b/c+d" becomes "a%20b/c%2Bd". Empty segments survive, so "a//b" keeps both slashes
// and remains a different key from "a/b".
std::string Client::objectURL(std::string_view key) const {
  std::string enc;
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('/', start);
    // start is 0 for the first segment alone; later ones begin at least one past a slash.
    if (start != 0) enc += '/';
    enc += awsEscape(key.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                       : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pathStyle_) return endpoint_ + "/" + bucket_ + "/" + enc;
  return endpoint_ + "/" + enc;
}

// Runs one Request through curlx::Perform and returns the accepted status. Signing is a callback,
// so credentials and time are taken when headers are asked for, not when the policy is set up. The
// callbacks capture locals and req by reference, which holds because Perform finishes before this
// method returns.
base::Result<int> Client::do_(const base::Context& ctx, Request& req) {
  Credentials creds;  // the attempt's, which its refusal masks
  curlx::Policy policy;
  policy.name = "s3lite";
  policy.timeout = opts_.Timeout;
  policy.wait = opts_.Wait;
  policy.escape = awsEscape;
  policy.headers = [&]() -> base::Result<std::vector<std::string>> {
    auto got = creds_(ctx);
    if (!got.ok()) return base::WrapAs(got.status(), "s3 credentials: " + got.status().message());
    // Kept outside the callback so that refused can hand MakeError the credentials this request
    // was signed with.
    creds = *got;
    SignInput in;
    in.Method = req.method;
    in.Host = HostOf(req.url);
    // This is the path as already escaped by objectURL, so the signature covers the same text that
    // the address carries.
    in.Path = SplitURL(req.url).second;
    in.Query = req.query;
    in.ContentType = req.contentType;
    // Depends on hasBody and not on the length, so an empty upload still signs a length of "0".
    if (req.hasBody) in.ContentLength = std::to_string(req.bodyLength);
    in.PayloadHash = req.payloadHash;
    std::vector<std::string> lines;
    for (const auto& [k, v] : Sign(in, creds, region_, opts_.Now())) lines.push_back(k + ": " + v);
    return lines;
  };
  policy.refused = [&](int status, std::string body) {
    Error e;
    e.Op = req.op;
    e.Key = req.key;
    e.Status = status;
    e.Body = std::move(body);
    return MakeError(std::move(e), creds);
  };
  ASSIGN_OR_RETURN(curlx::Answer answer, curlx::Perform(ctx, req, policy));
  // Reached on an accepted status alone; after an error the request keeps its initial -1 and empty
  // ETag.
  req.declaredLength = answer.declaredLength;
  req.etag = unquoteETag(answer.etag);
  return answer.status;
}

// The body is already in memory, so its hash is computed on the spot and signed with the request.
Status Client::Put(const base::Context& ctx, const std::string& key, std::string_view data,
                   const std::string& contentType) {
  Request req;
  req.op = "PUT";
  req.key = key;
  req.method = "PUT";
  req.url = objectURL(key);
  req.payloadHash = hexSHA(data);
  req.contentType = contentType;
  req.accepted = {200};
  req.bytes = data;
  req.hasBody = true;
  req.bodyLength = static_cast<int64_t>(data.size());
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

// Size, hash and body come from separate looks at the path, so the file must not change during the
// call. A hash given by the caller is used as it stands and not compared with the file; a wrong
// one is left for the store to refuse.
Status Client::PutFile(const base::Context& ctx, const std::string& key, const std::string& path,
                       std::string sha256Hex, const std::string& contentType) {
  struct stat st;
  // Runs before hashing, so a missing file fails without any request being made.
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
  if (sha256Hex.empty()) {
    ASSIGN_OR_RETURN(sha256Hex, HashFile(path));
  }
  Request req;
  req.op = "PUT";
  req.key = key;
  req.method = "PUT";
  req.url = objectURL(key);
  req.payloadHash = sha256Hex;
  req.contentType = contentType;
  req.accepted = {200};
  req.hasBody = true;
  req.bodyLength = static_cast<int64_t>(st.st_size);
  // Opens the path anew on each call, so a body that has to be sent again starts at its first byte
  // rather than where an earlier descriptor stopped.
  req.openFile = [path]() -> base::Result<int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno("open", path, errno);
    return fd;
  };
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

// Same request as GetETag, with the ETag dropped.
base::Result<int64_t> Client::Get(const base::Context& ctx, const std::string& key, const Sink& sink) {
  ASSIGN_OR_RETURN(GetInfo info, GetETag(ctx, key, sink));
  return info.Length;
}

// The body goes to sink in pieces, while length and ETag are returned after the transfer. On an
// error, sink may already have received part of the body, so a caller must not treat those pieces
// as complete.
base::Result<GetInfo> Client::GetETag(const base::Context& ctx, const std::string& key, const Sink& sink) {
  Request req;
  req.op = "GET";
  req.key = key;
  req.method = "GET";
  req.url = objectURL(key);
  req.payloadHash = std::string(kUnsignedPayload);
  req.accepted = {200};
  req.sink = sink;
  ASSIGN_OR_RETURN(int code, do_(ctx, req));
  (void)code;
  return GetInfo{req.declaredLength, req.etag};
}

// Accepts 404 as an answer, which lets a missing object come back as (0, false) while other
// refusals remain errors. For an existing object the size is the declared length, thus -1 if the
// answer declares none.
base::Result<std::pair<int64_t, bool>> Client::Head(const base::Context& ctx, const std::string& key) {
  Request req;
  req.op = "HEAD";
  req.key = key;
  req.method = "HEAD";
  req.url = objectURL(key);
  req.payloadHash = std::string(kUnsignedPayload);
  req.accepted = {200, 404};
  ASSIGN_OR_RETURN(int code, do_(ctx, req));
  if (code == 404) return std::make_pair(int64_t{0}, false);
  return std::make_pair(req.declaredLength, true);
}

Status Client::Delete(const base::Context& ctx, const std::string& key) {
  Request req;
  req.op = "DELETE";
  req.key = key;
  req.method = "DELETE";
  req.url = objectURL(key);
  req.payloadHash = std::string(kUnsignedPayload);
  // 404 is listed so that deleting twice, or deleting a key that was never written, succeeds.
  req.accepted = {204, 200, 404};
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

Status Client::CreateBucket(const base::Context& ctx) {
  Request req;
  req.op = "PUT-BUCKET";
  // Puts the bucket's name where error texts show the key.
  req.key = bucket_;
  req.method = "PUT";
  req.url = endpoint_ + "/" + bucket_;
  if (!pathStyle_) {
    // The bucket is addressed path style on the regional endpoint.
    req.url = fmt::format("https://s3.{}.amazonaws.com/{}", region_, bucket_);
  }
  req.payloadHash = hexSHA("");
  req.accepted = {200, 409};
  // With length 0 this makes do_ sign a Content-Length of "0" for a PUT that has no content.
  req.hasBody = true;
  req.bodyLength = 0;
  req.bytes = std::string_view();
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

// ---- Listing --------------------------------------------------------------------------------

namespace {

// The parser's state over one listing answer.
struct ListPage {
  // The handlers recognise elements by depth: the root is at depth 1, Contents, IsTruncated and
  // NextContinuationToken at 2, and an object's fields at 3. path is the stack of open elements,
  // and text holds the characters since the last tag.
  ListedPage page;
  std::vector<std::string> path;
  std::string text;
  ObjectInfo cur;
  // Expat handlers return nothing, so a bad size is noted here and ParseListing reports it once
  // parsing ends.
  bool sizeBad = false;
};

void XMLCALL StartEl(void* p, const XML_Char* name, const XML_Char**) {
  auto* pg = static_cast<ListPage*>(p);
  std::string n = name;
  pg->path.push_back(n);
  pg->text.clear();
  // A fresh object for each entry; otherwise one without an ETag or Size would keep the values of
  // the entry before it.
  if (pg->path.size() == 2 && n == "Contents") pg->cur = ObjectInfo();
}

// Values are taken at the closing tag, when their text is complete. The element is still on path
// at that point, so its depth counts itself, and the pop has to stay at the end.
void XMLCALL EndEl(void* p, const XML_Char*) {
  auto* pg = static_cast<ListPage*>(p);
  const std::string n = pg->path.back();
  if (pg->path.size() == 3 && pg->path[1] == "Contents") {
    if (n == "Key") pg->cur.Key = pg->text;
    if (n == "ETag") pg->cur.ETag = unquoteETag(pg->text);
    if (n == "Size") {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(pg->text.c_str(), &end, 10);
      // Rejects numbers out of range, text without digits such as "big", and trailing characters:
      // for "12x" end stops at the x.
      if (errno != 0 || end == pg->text.c_str() || *end != '\0') pg->sizeBad = true;
      pg->cur.Size = v;
    }
  } else if (pg->path.size() == 2) {
    if (n == "Contents") pg->page.Objects.push_back(pg->cur);
    if (n == "IsTruncated") pg->page.Truncated = pg->text == "true";
    if (n == "NextContinuationToken") pg->page.Token = pg->text;
  }
  pg->path.pop_back();
  pg->text.clear();
}

// Expat may deliver one text in several calls and without a closing NUL, hence the append by
// length.
void XMLCALL CharData(void* p, const XML_Char* s, int len) {
  static_cast<ListPage*>(p)->text.append(s, static_cast<size_t>(len));
}

}  // namespace

// Checks the depth of elements but not the root's name, so any root holding Contents directly is
// read as a listing. On an error the objects gathered so far are discarded.
base::Result<ListedPage> ParseListing(std::string_view body) {
  ListPage pg;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &pg);
  XML_SetElementHandler(parser, StartEl, EndEl);
  XML_SetCharacterDataHandler(parser, CharData);
  // The final 1 marks the body as complete, which turns an answer cut off in the middle into a
  // syntax error instead of a short page.
  const int ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1);
  std::string err;
  // The text has to be built before the parser is freed, because line number and error code are
  // read from it.
  if (ok == XML_STATUS_ERROR) {
    err = fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser),
                      XML_ErrorString(XML_GetErrorCode(parser)));
  }
  XML_ParserFree(parser);
  if (!err.empty()) return base::Error(err);
  if (pg.sizeBad) return base::Error("a listed size is not an integer");
  return std::move(pg.page);
}

Status Client::List(const base::Context& ctx, const std::string& prefix,
                    const std::function<Status(const std::string& key, int64_t size)>& fn) {
  return List(ctx, prefix, [&fn](const ObjectInfo& o) { return fn(o.Key, o.Size); });
}

// Asks for pages until the store reports no more. A page is parsed completely before fn sees its
// objects, so a malformed page hands over nothing, though objects of earlier pages have already
// been delivered.
Status Client::List(const base::Context& ctx, const std::string& prefix,
                    const std::function<Status(const ObjectInfo& o)>& fn) {
  std::string token;
  for (;;) {
    Request req;
    req.op = "LIST";
    req.key = prefix;
    req.method = "GET";
    req.url = pathStyle_ ? endpoint_ + "/" + bucket_ + "/" : endpoint_ + "/";
    req.query = {{"list-type", "2"}, {"prefix", prefix}};
    // The first request carries no token; later ones carry the token of the page before.
    if (!token.empty()) req.query.emplace_back("continuation-token", token);
    req.payloadHash = std::string(kUnsignedPayload);
    req.accepted = {200};
    std::string body;
    req.sink = [&body](std::string_view chunk) {
      // Caps a page at 64 MiB, tested before appending so that the buffer does not pass the limit.
      if (body.size() + chunk.size() > (64u << 20)) return base::Error("listing answer too large");
      body.append(chunk);
      return Status();
    };
    ASSIGN_OR_RETURN(int code, do_(ctx, req));
    (void)code;
    auto page = ParseListing(body);
    if (!page.ok()) return base::Wrapf(page.status(), "s3 LIST {}", prefix);
    // An error from fn ends the listing at once and is returned to the caller; no further page is
    // requested.
    for (const auto& o : page->Objects) RETURN_IF_ERROR(fn(o));
    // A page marked truncated but without a token also ends the listing, since there is nothing to
    // ask with.
    if (!page->Truncated || page->Token.empty()) return Status();
    // The token asked with again would be answered with the same page again, without end.
    if (page->Token == token) return base::Errorf("s3 LIST {}: the store repeated its continuation token", prefix);
    token = page->Token;
  }
}

// ---- Credentials ----------------------------------------------------------------------------

namespace {

struct Fetched {
  long status = 0;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<std::string*>(p);
  // Once 1 MiB is held, further data is dropped. The full count is still returned, because libcurl
  // treats a smaller one as a write error and aborts the transfer.
  if (s->size() < (1 << 20)) s->append(data, size * n);
  return size * n;
}

// A single attempt with one header line. An HTTP refusal is not an error here: it comes back in
// status, and just a failed transfer gives an error.
base::Result<Fetched> Exchange(const base::Context& ctx, const std::string& method,
                               const std::string& url, const std::string& header) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Error("s3lite: cannot make an HTTP handle");
  Fetched f;
  curl_slist* list = curl_slist_append(nullptr, header.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curlx::SetBasics(curl, url, list, errbuf);
  long ms = 3000;
  // Remaining time is in nanoseconds, so 1.5 s left gives 1500 ms, below the 3000 ms cap. With 0.4
  // ms left the division gives 0, which libcurl would read as no limit, hence the minimum of 1.
  if (auto left = ctx.Remaining()) ms = std::min<long>(ms, std::max<long>(1, static_cast<long>(left->count() / 1000000)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  if (method == "PUT") {
    // Changes the method word alone; the request is sent without a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    return base::Errorf("{} {}: {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return f;
}


// Three exchanges in a fixed order: a PUT obtains a session token, a GET with that token obtains
// the role name, and a second GET obtains that role's keys.
base::Result<Credentials> Imds(const base::Context& ctx, const EnvFunc& env) {
  std::string base = EnvOr(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = "http://169.254.169.254";
  while (!base.empty() && base.back() == '/') base.pop_back();
  ASSIGN_OR_RETURN(Fetched tok, Exchange(ctx, "PUT", base + "/latest/api/token",
                                         "X-aws-ec2-metadata-token-ttl-seconds: 300"));
  const std::string header = "X-aws-ec2-metadata-token: " + tok.body;
  const std::string rolePath = "/latest/meta-data/iam/security-credentials/";
  ASSIGN_OR_RETURN(Fetched roles, Exchange(ctx, "GET", base + rolePath, header));
  if (roles.status != 200) return base::Errorf("IMDS {}: HTTP {}", rolePath, roles.status);
  // Uses the first line alone; without a line break find returns npos and the whole body is taken.
  std::string role = roles.body.substr(0, roles.body.find('\n'));
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.back()))) role.pop_back();
  while (!role.empty() && std::isspace(static_cast<unsigned char>(role.front()))) role.erase(0, 1);
  if (role.empty()) return base::Error("no role attached");
  ASSIGN_OR_RETURN(Fetched got, Exchange(ctx, "GET", base + rolePath + role, header));
  if (got.status != 200) return base::Errorf("IMDS {}: HTTP {}", rolePath + role, got.status);
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(got.body));
  if (!doc.is_object()) return base::Error("IMDS credentials: not an object");
  // Matches names without regard to case and gives an empty string for a field that is absent or
  // not a string. An answer without Code therefore fails the "Success" test.
  auto field = [&](const char* want) -> std::string {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (strcasecmp(it.key().c_str(), want) == 0 && it->is_string()) return it->get<std::string>();
    }
    return "";
  };
  const std::string code = field("Code");
  if (code != "Success") return base::Errorf("role {}: {}", role, code);
  Credentials c;
  c.AccessKey = field("AccessKeyId");
  c.SecretKey = field("SecretAccessKey");
  c.SessionToken = field("Token");
  // If the text cannot be read, Expiry keeps its default, which DefaultChain takes to mean no
  // expiry.
  if (auto exp = ParseRFC3339(field("Expiration"))) c.Expiry = *exp;
  return c;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  // Returns the first character not consumed, where the fraction or the zone must begin.
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // Fractions of a second are dropped; a zone other than Z is an offset of exactly "+hh:mm" or
  // "-hh:mm" (the text ends with the NUL, so every byte read below exists).
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  long offset = 0;
  if (*end == 'Z') {
    ++end;
  } else if (*end == '+' || *end == '-') {
    const char* o = end + 1;
    // The tests run left to right and stop at the first failure, so a short text such as "+01:2"
    // ends at its NUL and nothing behind it is read.
    if (!digit(o[0]) || !digit(o[1]) || o[2] != ':' || !digit(o[3]) || !digit(o[4])) return std::nullopt;
    const int h = (o[0] - '0') * 10 + (o[1] - '0'), m = (o[3] - '0') * 10 + (o[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    // The written time is ahead of UTC by this amount: "+01:30" gives 5400, which is subtracted
    // below and yields an earlier moment.
    offset = (h * 3600L + m * 60L) * (*end == '+' ? 1 : -1);
    end = o + 5;
  } else {
    return std::nullopt;
  }
  if (*end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the machine's own time zone has no influence.
  const time_t t = timegm(&tm) - offset;
  // The clock counts in nanoseconds from 1970 and ends in 2262: a time past either end is no
  // expiry this clock can hold.
  constexpr time_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  if (t >= kLimit || t <= -kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// The cache is held by shared pointer, so copies of the returned function share it, while separate
// calls of DefaultChain start with caches of their own.
CredsFunc DefaultChain(EnvFunc env) {
  curlx::GlobalInit();
  if (!env) env = ProcessEnv();
  struct Cache {
    std::mutex mu;
    Credentials creds;
  };
  auto cache = std::make_shared<Cache>();
  return [cache, env](const base::Context& ctx) -> base::Result<Credentials> {
    // Held during a lookup as well: concurrent callers wait and then find the fresh credentials in
    // the cache instead of querying the metadata service again.
    std::lock_guard l(cache->mu);
    const auto now = std::chrono::system_clock::now();
    const Credentials& c = cache->creds;
    // A default Expiry means the credentials do not expire. Otherwise, with 3600 seconds left the
    // cached ones are returned, and with 200 left the sources are asked again.
    if (!c.AccessKey.empty() && (c.Expiry == std::chrono::system_clock::time_point{} ||
                                 c.Expiry - now > std::chrono::seconds(300))) {
      return c;
    }
    if (auto id = env("AWS_ACCESS_KEY_ID"); id && !id->empty()) {
      Credentials fresh;
      fresh.AccessKey = *id;
      fresh.SecretKey = EnvOr(env, "AWS_SECRET_ACCESS_KEY");
      fresh.SessionToken = EnvOr(env, "AWS_SESSION_TOKEN");
      // No expiry is set, so these are served for the life of the chain and later changes to the
      // variables go unnoticed.
      cache->creds = fresh;
      return fresh;
    }
    if (auto f = sharedFile(env)) {
      cache->creds = *f;
      return *f;
    }
    // A failure is not cached; the next call goes through the sources again.
    auto fromImds = Imds(ctx, env);
    if (!fromImds.ok()) {
      return base::WrapAs(fromImds.status(),
                          "no AWS credentials: not in the environment, no ~/.aws/credentials, and "
                          "no instance role (" + fromImds.status().message() + ")");
    }
    cache->creds = *fromImds;
    return *fromImds;
  };
}

}  // namespace vexil::s3lite
