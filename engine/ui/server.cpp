/*
 * Serves the console's HTTP requests, from the checks at the door to the encoded answer. The
 * function that Server::Handler hands out tests the Host header and, for methods other than GET,
 * the Origin header, then passes the request through checkedRoute to route, which offers it to one
 * group of endpoints after another until one returns true. Endpoints can read input with Query and
 * the readJSON helpers and answer with sendJSON or sendError, which end in Response::WriteHeader
 * and Write. Headers must be set before the head goes out, because later changes are ignored. The
 * page text, its tag and its element hashes are computed on first use and then shared by later
 * requests.
 */
#include "ui/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

namespace vexil::ui {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, and a plain char above 0x7f may be negative, hence
  // the step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-decoding; plus as blank only in query texts. A broken escape stays as it is.
std::string unescape(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while "%4" at the end falls through
    // and is copied character by character.
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = base::HexDigit(s[i + 1]), b = base::HexDigit(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

}  // namespace

// ---- Request and Response ---------------------------------------------------------------------

std::string Request::Header(std::string_view name) const {
  // Only the asked name is lower-cased, so the keys in Headers must already be lower-case to be
  // found.
  auto it = Headers.find(lower(name));
  return it == Headers.end() ? std::string() : it->second;
}

// Walks the raw query text and returns the first match: "a=1&a=2" gives "1" for "a". A missing
// name, a bare "a" and "a=" all give an empty string, so callers cannot tell them apart.
std::string Request::Query(std::string_view name) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // The split on "&" and "=" comes before decoding, so an escaped "%26" or "%3D" stays part of
    // its key or value.
    std::string key = unescape(part.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1), true);
  }
  return "";
}

// Builds a request in memory, without a socket. The target is cut at the first "?": the path is
// stored decoded, the query raw, since Query decodes it piece by piece.
Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  size_t q = r.Target.find('?');
  r.Path = unescape(std::string_view(r.Target).substr(0, q), false);
  // The printed address ends in "/": "$UI/api/..." asks for "//api/...", the same route.
  if (size_t lead = r.Path.find_first_not_of('/'); lead > 1) r.Path.erase(0, std::min(lead, r.Path.size()) - 1);
  if (q != std::string::npos) r.RawQuery = r.Target.substr(q + 1);
  // A name that hostAllowed accepts, so that a request made here passes the handler's Host check
  // unless the caller replaces it.
  r.Headers["host"] = "localhost";
  // Must be read before the body is moved away on the next line.
  r.ContentLength = body.size();
  auto data = std::make_shared<std::string>(std::move(body));
  // Text and position are shared, so copies of the request read on from the same place instead of
  // starting again. Once the position reaches the end, each further read returns 0, which readers
  // take as the end of the body.
  auto pos = std::make_shared<size_t>(0);
  r.Body = [data, pos](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data->size() - *pos);
    std::memcpy(buf, data->data() + *pos, k);
    *pos += k;
    return k;
  };
  return r;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // The head is already sent, so a change could no longer reach the client; it is dropped
  // silently.
  if (HeadWritten()) return;
  headers_[lower(name)] = std::move(value);
}

std::string Response::GetHeader(std::string_view name) const {
  auto it = headers_.find(lower(name));
  return it == headers_.end() ? std::string() : it->second;
}

void Response::DelHeader(std::string_view name) {
  if (!HeadWritten()) headers_.erase(lower(name));
}

// The first status wins; later calls do nothing. The result of sending the head is kept in err_,
// where the next Write finds it.
void Response::WriteHeader(int status) {
  if (HeadWritten()) return;
  status_ = status;
  err_ = sendHead(status);
}

base::Status Response::Write(std::string_view data) {
  // Sends the head with 200 if no status was written yet, and has no effect otherwise. An empty
  // Write therefore still sends the head.
  WriteHeader(200);
  // An error sticks: once the head or a piece of the body has failed, later writes return that
  // error without sending more.
  if (!err_.ok()) return err_;
  if (data.empty()) return base::Status();
  err_ = sendBody(data);
  return err_;
}

