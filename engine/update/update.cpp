/*
 * Turns release manifests into JSON and back, signs and verifies them, and decides from two
 * version texts whether an update may go ahead. Parse and Marshal deal only with the JSON form;
 * Sign and Verify both work on the text SigPayload builds from the fields, so the layout of the
 * JSON has no part in a signature. Parse checks types but no signature, so a caller has to run
 * Verify before relying on what it read. Upgradeable is a separate step on top of ParseVersion. No
 * function keeps state between calls, and failures come back as a Status or Result.
 */
#include "update/update.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"

namespace vexil::update {

namespace {

// Uses the same prefix Parse gives to a syntax error, so a field of the wrong type and broken JSON
// read alike to the caller.
base::Status Bad(std::string_view why) {
  return base::Errorf("release manifest is not valid JSON: {}", why);
}

// A missing key and a null both succeed and leave out untouched, so the default of the struct
// stands; only a value of another type is an error.
base::Status GetString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return Bad(fmt::format("\"{}\" is not a string", key));
  out = it->get<std::string>();
  return base::OkStatus();
}

base::Status GetInt(const base::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::OkStatus();
  if (it->is_number_integer()) {
    // Without this test 9223372036854775808, one above INT64_MAX, would turn negative in the
    // conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Bad(fmt::format("\"{}\" is out of range", key));
    out = it->get<int64_t>();
    return base::OkStatus();
  }
  return Bad(fmt::format("\"{}\" is not an integer", key));
}

// Returns a copy, so the result does not depend on the lifetime of the argument. Blanks inside the
// text stay.
std::string TrimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Stops at the first field that does not fit. Keys not looked up here are passed over without an
// error and are lost if the manifest is marshalled again.
base::Result<Manifest> Parse(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed.ok()) return base::WrapAs(parsed.status(), "release manifest is not valid JSON: " + parsed.status().message());
  const base::Json& j = *parsed;
  if (!j.is_object()) return Bad("not an object");
  Manifest m;
  RETURN_IF_ERROR(GetString(j, "version", m.Version));
  RETURN_IF_ERROR(GetInt(j, "released", m.Released));
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Bad("\"artifacts\" is not an object");
    for (const auto& [platform, a] : it->items()) {
      Artifact art;
      // A null artifact still gets its entry: {"x":null} yields platform x with empty hashes and
      // size 0, and SigPayload then writes a line for it.
      if (!a.is_null()) {
        if (!a.is_object()) return Bad("an artifact is not an object");
        RETURN_IF_ERROR(GetString(a, "blob", art.Blob));
        RETURN_IF_ERROR(GetString(a, "sha256", art.SHA256));
        RETURN_IF_ERROR(GetInt(a, "size", art.Size));
      }
      m.Artifacts[platform] = std::move(art);
    }
  }
  if (auto it = j.find("canary"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Bad("\"canary\" is not a list");
    for (const auto& c : *it) {
      if (!c.is_string()) return Bad("a canary entry is not a string");
      m.Canary.push_back(c.get<std::string>());
    }
  }
  RETURN_IF_ERROR(GetInt(j, "soakSecs", m.SoakSecs));
  RETURN_IF_ERROR(GetString(j, "signer", m.Signer));
  RETURN_IF_ERROR(GetString(j, "sig", m.Sig));
  // Catches a missing, a null and an empty version alike. The form of the text is not checked
  // here: "latest" passes and is refused only by Upgradeable.
  if (m.Version.empty()) return base::Error("release manifest names no version");
  return m;
}

base::Result<std::string> Marshal(const Manifest& m) {
  base::Json j = base::Json::object();
  j["version"] = m.Version;
  j["released"] = m.Released;
  base::Json arts = base::Json::object();
  for (const auto& [platform, a] : m.Artifacts) {  // std::map: ascending platform names
    base::Json aj = base::Json::object();
    aj["blob"] = a.Blob;
    aj["sha256"] = a.SHA256;
    aj["size"] = a.Size;
    arts[platform] = std::move(aj);
  }
  j["artifacts"] = std::move(arts);
  // Leaving out an empty list or a zero soak loses nothing, because Parse gives the same values
  // for missing keys.
  if (!m.Canary.empty()) j["canary"] = m.Canary;
  if (m.SoakSecs != 0) j["soakSecs"] = m.SoakSecs;
  j["signer"] = m.Signer;
  j["sig"] = m.Sig;
  base::JsonStyle style;
  style.indent = 2;
  style.escape_html = true;
  return base::EncodeJson(j, style);
}

// Any change to this text, even to a separator, invalidates the signatures already made. Signer
// and Sig are not part of it, so it is the same before and after signing. The canary names are
// sorted in a copy, and the list in the manifest keeps its order.
std::string SigPayload(const Manifest& m) {
  std::vector<std::string> canary = m.Canary;
  std::sort(canary.begin(), canary.end());
  std::string joined;
  for (size_t i = 0; i < canary.size(); ++i) {
    if (i > 0) joined += ',';
    joined += canary[i];
  }
  std::string out(kPayloadTag);
  out += fmt::format("\nversion={}\nreleased={}\nsoak={}\ncanary={}", m.Version, m.Released, m.SoakSecs, joined);
  for (const auto& [platform, a] : m.Artifacts)  // ascending byte order of platform names
    out += fmt::format("\nart[{}]={}|{}|{}|{}", platform.size(), platform, a.Blob, a.SHA256, a.Size);
  return out;
}

