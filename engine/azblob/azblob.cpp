// The Blob service client over libcurl, with listing answers read by expat.
#include "azblob/azblob.h"

#include <expat.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/encoding.h"
#include "curlx/curlx.h"

namespace vexil::azblob {

using base::Status;

namespace {

std::string lower(std::string s) {
  // The cast keeps bytes above 0x7F from reaching std::tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The result points into the caller's buffer and lives no longer than it. Blank input returns
// early, since the length sum below needs two real positions.
std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Both ETag sources, the response header in do_ and the listing in endEl, pass through here, so
// the two forms compare equal. A quote at one end only is kept, and so is a lone quote character,
// because of the size check.
std::string unquote(std::string_view v) {
  v = trimView(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// This is a plain text search, not an XML parse, so a body cut off after the closing tag still
// gives its code. An empty result makes Error::Text fall back to the body.
std::string errorCode(std::string_view body) {
  const size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return "";
  const size_t start = open + 6;
  const size_t close = body.find("</Code>", start);
  if (close == std::string_view::npos) return "";
  return std::string(body.substr(start, close - start));
}

// The path of an absolute address ("/" when it has none).
std::string pathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

// Blob names keep their slashes so that they stay path separators in the address; the container
// name and query values are escaped with keepSlash false.
std::string Escape(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The unsigned byte gives two indexes from 0 to 15: "+" is 0x2B, so hex[2] and hex[11] make
      // "%2B".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Error::Text() const {
  std::string tail = Code;
  if (tail.empty()) tail = std::string(trimView(Body).substr(0, 200));
  return fmt::format("azure {} {}: HTTP {} {}", Op, Name, Status, tail);
}

// A status without an Error detail gives null here and counts as "not a 404", so a failure that
// got no HTTP answer is not taken for a missing blob.
bool NotFound(const base::Status& st) {
  const Error* e = st.As<Error>();
  return e != nullptr && e->Status == 404;
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed tables keep the names English whatever the process locale is.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday, tm_mon from January and tm_year from 1900, so both tables must
  // keep their order.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The service rebuilds this text from the request it receives and compares signatures, so a
// changed order, separator or line count makes it refuse the request.
std::string StringToSign(const SignInput& in, const std::string& account) {
  std::map<std::string, std::string> h;  // lower-case name -> value
  // Lower-casing lets the lookups below ignore the caller's spelling. A header given twice keeps
  // its last value.
  for (const auto& [k, v] : in.Headers) h[lower(k)] = std::string(trimView(v));
  auto get = [&](const char* k) {
    auto it = h.find(k);
    return it == h.end() ? std::string() : it->second;
  };
  std::string length = get("content-length");
  // A zero length is signed as an empty line. CreateContainer and a Put of no bytes depend on
  // this, since both declare a body of length 0.
  if (length == "0") length.clear();
  std::string s = in.Method + "\n";
  // These slots are positional: an absent header still adds its newline. The date slot stays empty
  // for requests built by do_, which sends x-ms-date instead.
  s += get("content-encoding") + "\n" + get("content-language") + "\n" + length + "\n" + get("content-md5") + "\n" +
       get("content-type") + "\n" + get("date") + "\n" + get("if-modified-since") + "\n" + get("if-match") + "\n" +
       get("if-none-match") + "\n" + get("if-unmodified-since") + "\n" + get("range") + "\n";
  for (const auto& [k, v] : h)  // std::map: names in ascending order
    if (k.rfind("x-ms-", 0) == 0) s += k + ":" + v + "\n";
  // The account is put before the whole path even when the path already starts with it, so an
  // emulator path "/acct/box" is signed as "/acct/acct/box".
  s += "/" + account + (in.Path.empty() ? "/" : in.Path);
  std::map<std::string, std::vector<std::string>> q;
  // Names that differ only in case fall into one entry. The values are signed raw, not
  // percent-encoded.
  for (const auto& [k, v] : in.Query) q[lower(k)].push_back(v);
  for (auto& [k, vs] : q) {
    // Repeated parameters become one line with sorted values: a=2 and A=1 give "a:1,2".
    std::sort(vs.begin(), vs.end());
    std::string joined;
    for (size_t i = 0; i < vs.size(); i++) joined += (i ? "," : "") + vs[i];
    // The newline leads each entry, so the text ends without one.
    s += "\n" + k + ":" + joined;
  }
  return s;
}

base::Result<std::string> Authorization(const SignInput& in, const std::string& account, const std::string& key) {
  auto raw = base::Base64Decode(trimView(key));
  if (!raw.ok()) return base::Error("the Azure storage account key is not Base64");
  const std::string sts = StringToSign(in, account);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), raw->data(), static_cast<int>(raw->size()), reinterpret_cast<const unsigned char*>(sts.data()),
       sts.size(), mac, &len);
  // The digest is raw bytes and may hold zeros, so it is encoded by its length and not as a C
  // string.
  return "SharedKey " + account + ":" + base::Base64Encode(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::map<std::string, std::string> ParseConnectionString(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // The bound includes s.size() so that a string ending in ";" makes one last pass over an empty
  // piece, which is skipped. Then i passes the end and the loop stops.
  while (i <= s.size()) {
    size_t e = s.find(';', i);
    if (e == std::string_view::npos) e = s.size();
    std::string_view part = trimView(s.substr(i, e - i));
    i = e + 1;
    // Only the first "=" splits, which keeps the Base64 padding of a key: "AccountKey=a2V5=="
    // gives "a2V5==". Pieces without "=" or without a name are dropped, and a repeated name keeps
    // its last value.
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(trimView(part.substr(0, eq)))] = std::string(trimView(part.substr(eq + 1)));
  }
  return out;
}

// ---- Requests -----------------------------------------------------------------------------------

// One request: the transfer's fields, what signs it and words its error, and what comes back.
struct Client::Request : curlx::Request {
  std::string op;
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones every request carries
  // do_ fills this and etag once an accepted answer has arrived.
  int64_t declaredLength = -1;
  std::string etag;
};

// Checks the settings and fills in defaults without sending a request, so a wrong key that is
// valid Base64 passes here and fails at the first exchange.
base::Result<std::unique_ptr<Client>> Client::New(const std::string& container, Options opts) {
  curlx::GlobalInit();
  if (container.empty()) return base::Error("azure: no container");
  if (opts.Account.empty()) return base::Error("azure: no storage account");
  if (opts.Key.empty()) return base::Errorf("azure: no key for the storage account {}", opts.Account);
  if (!base::Base64Decode(trimView(opts.Key)).ok()) return base::Error("the Azure storage account key is not Base64");
  auto c = std::unique_ptr<Client>(new Client());
  c->container_ = container;
  std::string e = opts.Endpoint.empty() ? "https://" + opts.Account + ".blob.core.windows.net" : opts.Endpoint;
  while (!e.empty() && e.back() == '/') e.pop_back();
  // Addresses are built as endpoint_ + "/" + container, so a slash left at the end would be
  // doubled in both the address and the signed path.
  c->endpoint_ = e;
  c->key_ = opts.Key;
  // With both hooks filled in here, do_ can use them without testing for an empty function.
  if (!opts.Wait) opts.Wait = [](const base::Context& ctx, std::chrono::milliseconds d) { return ctx.SleepFor(d); };
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  // The move comes last because the lines above still read opts.
  c->opts_ = std::move(opts);
  return c;
}

std::string Client::blobURL(std::string_view name) const {
  return endpoint_ + "/" + Escape(container_, false) + "/" + Escape(name, true);
}

// Every operation ends here: it fills a Request, and this method supplies the signing and error
// wording that curlx::Perform calls back for. The lambdas hold references to req and this, so they
// must not outlive the call.
base::Result<int> Client::do_(const base::Context& ctx, Request& req) {
  curlx::Policy policy;
  policy.name = "azure";
  policy.timeout = opts_.Timeout;
  policy.wait = opts_.Wait;
  policy.escape = [](std::string_view s) { return Escape(s, false); };
  // The date is read and signed inside the callback, so each call yields headers with a current
  // time and a matching signature.
  policy.headers = [&]() -> base::Result<std::vector<std::string>> {
    SignInput in;
    in.Method = req.method;
    // The path is cut from the finished address, so the signature covers the escaped form: a blob
    // "a b" is signed as "a%20b".
    in.Path = pathOf(req.url);
    in.Query = req.query;
    in.Headers = req.headers;
    in.Headers.emplace_back("x-ms-date", HTTPDate(opts_.Now()));
    in.Headers.emplace_back("x-ms-version", std::string(kVersion));
    // The length takes part in the signature but is filtered out of the header lines below. Every
    // other header must appear in both, with the same value.
    if (req.hasBody) in.Headers.emplace_back("Content-Length", std::to_string(req.bodyLength));
    ASSIGN_OR_RETURN(std::string auth, Authorization(in, opts_.Account, key_));
    std::vector<std::string> lines;
    for (const auto& [k, v] : in.Headers)
      if (lower(k) != "content-length") lines.push_back(k + ": " + v);
    lines.push_back("Authorization: " + auth);
    return lines;
  };
  policy.refused = [&](int status, std::string body) {
    Error e;
    e.Op = req.op;
    e.Name = req.name;
    e.Status = status;
    e.Body = std::move(body);
    e.Code = errorCode(e.Body);
    // The text is made before e is moved into the detail, and the code is read from e.Body only
    // after the body has been moved there.
    std::string text = e.Text();
    return Status::WithDetail(std::move(text), std::make_shared<Error>(std::move(e)));
  };
  ASSIGN_OR_RETURN(curlx::Answer answer, curlx::Perform(ctx, req, policy));
  req.declaredLength = answer.declaredLength;
  req.etag = unquote(answer.etag);
  return answer.status;
}

base::Result<GetInfo> Client::Get(const base::Context& ctx, const std::string& name, const Sink& sink, int64_t offset,
                                  int64_t length) {
  Request req;
  req.op = "GET";
  req.name = name;
  req.method = "GET";
  req.url = blobURL(name);
  req.accepted = {200};
  if (length >= 0) {
    // An inclusive byte range cannot express zero bytes, so this returns without a request. The
    // sink is not called, the ETag is empty and a missing blob goes unnoticed.
    if (length == 0) return GetInfo{0, ""};
    // The end of the range is inclusive: offset 3 and length 4 ask for "bytes=3-6".
    req.headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", offset, offset + length - 1));
    req.accepted = {206, 200};
  } else if (offset > 0) {
    req.headers.emplace_back("x-ms-range", fmt::format("bytes={}-", offset));
    req.accepted = {206, 200};
  }
  req.sink = sink;
  ASSIGN_OR_RETURN(int code, do_(ctx, req));
  (void)code;
  return GetInfo{req.declaredLength, req.etag};
}

Status Client::Put(const base::Context& ctx, const std::string& name, std::string_view data,
                   const std::string& contentType) {
  Request req;
  req.op = "PUT";
  req.name = name;
  req.method = "PUT";
  req.url = blobURL(name);
  req.headers = {{"x-ms-blob-type", "BlockBlob"}};
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.accepted = {201};
  req.bytes = data;
  req.hasBody = true;
  req.bodyLength = static_cast<int64_t>(data.size());
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

Status Client::PutFile(const base::Context& ctx, const std::string& name, const std::string& path,
                       const std::string& contentType) {
  struct stat st {};
  // The size is needed before any byte is read, because the length is declared and signed with the
  // headers.
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  if (st.st_size > kMaxPutBlob)
    return base::Errorf("{} is {} bytes: over the {} one Put Blob can carry", path, st.st_size, kMaxPutBlob);
  Request req;
  req.op = "PUT";
  req.name = name;
  req.method = "PUT";
  req.url = blobURL(name);
  req.headers = {{"x-ms-blob-type", "BlockBlob"}};
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
  req.accepted = {201};
  req.hasBody = true;
  req.bodyLength = static_cast<int64_t>(st.st_size);
  // The request gets a way to open the file, not an open descriptor, so each call starts at the
  // first byte. The path is captured by value, and O_CLOEXEC keeps the descriptor out of programs
  // the process may exec.
  req.openFile = [path]() -> base::Result<int> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    return fd;
  };
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

Status Client::Delete(const base::Context& ctx, const std::string& name) {
  Request req;
  req.op = "DELETE";
  req.name = name;
  req.method = "DELETE";
  req.url = blobURL(name);
  // Taking 404 as an accepted status keeps it from becoming an Error, which makes a repeated
  // delete succeed.
  req.accepted = {202, 200, 404};
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

Status Client::CreateContainer(const base::Context& ctx) {
  Request req;
  req.op = "PUT-CONTAINER";
  req.name = container_;
  req.method = "PUT";
  req.url = endpoint_ + "/" + Escape(container_, false);
  req.query = {{"restype", "container"}};
  req.accepted = {201, 409};
  // An empty body is declared on purpose, so Content-Length "0" reaches StringToSign, which turns
  // it into an empty line.
  req.hasBody = true;
  req.bodyLength = 0;
  auto r = do_(ctx, req);
  return r.ok() ? Status() : r.status();
}

// ---- Listing --------------------------------------------------------------------------------

namespace {

// The state shared by the three expat handlers: path is the stack of open elements, text the
// characters since the last tag, and cur the blob being filled until its element closes.
struct ListState {
  ListedPage page;
  std::vector<std::string> path;
  std::string text;
  BlobInfo cur;
  bool sizeBad = false;
};

void XMLCALL startEl(void* p, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<ListState*>(p);
  s->path.emplace_back(name);
  // Clearing at both start and end tags keeps the white space between elements out of the next
  // value.
  s->text.clear();
  if (s->path.size() == 3 && s->path[1] == "Blobs" && s->path[2] == "Blob") s->cur = BlobInfo();
}

// The closing element is still on the path while it is examined, so a blob's Name is seen at depth
// 4 and its properties at depth 5. The pop must therefore come last.
void XMLCALL endEl(void* p, const XML_Char*) {
  auto* s = static_cast<ListState*>(p);
  const std::string n = s->path.back();
  const auto& pa = s->path;
  bool inBlob = pa.size() >= 3 && pa[1] == "Blobs" && pa[2] == "Blob";
  if (inBlob && pa.size() == 4 && n == "Name") s->cur.Name = s->text;
  if (inBlob && pa.size() == 5 && pa[3] == "Properties") {
    if (n == "Content-Length") {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(s->text.c_str(), &end, 10);
      // Each test catches another failure: errno an overflow, end at the start a text without
      // digits, and a leftover character input such as "12x". The flag is only recorded here;
      // ParseListing turns it into an error after the parse.
      if (errno != 0 || end == s->text.c_str() || *end != '\0' || v < 0) s->sizeBad = true;
      s->cur.Size = v;
    } else if (n == "Etag") {
      s->cur.ETag = unquote(s->text);
    } else if (n == "Content-MD5") {
      auto raw = base::Base64Decode(trimView(s->text));
      // An MD5 is 16 bytes. Anything else leaves the field empty and does not fail the listing.
      if (raw.ok() && raw->size() == 16) s->cur.MD5 = base::HexEncode(*raw);
    }
  }
  // The blob is stored when its own element closes, so the order of its children does not matter.
  if (inBlob && pa.size() == 3) s->page.Blobs.push_back(s->cur);
  if (pa.size() == 2 && n == "NextMarker") s->page.NextMarker = s->text;
  s->path.pop_back();
  s->text.clear();
}

// Expat may deliver one run of text in several calls, and t is not null-terminated, hence the
// append by length.
void XMLCALL charData(void* p, const XML_Char* t, int len) {
  static_cast<ListState*>(p)->text.append(t, static_cast<size_t>(len));
}

}  // namespace

base::Result<ListedPage> ParseListing(std::string_view body) {
  // The service may lead with a byte-order mark.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  ListState s;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &s);
  XML_SetElementHandler(parser, startEl, endEl);
  XML_SetCharacterDataHandler(parser, charData);
  const int ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1);
  std::string err;
  if (ok == XML_STATUS_ERROR)
    err = fmt::format("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser),
                      XML_ErrorString(XML_GetErrorCode(parser)));
  // The line number and error code belong to the parser, so the message has to be built before it
  // is freed.
  XML_ParserFree(parser);
  if (!err.empty()) return base::Error(err);
  if (s.sizeBad) return base::Error("a listed size is not an integer");
  return std::move(s.page);
}

Status Client::List(const base::Context& ctx, const std::string& prefix,
                    const std::function<Status(const BlobInfo& b)>& fn) {
  // An empty marker asks for the first page; each later round sends the marker of the page before.
  std::string marker;
  for (;;) {
    Request req;
    req.op = "LIST";
    req.name = prefix;
    req.method = "GET";
    req.url = endpoint_ + "/" + Escape(container_, false);
    req.query = {{"restype", "container"}, {"comp", "list"}};
    if (!prefix.empty()) req.query.emplace_back("prefix", prefix);
    if (!marker.empty()) req.query.emplace_back("marker", marker);
    if (opts_.ListPageSize > 0) req.query.emplace_back("maxresults", std::to_string(opts_.ListPageSize));
    req.accepted = {200};
    std::string body;
    req.sink = [&body](std::string_view chunk) {
      // The limit is 64 MiB for each page, not for the whole listing, as body is new in every
      // round.
      if (body.size() + chunk.size() > (64u << 20)) return base::Error("listing answer too large");
      body.append(chunk);
      return Status();
    };
    ASSIGN_OR_RETURN(int code, do_(ctx, req));
    (void)code;
    auto page = ParseListing(body);
    if (!page.ok()) return base::Wrapf(page.status(), "azure LIST {}", prefix);
    // A page is parsed in full before its blobs are handed out. An error from fn ends the listing
    // and is returned, and blobs already passed to fn are not taken back.
    for (const auto& b : page->Blobs) RETURN_IF_ERROR(fn(b));
    if (page->NextMarker.empty()) return Status();
    // Without this check a service that answers with the marker it was sent would keep the loop
    // running forever.
    if (page->NextMarker == marker) return base::Errorf("azure LIST {}: the service repeated its marker", prefix);
    marker = page->NextMarker;
  }
}

}  // namespace vexil::azblob
