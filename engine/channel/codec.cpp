// The JSON forms of messages, attachments and "channels.json".
#include <fmt/format.h>

#include "base/format.h"
#include "channel/channel.h"

namespace vexil::channel {

using base::Json;

namespace {

// Builds the error for a field of the wrong kind, for example: "seq" is not an int64.
base::Status fieldErr(std::string_view key, std::string_view want) {
  return base::Errorf("{} is not {}", base::Quote(key), want);
}

// An absent or null key is no error and leaves out untouched, so the default of the caller's fresh
// struct stands. Only a value of another kind fails.
base::Status text(const Json& o, std::string_view key, std::string& out) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->is_null()) return base::Status();
  if (!it->is_string()) return fieldErr(key, "a string");
  out = it->get<std::string>();
  return base::Status();
}

base::Status integer(const Json& o, std::string_view key, int64_t& out) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->is_null()) return base::Status();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Status();
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return fieldErr(key, "an int64");
    out = int64_t(u);
    return base::Status();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The order matters: NaN and the range are ruled out before the cast, which is undefined for a
    // double that int64 cannot hold. The limit 9.2e18 lies just under 2^63, about 9.223e18.
    if (d != d || d < -9.2e18 || d > 9.2e18 || double(int64_t(d)) != d) return fieldErr(key, "an int64");
    out = int64_t(d);
    return base::Status();
  }
  return fieldErr(key, "a number");
}

}  // namespace

// Size and digest are written even when zero or empty; the other fields only when set, and
// AttachmentFrom reads their absence as empty again. Data and Path go out whenever they are
// filled, so the caller must clear what the reader should not get.
Json AttachmentJson(const Attachment& a) {
  Json o = Json::object();
  if (!a.Name.empty()) o["name"] = a.Name;
  if (!a.Type.empty()) o["type"] = a.Type;
  o["size"] = a.Size;
  o["sha256"] = a.SHA256;
  if (!a.Data.empty()) o["data"] = a.Data;
  if (!a.Path.empty()) o["path"] = a.Path;
  return o;
}

// Checks only the JSON kind of each field. A missing digest reads as empty and a negative size
// passes, so rules on the values belong to the caller.
base::Result<Attachment> AttachmentFrom(const Json& v) {
  if (!v.is_object()) return base::Error("an attachment is not an object");
  Attachment a;
  RETURN_IF_ERROR(text(v, "name", a.Name));
  RETURN_IF_ERROR(text(v, "type", a.Type));
  RETURN_IF_ERROR(integer(v, "size", a.Size));
  RETURN_IF_ERROR(text(v, "sha256", a.SHA256));
  RETURN_IF_ERROR(text(v, "data", a.Data));
  RETURN_IF_ERROR(text(v, "path", a.Path));
  return a;
}

// The body is written even when null. Sequence numbers of 0 are left out, and MessageFrom reads
// them back as 0, so 0 stands for not set.
Json MessageJson(const Message& m) {
  Json o = Json::object();
  o["_id"] = m.ID;
  o["channel"] = m.Channel;
  o["from"] = m.From;
  if (!m.FromName.empty()) o["from_name"] = m.FromName;
  o["to"] = m.To;
  if (!m.Thread.empty()) o["thread"] = m.Thread;
  if (!m.InReplyTo.empty()) o["in_reply_to"] = m.InReplyTo;
  o["body"] = m.Body;
  o["ts"] = m.TS;
  if (m.Seq != 0) o["seq"] = m.Seq;
  if (m.RSeq != 0) o["rseq"] = m.RSeq;
  if (!m.Status.empty()) o["status"] = m.Status;
  if (!m.Attachments.empty()) {
    Json list = Json::array();
    for (const Attachment& a : m.Attachments) list.push_back(AttachmentJson(a));
    o["attachments"] = std::move(list);
  }
  return o;
}

// The first field of a wrong kind ends the reading with its error. Unknown keys are ignored, and
// the body is taken as it is, whatever its JSON kind.
base::Result<Message> MessageFrom(const Json& v) {
  if (!v.is_object()) return base::Error("a message is not an object");
  Message m;
  RETURN_IF_ERROR(text(v, "_id", m.ID));
  RETURN_IF_ERROR(text(v, "channel", m.Channel));
  RETURN_IF_ERROR(text(v, "from", m.From));
  RETURN_IF_ERROR(text(v, "from_name", m.FromName));
  RETURN_IF_ERROR(text(v, "to", m.To));
  RETURN_IF_ERROR(text(v, "thread", m.Thread));
  RETURN_IF_ERROR(text(v, "in_reply_to", m.InReplyTo));
  if (auto it = v.find("body"); it != v.end()) m.Body = *it;
  RETURN_IF_ERROR(integer(v, "ts", m.TS));
  RETURN_IF_ERROR(integer(v, "seq", m.Seq));
  RETURN_IF_ERROR(integer(v, "rseq", m.RSeq));
  RETURN_IF_ERROR(text(v, "status", m.Status));
  if (auto it = v.find("attachments"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return fieldErr("attachments", "a list");
    // One bad attachment fails the whole message, so a message is never returned with part of its
    // list.
    for (const Json& a : *it) {
      ASSIGN_OR_RETURN(Attachment at, AttachmentFrom(a));
      m.Attachments.push_back(std::move(at));
    }
  }
  return m;
}

// All or nothing: one unreadable message fails the whole list, and those already read are dropped.
base::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  ASSIGN_OR_RETURN(Json v, base::ParseJson(text));
  std::vector<Message> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Error("not a list");
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto m = MessageFrom(v[i]);
    // The index counts from 0, so a fault in the third message is reported as "message 2".
    if (!m.ok()) return base::Wrapf(m.status(), "message {}", i);
    out.push_back(std::move(*m));
  }
  return out;
}

// Joins the separately encoded messages by hand, so the length is the sum of theirs plus the
// commas and two brackets: three messages of 100 bytes give 300 + 2 + 2 = 304. No messages give
// "[]".
std::string EncodeMessages(const std::vector<Message>& msgs) {
  std::string out = "[";
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) out += ',';
    out += base::CanonicalJson(MessageJson(msgs[i]));
  }
  out += ']';
  return out;
}

Json OpenedJson(const Opened& o) {
  Json j = Json::object();
  j["from"] = o.From;
  if (!o.CollectFrom.empty()) j["collect_from"] = o.CollectFrom;
  return j;
}

// The cursors nest as channel, then peer, then sequence number. "channels" is written even when
// empty, "pulled" only when it has entries.
std::string EncodeState(const std::map<std::string, Opened>& channels,
                        const std::map<std::string, std::map<std::string, int64_t>>& pulled) {
  Json st = Json::object();
  Json chans = Json::object();
  for (const auto& [name, o] : channels) chans[name] = OpenedJson(o);
  st["channels"] = std::move(chans);
  if (!pulled.empty()) {
    Json p = Json::object();
    for (const auto& [ch, peers] : pulled) {
      Json m = Json::object();
      for (const auto& [peer, seq] : peers) m[peer] = seq;
      p[ch] = std::move(m);
    }
    st["pulled"] = std::move(p);
  }
  base::JsonStyle style;
  style.indent = 1;
  auto out = base::EncodeJson(st, style);
  return out.ok() ? *out : std::string("{\n \"channels\": {}\n}");
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The index test keeps the two signs from leading a name: "ops-1" passes and "-ops" does not.
    // Upper-case letters fail at any position.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

// Refusing upper case gives each digest a single spelling, which matters where it names a file. An
// accepted digest also holds no dot or slash, so it cannot act as a path.
bool ValidDigest(std::string_view sha) {
  if (sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vexil::channel
