#include "invite/invite.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"

namespace vexil::invite {

namespace {

// ---- URL reading, following the rules of the common URL parsers links are read with ----------

enum class Mode { kPath, kHost, kFragment, kQuery };

// Decodes percent escapes in one pass, or fails on the first malformed one. Path and fragment are
// treated alike; a query also turns "+" into a blank, and a host accepts fewer escapes. The result
// may hold any byte outside the host mode, so callers check the decoded text for characters they
// can't accept.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" at the end, i + 2 equals the size and the
      // escape is refused. The quoted part is cut to what is left.
      if (i + 2 >= s.size() || base::HexDigit(s[i + 1]) < 0 || base::HexDigit(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      // In a host only bytes outside ASCII may be escaped, and "%25" (the percent sign of an
      // IPv6 zone): an escaped control character or blank must not reach the dialler.
      if (mode == Mode::kHost && base::HexDigit(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A first digit below 8 means a byte under 0x80, so even "%41" (the letter A) is refused
        // in a host, while "%C3" passes.
        return base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(base::HexDigit(s[i + 1]) * 16 + base::HexDigit(s[i + 2]));
      // Skipping the digits keeps decoded text from being decoded again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct Url {
  std::string scheme;      // lower case
  std::string host;        // authority without user info, unescaped
  // Its escapes are known to be well-formed, but it still has its leading slash and is not
  // decoded.
  std::string raw_path;    // as written
  std::string raw_query;
  std::string fragment;    // unescaped
  // First value of each query key.
  std::map<std::string, std::string> query;
};

// Checks the shape only: nothing, or a colon and digits. A bare ":" and ":99999" both pass here;
// Parse applies the range 1 to 65535 later.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Status ParseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    // With brackets, only the text after the last "]" is a port, so the colons inside an IPv6
    // address are not mistaken for its start.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Errorf("invalid port {} after host", base::Quote(colon_port));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return base::Errorf("invalid port {} after host", base::Quote(colon_port));
    }
  }
  // The port stays in the result; Parse and ParseReply split it off themselves.
  ASSIGN_OR_RETURN(*out, Unescape(host, Mode::kHost));
  return base::Status();
}

// Never fails: a pair that can't be read is skipped. "a=1&a=2&b;c=3&d=%zz" leaves just a=1. A key
// without "=" gets an empty value.
void ParseQuery(std::string_view q, std::map<std::string, std::string>* out) {
  while (!q.empty()) {
    std::string_view pair = q;
    auto amp = q.find('&');
    if (amp != std::string_view::npos) {
      pair = q.substr(0, amp);
      q.remove_prefix(amp + 1);
    } else {
      q = {};
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = Unescape(k, Mode::kQuery);
    auto val = Unescape(v, Mode::kQuery);
    // A pair dropped here does not count as the first of its key, so in "udp=%zz&udp=h:9" the
    // second value is the one kept.
    if (!key.ok() || !val.ok()) continue;
    out->emplace(*key, *val);  // the first value of a key counts
  }
}

// Takes the text before any "#". A failure can leave u partly filled, so ParseUrl returns the
// error instead of u.
base::Status ParseUrlBody(std::string_view raw, Url* u) {
  // The bytes are read as unsigned; as signed char, those of UTF-8 text would be negative and
  // count as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      u->scheme = std::string(raw.substr(0, i));
      std::transform(u->scheme.begin(), u->scheme.end(), u->scheme.begin(), ::tolower);
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is cut off before the authority is looked for, so a "/" or "@" inside a query value
  // can't shift the host or the path.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    // Without a slash after the authority the path is empty, not a copy of the host.
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the user info, which is dropped without being looked at.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    RETURN_IF_ERROR(ParseHost(authority, &u->host));
  }
  // The path must be well-formed even though callers decode it themselves.
  RETURN_IF_ERROR(Unescape(rest, Mode::kPath).status());
  u->raw_path = std::string(rest);
  ParseQuery(u->raw_query, &u->query);
  return base::Status();
}

base::Result<Url> ParseUrl(std::string_view raw) {
  Url u;
  std::string_view body = raw, frag;
  bool has_frag = false;
  // The fragment goes first, at the first "#", so any "?", "/" or further "#" in it stays part of
  // it.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    body = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    has_frag = true;
  }
  base::Status st = ParseUrlBody(body, &u);
  if (!st.ok()) return base::WrapAs(st, fmt::format("parse {}: {}", base::Quote(body), st.message()));
  if (has_frag) {
    auto f = Unescape(frag, Mode::kFragment);
    if (!f.ok()) {
      return base::WrapAs(f.status(),
                          fmt::format("parse {}: {}", base::Quote(raw), f.status().message()));
    }
    u.fragment = *f;
  }
  return u;
}

// Needed before ParseUrl: a line break in front of a pasted link would be refused as a control
// character, and one at the end would become part of the fragment, that is, of the node id or
// token.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Removes one slash only: "//lib" leaves "/lib", which Parse then refuses as a library name.
std::string_view StripSlash(std::string_view p) {
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  return p;
}

// Reads the whole text as an unsigned decimal no greater than max. Signs, blanks, trailing
// characters ("70x") and overflow fail, and out is then left as it was; leading zeros are
// accepted.
bool ParseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// ---- Escaping -------------------------------------------------------------------------------

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Bytes of 0x80 and above fall outside these ranges, so the callers escape UTF-8 text byte by
// byte.
bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The byte must be unsigned: a negative value shifted right would index before the digit table.
// 0xE9 gives "%E9".
void PercentByte(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// ---- Issued invitations ---------------------------------------------------------------------

struct Record {
  std::string secret;
  // Issue time in Unix milliseconds. A record read without one keeps 0 and so counts as long
  // expired.
  int64_t at = 0;
  bool used = false;
  std::string node;  // the node the invitation admitted first; empty until one used it
};

std::string InvitesPath(const std::string& dir) {
  return base::JoinPath(base::JoinPath(dir, ".vexil"), "invites.json");
}

int64_t TTLMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(InviteTTL).count();
}

// An "at" as a Unix millisecond count: integers as they are, other numbers truncated when they
// fit (a cast of one that does not fit is undefined), nothing otherwise.
std::optional<int64_t> AtMillis(const base::Json& v) {
  // Unsigned values are tested first, so that a count above the int64_t maximum is refused instead
  // of wrapping to a negative time.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();
  // 2^63 is exactly representable; every double below it (and at or above -2^63) fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(d >= -kTwo63 && d < kTwo63)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Returns the records still valid, in file order. A missing, unreadable or damaged file gives an
// empty list, not an error. Since expired records are left out, the next caller that writes the
// list back also removes them from the file.
std::vector<Record> ReadUnexpired(const std::string& dir, const base::Clock& clock) {
  std::vector<Record> out;
  auto text = base::ReadFile(InvitesPath(dir));
  if (!text.ok()) return out;
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_array()) return out;
  int64_t cutoff = clock.UnixMillis() - TTLMillis();
  for (const auto& item : *doc) {
    // An entry that is no object voids the whole list, whereas a field that is absent or of the
    // wrong type just keeps its default.
    if (!item.is_object()) return {};  // a damaged file counts as empty
    Record r;
    auto s = item.find("secret");
    if (s != item.end() && s->is_string()) r.secret = s->get<std::string>();
    auto at = item.find("at");
    if (at != item.end() && at->is_number()) {
      auto ms = AtMillis(*at);
      if (!ms) return {};  // a time no issue wrote: the file is damaged
      r.at = *ms;
    }
    auto used = item.find("used");
    if (used != item.end() && used->is_boolean()) r.used = used->get<bool>();
    auto node = item.find("node");
    if (node != item.end() && node->is_string()) r.node = node->get<std::string>();
    // The comparison is strict: with a lifetime of 24 hours (86,400,000 ms), a record exactly that
    // old has expired.
    if (r.at > cutoff) out.push_back(std::move(r));
  }
  return out;
}

// Gives each directory one mutex for the life of the process. registry_mu guards only the map;
// entries are not erased, so the returned reference stays valid after it is released. The key is
// the text of dir, so callers exclude each other when they spell the directory the same way.
std::mutex& DirLock(const std::string& dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& m = locks[dir];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// Escapes a name so that it stays one path segment: "/", "?", "#" and "%" are all escaped. "+" can
// stay, because Unescape changes it only in a query.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

// The counterpart of Unescape for a query: a blank becomes "+", so a real "+" must become "%2B".
// "h:9" is written "h%3A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

// A node id as a link's fragment: a real id (hex) is written as it is, anything else a link
// read earlier may have carried ("%", blanks) escaped so the link reads back the same.
static std::string FragmentEscape(std::string_view s) {
  constexpr std::string_view kept = "$&+,/:;=?@!()*";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      PercentByte(out, c);
    }
  }
  return out;
}

