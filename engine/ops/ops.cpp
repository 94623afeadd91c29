/*
 * Turns operations into two byte forms, the payload a signature covers and the JSON record that is
 * stored and sent, and reads records back. Sign and Valid both build the payload through
 * OpPayload, so they agree on the bytes. ToJson and Records::Add share AppendJson, so a lone
 * record and one inside a batch are identical. Reading checks shape and body depth but not the
 * signature; that takes a separate call to Valid.
 */
#include "ops/ops.h"

#include <charconv>

#include "base/encoding.h"
#include "keys/keys.h"
#include "keys/labels.h"

namespace vexil::ops {

namespace {

void AppendInt(std::string& out, int64_t v) {
  // Room enough for any int64_t: the longest, INT64_MIN, takes 20 characters, so to_chars cannot
  // run out of space and its error code needs no check.
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof num, v).ptr);
}

}  // namespace

std::string OpPayload(const Op& op) {
  std::string p;
  // The 48 covers five line feeds and two numbers of up to 20 characters, 45 in all.
  p.reserve(keys::kOpPayloadTag.size() + op.NodeID.size() + op.Type.size() + op.Body.size() + 48);
  p.append(keys::kOpPayloadTag);
  p.push_back('\n');
  p.append(op.NodeID);
  p.push_back('\n');
  AppendInt(p, op.Seq);
  p.push_back('\n');
  AppendInt(p, op.TS);
  p.push_back('\n');
  p.append(op.Type);
  p.push_back('\n');
  p.append(op.Body);
  return p;
}

bool BodyDepthOK(std::string_view body) { return base::JsonDepthWithin(body, base::kMaxJsonDepth); }

bool Valid(const Op& op) {
  if (!BodyDepthOK(op.Body)) return false;
  auto pub = base::HexDecode(op.Pubkey);
  if (!pub.ok() || pub->size() != keys::kPublicKeySize) return false;
  // Hex decoding takes either case but the fingerprint is compared as text, so an upper-case
  // pubkey passes while an upper-case node_id fails.
  if (keys::Fingerprint(*pub) != op.NodeID) return false;
  auto sig = base::HexDecode(op.Sig);
  if (!sig.ok()) return false;
  return keys::VerifyOp(*pub, OpPayload(op), *sig);
}

void Sign(Op& op, std::string_view seed32) {
  auto [pub, seed] = keys::KeypairFromSeed(seed32);
  op.Pubkey = base::HexEncode(pub);
  op.Sig = base::HexEncode(keys::SignOp(seed32, OpPayload(op)));
}

std::string ToJson(const Op& op) {
  std::string out;
  out.reserve(op.NodeID.size() + op.Type.size() + op.Body.size() + op.Sig.size() + op.Pubkey.size() + 128);
  AppendJson(out, op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey);
  return out;
}

void AppendJson(std::string& out, std::string_view node, int64_t seq, int64_t ts, std::string_view type,
                std::string_view body, std::string_view sig, std::string_view pubkey) {
  // Written by hand so the key order and escaping never depend on a library's defaults.
  out += "{\"node_id\":";
  base::AppendJsonQuoted(out, node, true);
  out += ",\"seq\":";
  AppendInt(out, seq);
  out += ",\"ts\":";
  AppendInt(out, ts);
  out += ",\"type\":";
  base::AppendJsonQuoted(out, type, true);
  out += ",\"body\":";
  base::AppendJsonQuoted(out, body, true);
  out += ",\"sig\":";
  base::AppendJsonQuoted(out, sig, true);
  out += ",\"pubkey\":";
  base::AppendJsonQuoted(out, pubkey, true);
  out += '}';
}

void Records::Add(const Op& op, RecordsWatch* watch) {
  Add(op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey, watch);
}

void Records::Add(std::string_view node, int64_t seq, int64_t ts, std::string_view type, std::string_view body,
                  std::string_view sig, std::string_view pubkey, RecordsWatch* watch) {
  if (watch) {
    // The most the record can take: every byte escaped as \u00XX, and well under 128 bytes of keys,
    // quotes, braces and two 64-bit numbers.
    const size_t bound = 6 * (node.size() + type.size() + body.size() + sig.size() + pubkey.size()) + 128;
    // Keys, quotes and braces take 68 bytes and the numbers at most 40, 108 of the 128, so even
    // when this test finds room enough, a byte is left for the closing bracket.
    if (Text.size() + 1 + bound > Text.capacity()) {
      watch->Settle();
      // Room for the record and a batch's closing bracket: work told of the text reads it in place,
      // so neither may move it.
      Text.reserve(Text.size() + 1 + bound + 1);
    }
  }
  if (!Ends.empty()) Text += ',';
  AppendJson(Text, node, seq, ts, type, body, sig, pubkey);
  // With two records of 100 bytes, Ends is 101 and then 202: the opening bracket counts in the
  // first and the comma in the second, which RecordSize takes off again.
  Ends.push_back(Text.size());
  Seqs.push_back(seq);
  // Authors a, a, b, a give the runs (a,2), (b,1), (a,1); RaiseInto copes with the repeat, as it
  // keeps the maximum per node.
  if (Authors.empty() || Authors.back().first != node) Authors.emplace_back(std::string(node), 0);
  ++Authors.back().second;
  if (watch) watch->Reached(Text);
}

namespace {

base::Status GetString(const base::Json& v, const char* key, std::string& out) {
  auto it = v.find(key);
  // Null counts as absent: out keeps the value it had.
  if (it == v.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return base::Errorf("op field {}: not a string", key);
  out = it->get_ref<const std::string&>();
  return base::OkStatus();
}

base::Status GetInt(const base::Json& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::OkStatus();
  // is_number_integer() is true of unsigned values too, so those are left to the branch below,
  // where 9223372036854775808, one above INT64_MAX, is refused instead of wrapping to a negative
  // number.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return base::OkStatus();
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return base::OkStatus();
    }
  }
  return base::Errorf("op field {}: not a 64-bit integer", key);
}

}  // namespace

base::Result<Op> FromJsonValue(const base::Json& v) {
  if (!v.is_object()) return base::Error("op: not a json object");
  Op op;
  RETURN_IF_ERROR(GetString(v, "node_id", op.NodeID));
  RETURN_IF_ERROR(GetInt(v, "seq", op.Seq));
  RETURN_IF_ERROR(GetInt(v, "ts", op.TS));
  RETURN_IF_ERROR(GetString(v, "type", op.Type));
  RETURN_IF_ERROR(GetString(v, "body", op.Body));
  if (!BodyDepthOK(op.Body)) return base::Error("op field body: nested too deep");
  RETURN_IF_ERROR(GetString(v, "sig", op.Sig));
  RETURN_IF_ERROR(GetString(v, "pubkey", op.Pubkey));
  return op;
}

base::Result<Op> FromJson(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json v, base::ParseJson(text));
  return FromJsonValue(v);
}

}  // namespace vexil::ops