// Both checks that can fail come before the first write to the manifest. The length test also
// protects the key derivation, which takes a bare pointer and reads crypto_sign_SEEDBYTES bytes
// from it.
base::Status Sign(Manifest& m, std::string_view seed) {
  if (seed.size() != crypto_sign_SEEDBYTES)
    return base::Errorf("release key must be {} bytes, got {}", crypto_sign_SEEDBYTES, seed.size());
  RETURN_IF_ERROR(base::InitCrypto());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  m.Signer = base::HexEncode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  m.Sig.clear();
  std::string payload = SigPayload(m);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  // An ordinary memset on an array that is about to go out of scope may be optimised away;
  // sodium_memzero is not.
  sodium_memzero(sk, sizeof sk);
  m.Sig = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  return base::OkStatus();
}

// The public key comes from the manifest itself, so it counts for nothing until it has been found
// in trusted; only then is the signature checked with it.
base::Status Verify(const Manifest& m, const std::vector<std::string>& trusted) {
  if (trusted.empty()) return base::Error("no release key is trusted by this build, so no update can be verified");
  auto signer = base::HexDecode(m.Signer);
  // The size must be exact, since the verify call below gets only a pointer to the key. The same
  // holds for the signature.
  if (!signer.ok() || signer->size() != crypto_sign_PUBLICKEYBYTES)
    return base::Error("manifest signer is not an ed25519 public key");
  bool known = false;
  for (const auto& k : trusted) {
    // Compares decoded bytes, so upper-case digits and surrounding blanks in a configured key do
    // not matter. An entry that is not hex is skipped and does not spoil the others.
    auto key = base::HexDecode(TrimSpace(k));
    if (key.ok() && *key == *signer) {
      known = true;
      break;
    }
  }
  if (!known) {
    std::string shown = m.Signer.size() > 16 ? m.Signer.substr(0, 16) + "..." : m.Signer;
    return base::Errorf("manifest signed by {}, which this build does not trust", shown);
  }
  auto sig = base::HexDecode(m.Sig);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return base::Error("manifest signature is malformed");
  RETURN_IF_ERROR(base::InitCrypto());
  std::string payload = SigPayload(m);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                                  reinterpret_cast<const unsigned char*>(signer->data())) != 0)
    return base::Error("manifest signature does not match its contents");
  return base::OkStatus();
}

base::Result<Version> ParseVersion(std::string_view text) {
  std::string t = TrimSpace(text);
  // The views s, num and part all point into t, which has to outlive them; Pre and Raw are copies.
  std::string_view s = t;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  v.Raw = std::string(text);
  // For "v1.2.3-rc.1+x" the cut falls on the "-": num is "1.2.3" and Pre is "rc.1+x", later dots
  // and signs included.
  size_t cut = s.find_first_of("-+");
  std::string_view num = s;
  if (cut != std::string_view::npos) {
    v.Pre = std::string(s.substr(cut + 1));
    num = s.substr(0, cut);
  }
  int64_t* fields[3] = {&v.Major, &v.Minor, &v.Patch};
  auto refuse = [&] { return base::Errorf("{} is not a vMAJOR.MINOR.PATCH version", base::Quote(text)); };
  for (int i = 0; i < 3; ++i) {
    size_t dot = num.find('.');
    std::string_view part = i < 2 ? num.substr(0, dot) : num;
    if (i < 2 && dot == std::string_view::npos) return refuse();
    // from_chars alone would accept a minus sign, as in "1.-2.3".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse();
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    // Digits too many for an int64_t end here.
    if (ec != std::errc() || p != part.data() + part.size()) return refuse();
    if (i < 2) num.remove_prefix(dot + 1);
  }
  return v;
}

base::Result<bool> Upgradeable(std::string_view current, std::string_view next) {
  auto cur = ParseVersion(current);
  if (!cur.ok())
    return base::Errorf("this build reports version {}, which is not a release version -- auto-update only "
                        "moves between released builds",
                        base::Quote(current));
  auto nxt = ParseVersion(next);
  if (!nxt.ok())
    return base::Errorf("release manifest names version {}, which is not a release version", base::Quote(next));
  auto older = [&] {
    return base::Errorf("release manifest names {}, older than the running {}; auto-update does not go backwards",
                        next, current);
  };
  const int64_t a[3] = {cur->Major, cur->Minor, cur->Patch};
  const int64_t b[3] = {nxt->Major, nxt->Minor, nxt->Patch};
  // The first field that differs decides, compared as a number: from 1.2.3 to 1.10.0 the minors
  // give 10 > 2, an upgrade.
  for (int i = 0; i < 3; ++i) {
    if (a[i] == b[i]) continue;
    if (b[i] > a[i]) return true;
    return older();
  }
  if (cur->Pre == nxt->Pre) return false;
  // A version without a suffix ranks above the same numbers with one. This has to be settled
  // before the text comparison, where an empty string would sort lowest.
  if (nxt->Pre.empty()) return true;
  if (cur->Pre.empty()) return older();
  // Suffixes compare byte by byte, so "rc10" is below "rc9" because '1' sorts before '9'.
  if (nxt->Pre > cur->Pre) return true;
  return older();
}

}  // namespace vexil::update
