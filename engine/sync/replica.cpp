#include "sync/replica.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"

namespace vexil::sync {

std::string EncodeVector(const VersionVector& v) {
  // Keys in ascending byte order, as std::map keeps them; node ids are hex, so no escaping
  // question arises, but quote through the JSON encoder all the same.
  std::string out = "{";
  bool first = true;
  for (const auto& [node, seq] : v) {
    if (!first) out += ',';
    first = false;
    out += base::JsonQuote(node);
    out += ':';
    out += std::to_string(seq);
  }
  out += '}';
  return out;
}

base::Result<VersionVector> DecodeVector(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  VersionVector v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Error("vector is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& val = it.value();
    if (val.is_number_integer() && !val.is_number_unsigned()) {
      v[it.key()] = val.get<int64_t>();
    } else if (val.is_number_unsigned()) {
      uint64_t u = val.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Errorf("vector entry {} does not fit a 64-bit integer", base::JsonQuote(it.key()));
      }
      v[it.key()] = static_cast<int64_t>(u);
    } else if (val.is_null()) {
      v[it.key()] = 0;
    } else {
      return base::Errorf("vector entry {} is not an integer", base::JsonQuote(it.key()));
    }
  }
  return v;
}

namespace {

// Reads a batch in the form every node writes it: an array of records (or nulls) whose values are
// strings, integers or null, in one pass straight into the operations. It gives up on anything
// outside that form (other values, escaped surrogates, numbers that are not plain integers,
// invalid UTF-8, control characters, any fault), leaving those batches to the reading as a JSON
// value, which gives the verdict and its message. What it does take, it reads exactly as that
// reading would: escapes decoded, the last of a repeated key counting, null as an absent field.
class BatchScanner {
 public:
  explicit BatchScanner(std::string_view text) : t_(text) {}

  // The whole text as an array.
  std::optional<std::vector<ops::Op>> Read() {
    std::vector<ops::Op> out;
    ws();
    if (!eat('[')) return std::nullopt;
    ws();
    if (!eat(']') && !elements(out, true)) return std::nullopt;
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return out;
  }

  // The whole text as the inside of an array: one element or more, joined by commas.
  std::optional<std::vector<ops::Op>> ReadElements() {
    std::vector<ops::Op> out;
    if (!elements(out, false)) return std::nullopt;
    return out;
  }