// ---- JSON helpers -----------------------------------------------------------------------------

namespace {
void sendJSONStyled(Response& w, int status, const base::Json& v, bool sorted) {
  w.SetHeader("content-type", "application/json; charset=utf-8");
  base::JsonStyle style;
  style.sort_keys = sorted;
  // Has the encoder escape the characters that matter in HTML, in case the JSON ends up inside a
  // page.
  style.escape_html = true;
  auto enc = base::EncodeJson(v, style);
  w.WriteHeader(status);
  if (enc.ok()) (void)w.Write(*enc);
}
}  // namespace

void sendJSON(Response& w, int status, const base::Json& v) { sendJSONStyled(w, status, v, true); }
void sendJSONOrdered(Response& w, int status, const base::Json& v) { sendJSONStyled(w, status, v, false); }

void sendError(Response& w, int status, std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = std::string(text);
  sendJSON(w, status, j);
}

// Reads at most limit bytes and parses them as one JSON object. An empty body counts as an empty
// object, while arrays, numbers and other non-object values are errors. A failed read returns its
// own status.
base::Result<base::Json> readJSONLimit(Request& r, size_t limit) {
  std::string body;
  if (r.Body) {
    char buf[16384];
    while (body.size() < limit) {
      // Each read is capped by what is left of the limit: with a limit of 20000, a full first read
      // of 16384 leaves at most 3616 for the next. A longer body is cut there, and the cut text
      // normally fails to parse, which is why the error below mentions the limit.
      auto n = r.Body(buf, std::min(sizeof(buf), limit - body.size()));
      if (!n.ok()) return n.status();
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  if (body.empty()) return base::Json::object();
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) {
    return base::Errorf("invalid JSON body (or larger than the {}-byte limit)", limit);
  }
  return std::move(*j);
}

// For endpoints whose body is optional: a failed read or bad JSON gives an empty object, the same
// as no body at all.
base::Json readObject(Request& r) {
  auto j = readJSON(r);
  return j.ok() ? std::move(*j) : base::Json::object();
}

// A string comes back bare, without quotes; other values come back as their JSON text, so 5 gives
// "5" and true gives "true".
std::string jsAny(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto enc = base::EncodeJson(v);
  return enc.ok() ? *enc : std::string();
}

std::string jsFilter(const base::Json& v) {
  if (v.is_null() || v.is_discarded()) return "{}";
  return jsAny(v);
}

std::vector<std::string> sortedKeysOf(const base::Json& obj) {
  std::vector<std::string> keys;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reads leading blanks, one optional sign and the digits after it, and ignores what follows: "
// -12px" gives -12. Text without digits gives 0, and values out of range stop at the nearest int64
// limit.
int64_t parseI64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    any = true;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // The negative range reaches one further than the positive one, so the largest magnitude
    // depends on the sign.
    uint64_t cap = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    // Dividing the limit avoids computing a product that could overflow. For 9223372036854775808
    // without a sign, the last step has v = 922337203685477580 against (cap - 8) / 10 =
    // 922337203685477579, so v becomes cap. Further digits keep it there.
    v = v > (cap - d) / 10 ? cap : v * 10 + d;  // saturates
  }
  if (!any) return 0;
  // The magnitude of INT64_MIN does not fit in int64_t, so it cannot be made by negating and is
  // returned directly.
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Takes a count of bytes, not of digits: the text is 2 * n characters long.
std::string randHex(size_t n) { return base::HexEncode(base::RandomBytes(n)); }

std::string uuid4() {
  std::string b = base::RandomBytes(16);
  // The high half of byte 6 carries the UUID version, 4, and the top two bits of byte 8 the
  // variant: 0xab becomes 0x4b, and 0xff becomes 0xbf. The other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string urlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: c >> 4 must lie in 0 to 15 to index kHex. A blank becomes "%20",
  // not "+", and "/" becomes "%2F", so the result fits into a single path segment or query value.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool Loopback(std::string_view addr) {
  if (addr == "localhost") return true;
  while (!addr.empty() && addr.front() == '[') addr.remove_prefix(1);
  while (!addr.empty() && addr.back() == ']') addr.remove_suffix(1);
  if (addr.empty()) return false;
  std::string a(addr);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string certNames(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return "";
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  std::vector<std::string> dns, ips;
  // This returns a decoded copy owned by the caller, so it is freed apart from the certificate. It
  // is null when the extension is absent.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type == GEN_DNS) {
        const auto* s = n->d.dNSName;
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
      } else if (n->type == GEN_IPADD) {
        const auto* s = n->d.iPAddress;
        char buf[INET6_ADDRSTRLEN] = {};
        // The length tells the family: 4 bytes for IPv4, 16 for IPv6. With another length buf
        // stays empty and the entry is skipped.
        if (ASN1_STRING_length(s) == 4) inet_ntop(AF_INET, ASN1_STRING_get0_data(s), buf, sizeof buf);
        if (ASN1_STRING_length(s) == 16) inet_ntop(AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        if (buf[0] != 0) ips.emplace_back(buf);
      }
    }
    GENERAL_NAMES_free(names);
  }
  X509_free(cert);
  std::string out = "[";
  bool first = true;
  for (const auto* list : {&dns, &ips}) {
    for (const std::string& n : *list) {
      if (!first) out.push_back(' ');
      out += n;
      first = false;
    }
  }
  return out + "]";
}