std::string FormatMeet(const std::string& host, int port, const std::string& library,
                       const std::string& node_id, const std::string& udp,
                       const std::string& secret, const std::vector<std::string>& dht) {
  // A "%" in a host (an IPv6 zone, or one read from "%25") is written escaped, as it was read.
  std::string host_text;
  for (char c : host) host_text += c == '%' ? std::string("%25") : std::string(1, c);
  std::string link = "vexil://" + base::JoinHostPort(host_text, port) + "/" + PathEscape(library);
  std::string dht_text;
  for (size_t i = 0; i < dht.size(); ++i) {
    // Contacts are joined with plain commas; QueryEscape writes these as "%2C", and ParseQuery has
    // decoded them again by the time Parse splits the list.
    if (i) dht_text += ',';
    dht_text += dht[i];
  }
  // Query keys in alphabetical order.
  std::vector<std::pair<std::string_view, std::string_view>> q;
  // Empty values are left out entirely, which Parse reads back as empty. The pairs are views, so
  // dht_text, secret and udp must outlive q.
  if (!dht_text.empty()) q.emplace_back("dht", dht_text);
  if (!secret.empty()) q.emplace_back("inv", secret);
  if (!udp.empty()) q.emplace_back("udp", udp);
  for (size_t i = 0; i < q.size(); ++i) {
    link += i == 0 ? '?' : '&';
    link += QueryEscape(q[i].first);
    link += '=';
    link += QueryEscape(q[i].second);
  }
  link += '#';
  link += FragmentEscape(node_id);
  return link;
}

