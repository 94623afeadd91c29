// The node's general text embedder and the stored forms of vectors.
#include "lake/embed/embed.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "lake/duck.h"

namespace vexil::lake {

namespace {

// An unset variable and an empty one look the same to the callers.
std::string env(const std::string& name) { return envLookup(name).value_or(""); }

}  // namespace

// A model set by name wins. The built-in name is reported only when no outside server is set,
// because EmbedText prefers that server and sends it this name in the request.
std::string EmbedderModel() {
  if (std::string m = env("VEXIL_EMBED_MODEL"); !m.empty()) return m;
  if (env("VEXIL_EMBEDDER").empty() && EmbedInstalled()) return "nomic-embed-text-v1.5 (built-in)";
  return "nomic-embed-text";
}

bool EmbedderConfigured() { return !env("VEXIL_EMBEDDER").empty() || EmbedInstalled(); }

base::Result<Vector> EmbedText(std::string_view text, const base::Context& ctx) {
  // The cut counts bytes and can split a character, so the text passes through base::ValidUtf8
  // before it is encoded, here and in embedBuiltin.
  if (text.size() > embedHeadBytes) text = text.substr(0, embedHeadBytes);
  const std::string server = env("VEXIL_EMBEDDER");
  // A configured server is the sole choice: when it fails, its error is returned and the built-in
  // embedder is not tried.
  if (!server.empty()) {
    base::Json body = base::Json::object();
    body["input"] = base::ValidUtf8(text);
    body["keep_alive"] = "2h";
    body["model"] = EmbedderModel();
    auto enc = base::EncodeJson(body);
    if (!enc.ok()) return base::Wrap(enc.status(), "embedder");
    base::HttpRequest req;
    req.method = "POST";
    req.url = server + "/api/embed";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = *enc;
    req.timeout = std::chrono::seconds(60);
    auto r = base::HttpDo(ctx, req);
    if (!r.ok()) return base::Wrap(r.status(), "embedder");
    auto j = base::ParseJson(r->body);
    base::Status bad;
    std::string error;
    const base::Json* embeddings = nullptr;
    if (!j.ok()) {
      bad = j.status();
    } else if (!j->is_object()) {
      bad = base::Error("json: cannot unmarshal non-object into the reply");
    } else {
      if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
        if (!e->is_string()) {
          bad = base::Error("json: cannot unmarshal error of the wrong type");
        } else {
          error = e->get<std::string>();
        }
      }
      if (auto e = j->find("embeddings"); bad.ok() && e != j->end() && !e->is_null()) {
        if (!e->is_array()) {
          bad = base::Error("json: cannot unmarshal embeddings of the wrong type");
        } else {
          for (const auto& v : *e) {
            // A null vector passes this check, but if it comes first the reply ends as "no vector"
            // further down.
            if (!v.is_array() && !v.is_null()) bad = base::Error("json: cannot unmarshal a vector of the wrong type");
            if (v.is_array()) {
              for (const auto& x : v) {
                if (!x.is_number()) bad = base::Error("json: cannot unmarshal a component of the wrong type");
              }
            }
          }
          embeddings = &*e;
        }
      }
    }
    // The types of the whole reply are checked first, so a malformed reply is reported as
    // unreadable even when it also carries an error text.
    if (!bad.ok()) return base::WrapAs(bad, "embedder reply unreadable: " + bad.message());
    if (!error.empty()) return base::Errorf("embedder: {}", error);
    // One text was sent, so the first vector is the answer.
    if (embeddings != nullptr && !embeddings->empty() && (*embeddings)[0].is_array() && !(*embeddings)[0].empty()) {
      Vector v;
      for (const auto& x : (*embeddings)[0]) v.push_back(x.get<double>());
      return v;
    }
    return base::Error("embedder returned no vector");
  }
  if (EmbedInstalled()) return embedBuiltin(text, ctx);
  return base::Error(
      "no embedder on this node — the built-in one is not installed in the embedding directory; set VEXIL_EMBEDDER "
      "(an ollama-style /api/embed server), or pass $similar an explicit vector");
}

// Four bytes count as one token, rounded up: 0 bytes give 0, 1 gives 1 and 5 give 2.
int64_t EstimateTokens(std::string_view text) { return (static_cast<int64_t>(text.size()) + 3) / 4; }

int64_t EstimateTokensJSON(const base::Json& v) {
  base::JsonStyle style;
  style.sort_keys = true;
  style.escape_html = true;
  auto enc = base::EncodeJson(v, style);
  // A value that cannot be encoded counts as 0 tokens.
  if (!enc.ok()) return 0;
  return EstimateTokens(*enc);
}

std::string Float32Text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same float. For
  // 1234.5 that is "1.2345e+03", so the digits are "12345" and the exponent is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // "d.ddde±XX": the digits and the decimal exponent.
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exp = std::stoi(sci.substr(e + 1));
  // Plain form covers exponents -4 to 5: 0.0001 and 100000 are written out, while 0.00001 becomes
  // "1e-05" and 1000000 becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // The exponent has at least two digits.
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  const int dp = exp + 1;  // digits before the point
  std::string out = sign;
  if (dp <= 0) {
    // For 0.05 the digits are "5" and dp is -1, so one zero goes between the point and the digit.
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // For 1200 the digits are "12" and dp is 4, so two zeros fill the places up to the point.
    out += digits + std::string(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string VectorJSON(const Vector& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    // The components are doubles, and narrowing them first gives the short text of the 32-bit
    // value instead of a long double.
    out += Float32Text(static_cast<float>(v[i]));
  }
  out.push_back(']');
  return out;
}

Vector DecodeVector(std::string_view text) {
  auto raw = base::Base64Decode(text);
  if (!raw.ok() || raw->empty() || raw->size() % 4 != 0) return {};
  Vector v(raw->size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = 0;
    // Bytes are taken from the highest down, so the result does not depend on the host's byte
    // order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>((*raw)[i * 4 + b]);
    float f;
    std::memcpy(&f, &bits, 4);
    v[i] = f;
  }
  return v;
}

std::string TextDigest(std::string_view text) {
  // This is the same cut that EmbedBgeSmall makes, so texts that differ only after it share both
  // digest and vector.
  const std::string head = bgeCut(text, bgeHeadBytes);
  return base::HexEncode(base::Sha256(head).substr(0, 8));
}

}  // namespace vexil::lake