std::string headerSafe(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Dropping CR and LF keeps a value from ending its header line and starting another. Bytes
    // from 0x80 up pass, so UTF-8 text survives.
    if (c < 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Checks only the type/subtype part but returns the whole value with its parameters: "text/html;
// charset=utf-8" passes unchanged, while "html" or "text/a b" gives application/octet-stream.
std::string safeMime(std::string_view v) {
  std::string m = headerSafe(v);
  std::string_view t = m;
  size_t semi = t.find(';');
  std::string_view main = t.substr(0, semi);
  while (!main.empty() && main.back() == ' ') main.remove_suffix(1);
  auto token = [](std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (std::isalnum(c) == 0 && std::string_view("!#$&^_.+-").find(static_cast<char>(c)) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  size_t slash = main.find('/');
  if (slash == std::string_view::npos || !token(main.substr(0, slash)) || !token(main.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return m;
}

// The first five keys are always present, even when error is empty. The other four appear only
// when set, so a reader must take a missing one as empty or false.
base::Json JobJson(const Job& j) {
  base::Json o = base::Json::object();
  o["status"] = j.Status;
  o["done"] = j.Done;
  o["total"] = j.Total;
  o["error"] = j.Error;
  o["startedAt"] = j.StartedAt;
  if (!j.Note.empty()) o["note"] = j.Note;
  if (!j.Code.empty()) o["code"] = j.Code;
  if (j.Cancel) o["cancel"] = true;
  if (j.Cancellable) o["cancellable"] = true;
  return o;
}

// ---- The page ---------------------------------------------------------------------------------

// The joined page, generated at build time from engine/ui/page.
extern const std::string_view kPageHTML;

const std::string& uiHTML() {
  static const std::string page(kPageHTML);
  return page;
}

const std::string& uiETag() {
  // Sixteen hex digits from the first 8 bytes of the page's hash, inside the quotes that an ETag
  // requires. The tag changes with the page's content, so a cached copy of another build does not
  // match.
  static const std::string tag = "\"" + base::HexEncode(base::Sha256(uiHTML()).substr(0, 8)) + "\"";
  return tag;
}

namespace {
// 'sha256-…' of the text inside the page's first <tag> element; "" when it has none.
std::string elementHash(const std::string& page, std::string_view tag) {
  // Looks for the opening tag without attributes; an element written with some is not found.
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t a = page.find(open);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = page.find(close, a);
  if (b == std::string::npos) return "";
  // A browser hashes the exact bytes between the tags, so blanks and line breaks there must be
  // included untouched.
  return "'sha256-" + base::Base64Encode(base::Sha256(std::string_view(page).substr(a, b - a))) + "'";
}
}  // namespace

std::string uiCSP(std::string_view origin) {
  // The page's own script and style sheet only (by hash), calls and images from its own origin, and
  // nothing that could frame it, post a form from it or change its base. Its browser Python worker
  // (made from a blob) may import the runtime's modules from the node's "/pyodide/" and compile
  // WebAssembly; nothing else of the origin runs as script.
  static const std::string script = "script-src " + elementHash(uiHTML(), "script");
  static const std::string rest = "; style-src " + elementHash(uiHTML(), "style") +
                                  "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                                  "form-action 'none'; frame-ancestors 'none'";
  std::string runtime;
  // The origin comes from the request's Host header and goes into the policy as text. A blank or
  // ";" in it could add sources or directives, so with any character outside this set the runtime
  // and worker parts are left out.
  const bool plain = !origin.empty() && std::all_of(origin.begin(), origin.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '/' || c == '[' ||
           c == ']';
  });
  if (plain) runtime = " " + std::string(origin) + "/pyodide/ 'wasm-unsafe-eval'";
  // runtime extends the script-src list and must stand before rest, which begins with ";" and so
  // closes that directive.
  return "default-src 'none'; " + script + runtime + rest + (plain ? "; worker-src blob:" : "");
}

// ---- The server -------------------------------------------------------------------------------

void Server::logf(const std::string& line) const {
  if (Log) Log(line);
}

std::string Server::libraryDir() const {
  if (Repo == nullptr) return "";
  // The directory that holds the repository's root: a root of "/data/repo" gives "/data". Without
  // a repository it is empty.
  return std::filesystem::path(Repo->Root()).parent_path().string();
}

namespace {

// The host part of a Host header or origin authority, lower-cased, without brackets, and its port
// ("" when none was written).
std::pair<std::string, std::string> splitAuthority(std::string_view a) {
  std::string s = lower(a);
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return {s, ""};
    std::string host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    return {host, rest.size() > 1 && rest[0] == ':' ? rest.substr(1) : ""};
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, such as "::1", so its last
  // group must not be taken for a port.
  if (colon == std::string::npos || s.find(':') != colon) return {s, ""};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// Whether an address literal (without brackets) is this host's: a loopback address, or one an
// interface of this host holds now.
bool ownAddress(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  bool is4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  const bool is6 = !is4 && inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!is4 && !is6) return false;
  if (Loopback(host)) return true;
  // Interfaces list such an address as plain IPv4, so it is unpacked and compared as one.
  if (is6 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    is4 = true;
  }
  // Asked afresh on each call, so an address the host gains or loses while running is taken into
  // account.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface entry may carry no address at all.
    if (i->ifa_addr == nullptr) continue;
    if (is4 && i->ifa_addr->sa_family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, &v4, sizeof v4) == 0;
    } else if (!is4 && i->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// Whether a request's Host may reach this console: none at all (no browser sends none),
// localhost, an address of this host, or a name the operator listed. A name that DNS could map
// anywhere would let a page on that name read the console after rebinding it to this host.
bool hostAllowed(std::string_view header, const std::vector<std::string>& listed) {
  if (header.empty()) return true;
  std::string host = splitAuthority(header).first;
  if (!host.empty() && host.back() == '.') host.pop_back();  // "localhost." is "localhost"
  // Reached by a header such as ":80" or ".", which names no host; unlike a missing header, it is
  // refused.
  if (host.empty()) return false;
  if (host == "localhost") return true;
  for (const std::string& name : listed) {
    std::string n = lower(name);
    // Listed names may be written with brackets or a final dot, as the header may. A port is not
    // cut off here, so entries should be listed without one.
    if (n.size() > 1 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (!n.empty() && n == host) return true;
  }
  return ownAddress(host);
}

// scheme://host:port with the default port written out.
std::string canonicalOrigin(std::string_view scheme, std::string_view authority) {
  auto [host, port] = splitAuthority(authority);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(scheme) + "://" + host + ":" + port;
}

}  // namespace

// Builds the handler once, even under concurrent first calls. It captures this, so the Server must
// outlive every copy handed out.
Handler Server::Handler() {
  std::call_once(handlerOnce_, [this] {
    handler_ = [this](Request& r, Response& w) {
      if (!hostAllowed(r.Header("host"), AllowedHosts)) {
        sendError(w, 403, "this console answers only at localhost, this host's addresses or a listed name");
        return;
      }
      // Browsers attach Origin to requests that other sites' pages send with such methods, so it
      // must match the scheme and host this request came in on. Clients that send no Origin, such
      // as command-line tools, are let through.
      if (r.Method != "GET" && r.Headers.count("origin") != 0) {
        std::string origin = lower(r.Header("origin"));
        size_t sep = origin.find("://");
        bool same = false;
        // Browsers send the text "null" for pages without an origin of their own, such as
        // sandboxed frames; it matches nothing here.
        if (origin != "null" && sep != std::string::npos) {
          std::string scheme = origin.substr(0, sep);
          same = canonicalOrigin(scheme, origin.substr(sep + 3)) ==
                 canonicalOrigin(r.TLS ? "https" : "http", r.Header("host"));
        }
        if (!same) {
          sendError(w, 403, "cross-origin request refused");
          return;
        }
      }
      checkedRoute(r, w);
    };
  });
  return handler_;
}

// Keeps an exception in an endpoint from reaching the caller of the handler. If the head is
// already out, the status can no longer change, so the answer simply ends where it stopped.
void Server::checkedRoute(Request& r, Response& w) {
  try {
    route(r, w);
  } catch (const std::exception& e) {
    if (!w.HeadWritten()) sendError(w, 500, e.what());
  } catch (...) {
    if (!w.HeadWritten()) sendError(w, 500, "unknown failure");
  }
}

void Server::route(Request& r, Response& w) {
  const bool get = r.Method == "GET";
  const bool post = r.Method == "POST";
  if (TestBeforeRoute) TestBeforeRoute(r);
  if (get && r.Path == "/") {
    const std::string host = r.Header("host");
    // Set before the routes run, since the one that answers sends the head and headers set
    // afterwards are ignored. Without a Host header the origin is empty and the policy omits the
    // runtime.
    w.SetHeader("content-security-policy", uiCSP(host.empty() ? "" : (r.TLS ? "https://" : "http://") + host));
  }
  // The order matters where two groups accept the same path: the first to return true ends the
  // search. A group must return false only if it has written nothing, or the next one would add to
  // its answer.
  if (routePython(r, w, get, post)) return;
  if (routeStores(r, w, get, post)) return;
  if (routeDecisions(r, w, get, post)) return;
  if (routeHistory(r, w, get)) return;
  if (routeCatalog(r, w, get, post)) return;
  if (routeModels(r, w, get)) return;
  if (routePipelines(r, w, get, post)) return;
  if (routePeers(r, w, get, post)) return;
  if (routeIngest(r, w, get, post)) return;
  if (routeJobs(r, w, get, post)) return;
  if (routeChannels(r, w, get, post)) return;
  if (routeSQL(r, w, get, post)) return;
  if (routeDocs(r, w, get, post)) return;
  if (routeAccess(r, w, get, post)) return;
  if (routeDiag(r, w, get, post)) return;
  if (routeLibraries(r, w, get, post)) return;
  if (routeNotebooks(r, w, get, post)) return;
  sendError(w, 404, "no such endpoint");
}

}  // namespace vexil::ui
