/*
 * Builds, signs, sends and checks library directory records over HTTP. Publishing and withdrawing
 * sign a text with the node's key, put it in a hand-written JSON body and send it through one
 * bounded exchange, whose status then decides the result. Listing runs the other way: it reads a
 * bounded answer, rebuilds an Entry from each record, and recomputes the canonical bytes to check
 * the signature. Signer and checker must therefore agree on every byte, which is why escaping and
 * key order are written out here instead of being left to the JSON library.
 */
#include "directory/directory.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "keys/keys.h"

namespace vexil::directory {

namespace {

constexpr std::chrono::seconds kTimeout{10};

// A JSON string literal in the directory's byte form.
void quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // An invalid sequence (overlong forms, surrogates, code points above U+10FFFF) decodes as
    // U+FFFD one byte long.
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    const size_t n = r.size;
    // The size tells a decoding failure from a genuine U+FFFD in the text, which is three bytes
    // long and is copied raw below. The two therefore produce different signed bytes.
    if (r.rune == 0xFFFD && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// The entry as it is sent, not as it is signed: the keys follow the declared order here and byte
// order in Canonical. The receiver parses it and rebuilds the canonical form, so this order does
// not affect the signature.
std::string entryText(const Entry& e) {
  std::string out = "{\"node_id\":";
  quote(out, e.NodeID);
  out += ",\"library\":";
  quote(out, e.Library);
  out += ",\"description\":";
  quote(out, e.Description);
  out += ",\"address\":";
  quote(out, e.Address);
  // In the format string the first brace of the closing three ends the placeholder and the other
  // two print one literal brace.
  out += fmt::format(",\"nodes\":{},\"published_at\":{}}}", e.Nodes, e.PublishedAt);
  return out;
}

std::string trimURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Exchange {
  base::HttpResponse head;
  std::string body;
};

// One exchange with the service. A 2xx body is kept up to keep bytes (more is an error; a negative
// keep reads none of it); of any other answer only the first kErrorBodyBytes are read.
base::Result<Exchange> exchange(const base::Context& ctx, base::HttpRequest req, int64_t keep) {
  req.timeout = kTimeout;
  Exchange ex;
  bool cut = false;
  // A private signal from the sink to end the transfer early. Its text does not reach the caller,
  // because cut marks the stop as deliberate.
  const base::Status stop = base::Error("enough of the answer was read");
  auto sink = [&](const base::HttpResponse& head, std::string_view piece) -> base::Status {
    // Saved on each piece, since a transfer the sink stops returns an error and no head.
    ex.head = head;
    const bool good = head.status >= 200 && head.status <= 299;
    if (good && keep < 0) {
      cut = true;
      return stop;
    }
    // A negative keep with a 2xx status has already returned, so the cast cannot wrap.
    const size_t cap = good ? static_cast<size_t>(keep) : kErrorBodyBytes;
    // Exactly cap bytes still fit. Past that, a good answer is an error, because a truncated list
    // would be useless, while an error answer is just cut to its first bytes for quoting.
    if (ex.body.size() + piece.size() > cap) {
      ex.body.append(piece.substr(0, cap - ex.body.size()));
      if (good) return base::Errorf("the directory's answer is larger than {} bytes", keep);
      cut = true;
      return stop;
    }
    ex.body.append(piece);
    return base::Status();
  };
  auto r = base::HttpStream(ctx, req, sink);
  if (!r.ok()) {
    // Without cut, the failure is a transport error or an oversized good answer, and goes back as
    // it is.
    if (!cut) return r.status();
    return ex;
  }
  ex.head = *r;
  return ex;
}

// Turns a non-2xx answer into an error quoting its body. The cut comes before the trim: two spaces
// and 300 letters are cut to 200 bytes, then quoted as 198 letters.
base::Status judge(const Exchange& ex) {
  if (ex.head.status >= 200 && ex.head.status <= 299) return base::Status();
  std::string body = ex.body.substr(0, std::min(ex.body.size(), kErrorBodyBytes));
  return base::Errorf("the directory answered {}: {}", ex.head.status_text, trim(body));
}

std::string textOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Yields 0 for a missing key and for strings or fractional numbers, so a malformed count cannot
// fail the parse.
int64_t intOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return 0;
}

}  // namespace

// Any change to the key order, spacing or escaping here invalidates the signatures already made.
// "node_id" precedes "nodes" because '_' (0x5F) sorts before 's' (0x73).
std::string Canonical(const Entry& e) {
  std::string out = "{\"address\":";
  quote(out, e.Address);
  out += ",\"description\":";
  quote(out, e.Description);
  out += ",\"library\":";
  quote(out, e.Library);
  out += ",\"node_id\":";
  quote(out, e.NodeID);
  out += fmt::format(",\"nodes\":{},\"published_at\":{}}}", e.Nodes, e.PublishedAt);
  return out;
}

std::string NodeIDOf(std::string_view pub) { return keys::Fingerprint(pub); }

// The first failing check names the problem. Lengths are checked before the key and signature are
// used, and the node id before the signature, so an entry correctly signed by some other node's
// key is reported as a node id mismatch.
base::Status Verify(const Entry& e, std::string_view pubHex, std::string_view sigHex) {
  auto pub = base::HexDecode(pubHex);
  if (!pub.ok() || pub->size() != keys::kPublicKeySize) return base::Error("bad public key");
  auto sig = base::HexDecode(sigHex);
  if (!sig.ok() || sig->size() != keys::kSignatureSize) return base::Error("bad signature");
  if (NodeIDOf(*pub) != e.NodeID) return base::Error("node id is not the hash of the key");
  if (!keys::VerifyOp(*pub, Canonical(e), *sig)) return base::Error("signature does not verify");
  return base::Status();
}

base::Json EntryJson(const Entry& e) {
  base::Json j = base::Json::object();
  j["node_id"] = e.NodeID;
  j["library"] = e.Library;
  j["description"] = e.Description;
  j["address"] = e.Address;
  j["nodes"] = e.Nodes;
  j["published_at"] = e.PublishedAt;
  return j;
}

Entry EntryFromJson(const base::Json& v) {
  Entry e;
  // The default entry has an empty node id, which no key hashes to, so it cannot pass Verify.
  if (!v.is_object()) return e;
  e.NodeID = textOf(v, "node_id");
  e.Library = textOf(v, "library");
  e.Description = textOf(v, "description");
  e.Address = textOf(v, "address");
  e.Nodes = intOf(v, "nodes");
  e.PublishedAt = intOf(v, "published_at");
  return e;
}

base::Status Publish(std::string_view url, Entry e, std::string_view privSeed, std::string_view pub,
                     const base::Context& ctx) {
  const std::string self = NodeIDOf(pub);
  if (e.NodeID.empty()) e.NodeID = self;
  if (e.NodeID != self) return base::Error("the entry's node id is not this node's");
  // A reader rebuilds the canonical bytes from the decoded entry, where an invalid byte is already
  // U+FFFD: the texts are made valid before signing, or the entry could never verify.
  for (std::string* t : {&e.Library, &e.Description, &e.Address}) *t = base::ValidUtf8(*t);
  // Signing must follow both the node id default and the text repair, since those fields are part
  // of the signed bytes. The entry was taken by value, so the caller's copy keeps its original
  // texts.
  const std::string sig = keys::SignOp(privSeed, Canonical(e));
  std::string body = "{\"entry\":" + entryText(e) + ",\"pubkey\":";
  quote(body, base::HexEncode(pub));
  body += ",\"sig\":";
  quote(body, base::HexEncode(sig));
  body += "}";
  base::HttpRequest req;
  req.method = "PUT";
  req.url = trimURL(url) + "/v1/dir/" + e.NodeID;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  // A keep of -1 skips the body of a successful answer; only the status matters. An error body is
  // still read so that judge can quote it.
  ASSIGN_OR_RETURN(Exchange ex, exchange(ctx, std::move(req), -1));
  return judge(ex);
}

base::Status Unpublish(std::string_view url, std::string_view privSeed, std::string_view pub,
                       const base::Context& ctx) {
  // The signed text is the label followed by the current time, such as "unpublish:1700000000123".
  // The label keeps it distinct from a signed entry, which starts with a brace, and the time lets
  // the service refuse an old request.
  const std::string nonce = std::string(kUnpublishLabel) + std::to_string(nowMs());
  const std::string sig = keys::SignOp(privSeed, nonce);
  std::string body = "{\"nonce\":";
  quote(body, nonce);
  body += ",\"pubkey\":";
  quote(body, base::HexEncode(pub));
  body += ",\"sig\":";
  quote(body, base::HexEncode(sig));
  body += "}";
  base::HttpRequest req;
  req.method = "DELETE";
  req.url = trimURL(url) + "/v1/dir/" + NodeIDOf(pub);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  ASSIGN_OR_RETURN(Exchange ex, exchange(ctx, std::move(req), -1));
  return judge(ex);
}

base::Result<std::vector<Listed>> List(std::string_view url, const base::Context& ctx) {
  base::HttpRequest req;
  req.url = trimURL(url) + "/v1/dir";
  ASSIGN_OR_RETURN(Exchange ex, exchange(ctx, std::move(req), kMaxListBytes));
  if (ex.head.status < 200 || ex.head.status > 299) {
    return base::Errorf("the directory answered {}", ex.head.status_text);
  }
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(ex.body));
  std::vector<Listed> out;
  // A null document, or an object whose "entries" is missing or null, is an empty directory; any
  // other wrong shape is an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Error("the directory's list is not a JSON object");
  auto entries = doc.find("entries");
  if (entries == doc.end() || entries->is_null()) return out;
  if (!entries->is_array()) return base::Error("the directory's entries are not a list");
  // A bad record does not fail the list. It keeps its place in the output, unverified and with its
  // problem named.
  for (const base::Json& rec : *entries) {
    Listed l;
    if (rec.is_object()) {
      auto e = rec.find("entry");
      if (e != rec.end()) l.entry = EntryFromJson(*e);
    }
    // A record that is no object gets the same message as one without a key, whose empty text
    // fails Verify's length check.
    base::Status v = rec.is_object() ? Verify(l.entry, textOf(rec, "pubkey"), textOf(rec, "sig"))
                                     : base::Error("bad public key");
    l.Verified = v.ok();
    if (!v.ok()) l.Problem = v.message();
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vexil::directory
