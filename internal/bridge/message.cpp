/*
 * Turns bridge records into JSON and back and carries them over a connection as length-prefixed
 * frames. Outgoing, WriteMessage encodes a record and WriteFrame puts the length before it.
 * Incoming, ReadFrame checks the length and returns the body, parseObject limits the nesting and
 * builds a tree, and the Decode functions take fields out of it by name. The text and the tree are
 * held in Scrubbed and ScrubbedJson, while the decoded record is the caller's to wipe. Fields are
 * filled in turn, so a record can be partly set after a failure. FdConn provides a connection over
 * plain file descriptors.
 */
#include "bridge/message.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/encoding.h"
#include "base/json.h"

namespace quillfort::bridge {

namespace {

// Bridge records nest three levels at most; anything much deeper is refused before parsing.
constexpr int kMaxDepth = 16;

// A buffer that is wiped when it goes out of scope.
struct Scrubbed {
  std::string s;
  Scrubbed() = default;
  explicit Scrubbed(std::string v) : s(std::move(v)) {}
  ~Scrubbed() { base::Wipe(s); }
  // Not copyable, so a second buffer cannot come about by accident.
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
};

// Recurses once per nesting level, which stays shallow because parseObject refuses deep text
// before a tree exists.
void wipeJson(base::Json& v) {
  if (v.is_string()) {
    base::Wipe(v.get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) wipeJson(child);
  }
}

// Holds a parsed tree and wipes its strings when done.
struct ScrubbedJson {
  base::Json j;
  ~ScrubbedJson() { wipeJson(j); }
};

// Counts open brackets outside strings in one pass without recursion: 16 levels pass and the 17th
// is refused. Mismatched brackets are left for the parser to reject.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it still do not count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parses an object without keeping any copy of the text besides the tree.
base::Status parseObject(std::string_view text, base::Json& out) {
  if (tooDeep(text)) return base::Error("invalid json: nested too deeply");
  // The parser reports bad text by throwing; the exception stops here and becomes a status like
  // other failures.
  try {
    out = base::Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::Error(std::string("invalid json: ") + e.what());
  } catch (...) {
    return base::Error("invalid json");
  }
  if (!out.is_object()) return base::Error("invalid json: not an object");
  return {};
}

// Treats an explicit null like a missing key, so callers need only one check.
const base::Json* member(base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null key succeeds and leaves out as it was; any other type than a string is an
// error. The value is moved out of the tree, not copied, so obj no longer holds it afterwards.
base::Status takeString(base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: {} is not a string", key);
  // Clears the previous value before the assignment replaces it.
  base::Wipe(out);
  out = std::move(it->get_ref<std::string&>());
  return {};
}

base::Status takeBool(base::Json& obj, const char* key, bool& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return base::Errorf("json: {} is not true or false", key);
  out = v->get<bool>();
  return {};
}

// Quotes into a temporary, which is wiped because it holds the same text. With HTML escaping on,
// characters such as "<" grow, so the result can be much longer than s.
void appendString(std::string& out, std::string_view s) {
  std::string q = base::JsonQuote(s, /*escape_html=*/true);
  out += q;
  base::Wipe(q);
}

// Appends ,"key":"value" (or without the comma first) when value is not empty.
void appendField(std::string& out, bool& first, const char* key, std::string_view value,
                 bool omit_empty = true) {
  if (omit_empty && value.empty()) return;
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  appendString(out, value);
}

void appendRequest(std::string& out, const Request& r) {
  out += '{';
  bool first = true;
  // The type is written even when empty, so the object always has this member and the fields after
  // it always need a comma.
  appendField(out, first, "type", r.Type, /*omit_empty=*/false);
  appendField(out, first, "url", r.URL);
  appendField(out, first, "id", r.ID);
  out += '}';
}

// Estimates the encoded size so that the output seldom has to grow; a string that grows leaves its
// old contents behind in freed memory. The sum is doubled to leave room for escapes: an error of
// 10 bytes and nothing else gives (128 + 10) * 2 = 276.
size_t sizeHint(const Response& r) {
  size_t n = 128 + r.Error.size() + r.Username.size() + r.Password.size();
  for (const Login& l : r.Logins) n += 48 + l.ID.size() + l.Title.size() + l.Username.size();
  return n * 2;
}

// Checks the type itself because the request inside an envelope has not passed through parseObject
// on its own.
base::Status decodeRequestObject(base::Json& obj, Request& out) {
  if (!obj.is_object()) return base::Error("json: request is not an object");
  RETURN_IF_ERROR(takeString(obj, "type", out.Type));
  RETURN_IF_ERROR(takeString(obj, "url", out.URL));
  return takeString(obj, "id", out.ID);
}

}  // namespace

void WipeRequest(Request& r) {
  base::Wipe(r.Type);
  base::Wipe(r.URL);
  base::Wipe(r.ID);
}

void WipeResponse(Response& r) {
  base::Wipe(r.Error);
  base::Wipe(r.Username);
  base::Wipe(r.Password);
  for (Login& l : r.Logins) {
    base::Wipe(l.ID);
    base::Wipe(l.Title);
    base::Wipe(l.Username);
  }
}

std::string EncodeRequest(const Request& r) {
  std::string out;
  out.reserve(64 + 2 * (r.Type.size() + r.URL.size() + r.ID.size()));
  appendRequest(out, r);
  return out;
}

std::string EncodeResponse(const Response& r) {
  std::string out;
  out.reserve(sizeHint(r));
  out += '{';
  bool first = true;
  appendField(out, first, "error", r.Error);
  // The error is left out when empty, so only then is "locked" the first member. It is always
  // written, which is why everything after it can start with a comma.
  if (!first) out += ',';
  first = false;
  out += r.Locked ? "\"locked\":true" : "\"locked\":false";
  if (r.Hello) out += ",\"hello\":true";
  if (!r.Logins.empty()) {
    out += ",\"logins\":[";
    for (size_t i = 0; i < r.Logins.size(); ++i) {
      if (i > 0) out += ',';
      const Login& l = r.Logins[i];
      out += "{\"id\":";
      appendString(out, l.ID);
      out += ",\"title\":";
      appendString(out, l.Title);
      out += ",\"username\":";
      appendString(out, l.Username);
      out += '}';
    }
    out += ']';
  }
  appendField(out, first, "username", r.Username);
  appendField(out, first, "password", r.Password);
  out += '}';
  return out;
}

std::string EncodeEnvelope(const Envelope& e) {
  std::string out;
  out.reserve(96 + 2 * (e.Token.size() + e.Req.Type.size() + e.Req.URL.size() + e.Req.ID.size()));
  out += "{\"token\":";
  appendString(out, e.Token);
  out += ",\"request\":";
  appendRequest(out, e.Req);
  out += '}';
  return out;
}

std::string EncodeAddress(const Address& a) {
  std::string out = "{\"port\":" + std::to_string(a.Port) + ",\"token\":";
  appendString(out, a.Token);
  out += '}';
  return out;
}

base::Status DecodeRequest(std::string_view text, Request& out) {
  // Declared before anything that can fail, so the tree is wiped on the early returns as well.
  ScrubbedJson j;
  RETURN_IF_ERROR(parseObject(text, j.j));
  return decodeRequestObject(j.j, out);
}

base::Status DecodeResponse(std::string_view text, Response& out) {
  ScrubbedJson j;
  RETURN_IF_ERROR(parseObject(text, j.j));
  RETURN_IF_ERROR(takeString(j.j, "error", out.Error));
  RETURN_IF_ERROR(takeBool(j.j, "locked", out.Locked));
  RETURN_IF_ERROR(takeBool(j.j, "hello", out.Hello));
  auto it = j.j.find("logins");
  if (it != j.j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error("json: logins is not a list");
    // A list in the message replaces the caller's, while a missing or null one leaves it alone.
    out.Logins.clear();
    for (base::Json& item : *it) {
      if (!item.is_object()) return base::Error("json: a login is not an object");
      Login l;
      // Absent login fields are not an error and keep their defaults; one of the wrong type fails
      // the whole response.
      RETURN_IF_ERROR(takeString(item, "id", l.ID));
      RETURN_IF_ERROR(takeString(item, "title", l.Title));
      RETURN_IF_ERROR(takeString(item, "username", l.Username));
      out.Logins.push_back(std::move(l));
    }
  }
  RETURN_IF_ERROR(takeString(j.j, "username", out.Username));
  return takeString(j.j, "password", out.Password);
}

base::Status DecodeEnvelope(std::string_view text, Envelope& out) {
  ScrubbedJson j;
  RETURN_IF_ERROR(parseObject(text, j.j));
  RETURN_IF_ERROR(takeString(j.j, "token", out.Token));
  auto it = j.j.find("request");
  // An envelope without a request still decodes successfully, with out.Req unchanged.
  if (it == j.j.end() || it->is_null()) return {};
  return decodeRequestObject(*it, out.Req);
}

base::Status DecodeAddress(std::string_view text, Address& out) {
  ScrubbedJson j;
  RETURN_IF_ERROR(parseObject(text, j.j));
  const base::Json* port = member(j.j, "port");
  if (port != nullptr) {
    // Both ends are inclusive, so 0 passes here and a caller that needs a usable port must check
    // for it. Fractions and quoted numbers are refused.
    if (!port->is_number_integer() || port->get<int64_t>() < 0 || port->get<int64_t>() > 65535) {
      return base::Error("json: port is not a port number");
    }
    out.Port = static_cast<int>(port->get<int64_t>());
  }
  return takeString(j.j, "token", out.Token);
}

base::Result<std::string> ReadFrame(base::Conn& c) {
  unsigned char prefix[4];
  RETURN_IF_ERROR(base::ReadFull(c, prefix, sizeof prefix));
  // Lowest byte first: the bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513. Each byte is widened before
  // shifting so that the top one cannot overflow a signed int.
  uint32_t n = uint32_t(prefix[0]) | uint32_t(prefix[1]) << 8 | uint32_t(prefix[2]) << 16 |
               uint32_t(prefix[3]) << 24;
  // Must come before the allocation below, since the length is whatever the other side sent.
  if (n > kMaxMessage) return base::Errorf("a message of {} bytes", n);
  std::string body(n, '\0');
  base::Status st = base::ReadFull(c, body.data(), n);
  if (!st.ok()) {
    base::Wipe(body);
    if (st.Is(base::ErrEOF)) return base::ErrUnexpectedEOF;  // the length came, the body did not
    return st;
  }
  return body;
}

base::Status WriteFrame(base::Conn& c, std::string_view body) {
  // Checked before the cast to 32 bits and before any byte is written, so a refused message leaves
  // the stream untouched.
  if (body.size() > kMaxMessage) return base::Error("message too large");
  // Prefix and body go out in one Write. The frame is a second copy of the body, so it is wiped as
  // well.
  Scrubbed frame;
  frame.s.resize(4 + body.size());
  auto n = static_cast<uint32_t>(body.size());
  frame.s[0] = static_cast<char>(n & 0xff);
  frame.s[1] = static_cast<char>((n >> 8) & 0xff);
  frame.s[2] = static_cast<char>((n >> 16) & 0xff);
  frame.s[3] = static_cast<char>((n >> 24) & 0xff);
  if (!body.empty()) std::memcpy(frame.s.data() + 4, body.data(), body.size());
  return c.Write(frame.s.data(), frame.s.size());
}

namespace {

// Shared by the ReadMessage overloads, which differ only in the decoder. The body is held in a
// Scrubbed while it is decoded, whether or not that succeeds.
template <typename T, typename Decode>
base::Status readAs(base::Conn& c, T& out, Decode decode) {
  auto body = ReadFrame(c);
  if (!body.ok()) return body.status();
  Scrubbed b(std::move(*body));
  return decode(b.s, out);
}

}  // namespace

base::Status ReadMessage(base::Conn& c, Request& out) { return readAs(c, out, DecodeRequest); }
base::Status ReadMessage(base::Conn& c, Response& out) { return readAs(c, out, DecodeResponse); }
base::Status ReadMessage(base::Conn& c, Envelope& out) { return readAs(c, out, DecodeEnvelope); }

base::Status WriteMessage(base::Conn& c, const Request& r) {
  Scrubbed s(EncodeRequest(r));
  return WriteFrame(c, s.s);
}
base::Status WriteMessage(base::Conn& c, const Response& r) {
  Scrubbed s(EncodeResponse(r));
  return WriteFrame(c, s.s);
}
base::Status WriteMessage(base::Conn& c, const Envelope& e) {
  Scrubbed s(EncodeEnvelope(e));
  return WriteFrame(c, s.s);
}

// ---- FdConn -----------------------------------------------------------------------------------

FdConn::~FdConn() {
  if (owned_) Close();
}

base::Result<size_t> FdConn::Read(void* buf, size_t n) {
  if (rfd_ < 0) return base::ErrClosed;
  // A read of zero bytes returns 0, which would otherwise be taken for the end of input below.
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t r = ::read(rfd_, buf, n);
    // May be fewer bytes than asked for; callers that need an exact count loop, as ReadFrame does
    // through base::ReadFull.
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return base::ErrEOF;
    if (errno == EINTR) continue;
    return base::Errorf("read: {}", std::strerror(errno));
  }
}

base::Status FdConn::Write(const void* buf, size_t n) {
  if (wfd_ < 0) return base::ErrClosed;
  const char* p = static_cast<const char*>(buf);
  // write may accept only part of the buffer, so this goes on from where it stopped. On an error,
  // some bytes may already have gone out.
  while (n > 0) {
    ssize_t r = ::write(wfd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

base::Status FdConn::Close() {
  if (owned_) {
    if (rfd_ >= 0) ::close(rfd_);
    // One descriptor may serve both directions, and closing its number twice could close an
    // unrelated file opened in between.
    if (wfd_ >= 0 && wfd_ != rfd_) ::close(wfd_);
  }
  // Done even when the descriptors are not owned: they stay open, but this object stops using
  // them, later reads and writes give ErrClosed, and a second Close does nothing.
  rfd_ = -1;
  wfd_ = -1;
  return {};
}

}  // namespace quillfort::bridge