std::string Format(const std::string& host, int port, const std::string& library,
                   const std::string& node_id) {
  return FormatMeet(host, port, library, node_id, "", "", {});
}

std::string FormatUDP(const std::string& host, int port, const std::string& library,
                      const std::string& node_id, const std::string& udp) {
  return FormatMeet(host, port, library, node_id, udp, "", {});
}

std::string FormatFull(const std::string& host, int port, const std::string& library,
                       const std::string& node_id, const std::string& udp,
                       const std::string& secret) {
  return FormatMeet(host, port, library, node_id, udp, secret, {});
}

// Checks the parts in turn and returns the first failure, so an Invite is handed out only when
// host, port, library and node id have all passed. The query values are optional.
base::Result<Invite> Parse(std::string_view link) {
  ASSIGN_OR_RETURN(Url u, ParseUrl(TrimSpace(link)));
  if (u.scheme != "vexil") return base::Error("not a vexil:// link");
  auto hp = base::SplitHostPortText(u.host);
  if (!hp.ok()) {
    return base::WrapAs(hp.status(), "the link has no host:port: " + hp.status().message());
  }
  Invite inv;
  inv.Host = hp->first;
  const std::string& port_text = hp->second;
  uint64_t port = 0;
  // This also refuses the empty port of "h:", which ParseHost lets through, and port 0.
  if (!ParseDecimal(port_text, 65535, &port) || port < 1) {
    return base::Errorf("bad port {}", base::Quote(port_text));
  }
  inv.Port = static_cast<int>(port);
  // The slash is removed before decoding, so an escaped slash at the start is not taken for the
  // separator. The name is checked after decoding, so "a%2Fb" is refused just like "a/b".
  auto lib = Unescape(StripSlash(u.raw_path), Mode::kPath);
  if (!lib.ok() || lib->empty() || lib->find('/') != std::string::npos) {
    return base::Error("the link names no library");
  }
  inv.Library = *lib;
  if (u.fragment.size() < 16) return base::Error("the link carries no node id");
  inv.NodeID = u.fragment;
  if (auto it = u.query.find("udp"); it != u.query.end() && !it->second.empty()) {
    auto split = base::SplitHostPortText(it->second);
    if (!split.ok()) {
      return base::WrapAs(split.status(),
                          "the link's udp mapping is not host:port: " + split.status().message());
    }
    // Split only to check its form; the value is kept as one text.
    inv.UDP = it->second;
  }
  if (auto it = u.query.find("dht"); it != u.query.end() && !it->second.empty()) {
    std::string_view rest = it->second;
    for (;;) {
      auto comma = rest.find(',');
      // Without a comma, substr up to npos takes all that is left, which is the last contact. One
      // malformed contact refuses the whole link.
      std::string_view piece = rest.substr(0, comma);
      if (!base::SplitHostPortText(piece).ok()) {
        return base::Errorf("the link's dht contact {} is not host:port", base::Quote(piece));
      }
      inv.DHT.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The secret is not checked here; IsIssued and Claim compare it with the records in the inviting
  // directory.
  if (auto it = u.query.find("inv"); it != u.query.end()) inv.Secret = it->second;
  return inv;
}

base::Result<Reply> ParseReply(std::string_view code) {
  ASSIGN_OR_RETURN(Url u, ParseUrl(TrimSpace(code)));
  if (u.scheme != "vexil-reply") return base::Error("not a vexil-reply:// code");
  auto hp = base::SplitHostPortText(u.host);
  if (!hp.ok()) {
    return base::WrapAs(hp.status(), "the code has no host:port: " + hp.status().message());
  }
  Reply r;
  r.Addr = u.host;
  auto node = Unescape(StripSlash(u.raw_path), Mode::kPath);
  if (!node.ok() || node->size() < 16) return base::Error("the code carries no node id");
  r.NodeID = *node;
  uint64_t token = 0;
  if (!ParseDecimal(u.fragment, UINT32_MAX, &token)) return base::Error("the code carries no token");
  r.Token = static_cast<uint32_t>(token);
  return r;
}

namespace {

// Writes the records over the file of dir (compact, mode 0600 when made). The caller holds the
// directory's lock.
base::Status WriteRecords(const std::string& dir, const std::vector<Record>& records) {
  base::Json arr = base::Json::array();
  for (const auto& r : records) {
    base::Json o = base::Json::object();
    o["secret"] = r.secret;
    o["at"] = r.at;
    if (r.used) o["used"] = true;
    if (!r.node.empty()) o["node"] = r.node;
    arr.push_back(std::move(o));
  }
  // If encoding fails, the function returns before the file is touched and the earlier records
  // remain.
  ASSIGN_OR_RETURN(std::string text, base::EncodeJson(arr));
  // Replaced atomically: connection threads read this file while new invitations are issued, and
  // a torn write would lose every outstanding invitation.
  return base::WriteFileAtomic(InvitesPath(dir), text, 0600);
}

}  // namespace

base::Result<std::string> Issue(const std::string& dir, const base::Clock& clock) {
  std::string secret = base::HexEncode(base::RandomBytes(16));
  // The lock covers both the read and the write. Otherwise two issues could start from the same
  // list, and the later write would drop the earlier secret.
  std::lock_guard<std::mutex> lock(DirLock(dir));
  std::vector<Record> records = ReadUnexpired(dir, clock);
  records.push_back({secret, clock.UnixMillis(), false, ""});
  // The secret is returned only once it is on file, so no link is made that this directory would
  // not recognise.
  RETURN_IF_ERROR(WriteRecords(dir, records));
  return secret;
}

// Replaces the list with an empty one. Records of nodes that already claimed an invitation go as
// well, so Claim refuses those nodes too when they come back with the old secret.
base::Status EndIssued(const std::string& dir) {
  std::lock_guard<std::mutex> lock(DirLock(dir));
  // No file: nothing was issued here, and none is made.
  if (!base::FileExists(InvitesPath(dir))) return base::Status();
  return base::WriteFileAtomic(InvitesPath(dir), "[]", 0600);
}

bool IsIssued(const std::string& dir, const std::string& secret, const base::Clock& clock) {
  // A record read without a secret holds an empty one, which an empty argument would match.
  if (secret.empty()) return false;
  for (const auto& r : ReadUnexpired(dir, clock)) {
    // An invitation that a node has already claimed still counts as issued; only Claim looks at
    // the node.
    if (r.secret == secret) return true;
  }
  return false;
}

bool Claim(const std::string& dir, const std::string& secret, const std::string& node_id,
           const base::Clock& clock) {
  // An empty node id would be stored as if nobody had claimed the invitation, leaving it open to
  // the next node.
  if (secret.empty() || node_id.empty()) return false;
  std::lock_guard<std::mutex> lock(DirLock(dir));
  std::vector<Record> records = ReadUnexpired(dir, clock);
  for (Record& r : records) {
    if (r.secret != secret) continue;
    // A claimed invitation is only compared, not rewritten. After node A has claimed it, A gets
    // true again until the record expires, counted from the issue and not from the claim, while B
    // gets false.
    if (!r.node.empty()) return r.node == node_id;
    // The first node to use it: the invitation is that node's from now on. Unless that is on
    // file, nobody is admitted by it (a second device could otherwise use it before a restart).
    r.node = node_id;
    return WriteRecords(dir, records).ok();
  }
  return false;
}

// Address choice, in order: the given host, the node's public address, then the host of its UDP
// mapping with the node's own port. If none is available, the error tells the user what to do. The
// note explains how the link will work and may be empty.
base::Result<LinkResult> Link(const std::string& dir, const Reach& reach, const std::string& host,
                              const std::string& library, const std::string& node_id,
                              const base::Clock& clock) {
  // A mapping is used only while the node runs. It goes into the link whichever address is chosen
  // below.
  std::string udp = reach.Running ? reach.UDP : "";
  std::string addr, note;
  if (!host.empty()) {
    addr = host;
  } else if (!reach.Running) {
    return base::Error(
        "no node is running here \u2014 start it with `brelmont ui --nat` (or give a host:port "
        "for a port you forwarded)");
  } else if (!reach.Public.empty()) {
    addr = reach.Public;
    note = reach.NatError;
  } else if (udp.empty()) {
    if (reach.NatError.empty()) {
      return base::Error(
          "the node is running without --nat and has no public UDP address yet; wait a few "
          "seconds, or restart it with `brelmont ui --nat`, or give a host:port you forwarded");
    }
    return base::Errorf(
        "the node could not open a port on the router ({}) and has no public UDP address either "
        "(a symmetric NAT, or no internet): forward port {} and give that host:port, or use "
        "Tailscale",
        reach.NatError, reach.Port);
  } else {
    // With udp "h:4501" and port 7000 the address becomes "h:7000", while the link still carries
    // udp=h:4501 for punching. If the mapping does not split, the text before its last colon
    // serves as the host.
    auto mapping = base::SplitHostPortText(udp);
    std::string udp_host = mapping.ok() ? mapping->first : udp.substr(0, udp.rfind(':'));
    addr = base::JoinHostPort(udp_host, reach.Port);
    note = reach.NatError.empty() ? "the node is running without --nat" : reach.NatError;
    note += " \u2014 this link works by punching through both routers";
    // A rendezvous service takes precedence over the DHT in the note; with neither, the user is
    // told to expect a reply code.
    if (!reach.Rendezvous.empty()) {
      note += "; your friend's join announces itself at the rendezvous service and this node "
              "punches toward it on its own";
    } else if (!reach.DHT.empty()) {
      note += "; your friend's join announces itself at the circle's DHT and this node punches "
              "toward it on its own";
    } else {
      note += "; nothing in the circle is reachable from the internet to act as a rendezvous, so "
              "your friend's join may show a reply code for you to accept here";
    }
  }
  auto split = base::SplitHostPortText(addr);
  // All branches meet here, so a host given by the caller is checked for its form just like an
  // address built above.
  if (!split.ok()) return base::Errorf("not a host:port: {}", base::Quote(addr));
  // The port is written as the number it says, signed or out of range as it is; only a port that
  // is not a number (or not one an int holds) is written as 0.
  int link_port = 0;
  {
    std::string_view text = split->second;
    // from_chars accepts a minus sign but no plus, so a leading "+" is removed by hand. "+7000"
    // gives 7000, while a lone "+" is kept and fails to parse.
    if (text.size() > 1 && text[0] == '+') text.remove_prefix(1);
    int v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!text.empty() && ec == std::errc() && ptr == text.data() + text.size()) link_port = v;
  }
  const std::string& link_host = split->first;
  // Issued last, after every check on the address, so that a refused request leaves no unused
  // secret on file.
  auto secret = Issue(dir, clock);
  if (!secret.ok()) return base::Wrap(secret.status(), "recording the invitation");
  return LinkResult{FormatMeet(link_host, link_port, library, node_id, udp, *secret, reach.DHT),
                    note};
}

}  // namespace vexil::invite