 private:
  // Elements joined by commas, up to the closing bracket (closed) or the end of the text.
  bool elements(std::vector<ops::Op>& out, bool closed) {
    for (;;) {
      ws();
      if (literalNull()) {
        out.emplace_back();
      } else {
        ops::Op op;
        if (!record(op) || !ops::BodyDepthOK(op.Body)) return false;
        out.push_back(std::move(op));
      }
      ws();
      if (eat(',')) continue;
      return closed ? eat(']') : i_ == t_.size();
    }
  }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literalNull() {
    if (t_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }

  bool record(ops::Op& op) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    for (;;) {
      ws();
      if (!text(key_)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      bool ok = true;
      if (key_ == "seq" || key_ == "ts") {
        int64_t& field = key_ == "seq" ? op.Seq : op.TS;
        ok = literalNull() ? (field = 0, true) : integer(field);
      } else if (std::string* field = textField(op, key_)) {
        ok = literalNull() ? (field->clear(), true) : text(*field);
      } else if (!literalNull()) {  // another key: its string or integer is skipped
        int64_t skipped = 0;
        ok = i_ < t_.size() && t_[i_] == '"' ? text(scratch_) : integer(skipped);
      }
      if (!ok) return false;
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  static std::string* textField(ops::Op& op, std::string_view key) {
    if (key == "node_id") return &op.NodeID;
    if (key == "type") return &op.Type;
    if (key == "body") return &op.Body;
    if (key == "sig") return &op.Sig;
    if (key == "pubkey") return &op.Pubkey;
    return nullptr;
  }

  bool text(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    const size_t n = t_.size();
    for (;;) {
      size_t j = i_;
      while (j < n) {
        const auto c = static_cast<unsigned char>(t_[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(t_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= n) return false;
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const base::DecodedRune r = base::DecodeRune(t_.substr(i_));
        if (r.rune == 0xFFFD && r.size == 1) return false;  // what ValidUtf8 replaces
        out.append(t_.data() + i_, r.size);
        i_ += r.size;
        continue;
      }
      if (i_ + 1 >= n) return false;
      const char e = t_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > n) return false;
          int v = 0;
          for (size_t k = 0; k < 4; ++k) {
            const int h = base::HexDigit(t_[i_ + k]);
            if (h < 0) return false;
            v = v * 16 + h;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;
          i_ += 4;
          appendUtf8(out, v);
          break;
        }
        default: return false;
      }
    }
  }

  static void appendUtf8(std::string& out, int v) {
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xC0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (v & 0x3F));
    }
  }

  // A plain integer within 64 bits: no fraction, exponent or leading zero, and not "-0" (which
  // reads as a fraction).
  bool integer(int64_t& v) {
    const size_t n = t_.size();
    const bool neg = eat('-');
    if (i_ >= n || t_[i_] < '0' || t_[i_] > '9') return false;
    uint64_t mag = 0;
    if (t_[i_] == '0') {
      ++i_;
      if (neg) return false;
    } else {
      while (i_ < n && t_[i_] >= '0' && t_[i_] <= '9') {
        const auto d = static_cast<uint64_t>(t_[i_] - '0');
        if (mag > (UINT64_MAX - d) / 10) return false;
        mag = mag * 10 + d;
        ++i_;
      }
    }
    if (i_ < n && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E' || (t_[i_] >= '0' && t_[i_] <= '9')))
      return false;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (neg) {
      if (mag > kMax + 1) return false;
      v = mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    } else {
      if (mag > kMax) return false;
      v = static_cast<int64_t>(mag);
    }
    return true;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string key_;
  std::string scratch_;
};

// A large batch in the form every node writes ("[", records joined by ",", "]") is cut at record
// starts into pieces read on several threads. Where every piece reads, the pieces joined by commas
// are the array, so their records are the one-pass reading's; otherwise the one-pass reading
// gives the verdict.
std::optional<std::vector<ops::Op>> readInPieces(std::string_view text) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr std::string_view kJoint = "},{\"node_id\":";
  const unsigned hw = std::thread::hardware_concurrency();
  const size_t want = std::min<size_t>({text.size() / kPiece, std::clamp<unsigned>(hw, 1, 4)});
  if (want < 2 || text.front() != '[' || text.back() != ']') return BatchScanner(text).Read();
  std::vector<std::string_view> pieces;
  size_t from = 1;
  for (size_t k = 1; k < want; ++k) {
    const size_t at = text.find(kJoint, std::max(from, k * text.size() / want));
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(from, at + 1 - from));
    from = at + 2;
  }
  pieces.push_back(text.substr(from, text.size() - 1 - from));
  if (pieces.size() < 2) return BatchScanner(text).Read();

  std::vector<std::optional<std::vector<ops::Op>>> parts(pieces.size());
  std::vector<std::thread> threads;
  for (size_t k = 1; k < pieces.size(); ++k)
    threads.emplace_back([&, k] { parts[k] = BatchScanner(pieces[k]).ReadElements(); });
  parts[0] = BatchScanner(pieces[0]).ReadElements();
  for (auto& t : threads) t.join();
  size_t n = 0;
  for (const auto& p : parts) {
    if (!p) return BatchScanner(text).Read();
    n += p->size();
  }
  std::vector<ops::Op> out = std::move(*parts[0]);
  out.reserve(n);
  for (size_t k = 1; k < parts.size(); ++k) std::move(parts[k]->begin(), parts[k]->end(), std::back_inserter(out));
  return out;
}

base::Result<std::vector<ops::Op>> decodeOpsValue(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  std::vector<ops::Op> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Error("operations are not a JSON array");
  out.reserve(j.size());
  for (const auto& rec : j) {
    if (rec.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!rec.is_object()) return base::Error("operation record is not a JSON object");
    ASSIGN_OR_RETURN(ops::Op op, ops::FromJsonValue(rec));
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace

base::Result<std::vector<ops::Op>> DecodeOps(std::string_view text) {
  if (auto batch = readInPieces(text)) return std::move(*batch);
  return decodeOpsValue(text);
}

Peer::OpsPage Peer::OpsSinceWithin(const VersionVector& theirs, size_t budget, ops::RecordsWatch*) {
  const std::vector<ops::Op> all = OpsSince(theirs);
  OpsPage page;
  page.total = all.size();
  // Written as far as the cut needs: until the records pass the budget, and one more.
  for (const ops::Op& op : all) {
    const bool past = page.records.Past(budget);
    page.records.Add(op);
    if (past) break;
  }
  return page;
}

}  // namespace vexil::sync
