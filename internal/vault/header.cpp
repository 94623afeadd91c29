/*
 * Turns a master password into a wrapped data key and back. NewHeader and Rewrap apply the
 * password rule and call wrap, which derives a key-encryption key with fresh Argon2id parameters,
 * seals the data key under it and records the time and device. MarshalHeader and ParseHeader carry
 * the result through JSON, and Header::Unlock reverses the wrapping by deriving the same key from
 * the stored parameters. Parsing checks only shape and number ranges; judging format and cost is
 * left to Unlock. Intermediate keys are wiped as soon as they have been used.
 */
#include "vault/header.h"

#include <argon2.h>
#include <sodium.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "vault/codec.h"

namespace quillfort::vault {

namespace {

// Associated-data labels. They are part of every stored seal: changing either one makes every
// existing vault unreadable (the known-answer test in testdata/ guards them).
constexpr std::string_view kHeaderAAD = "quillfort-vault-v1 data key";
constexpr std::string_view kEntryAADPrefix = "quillfort-vault-v1";
// The lengths catch a dropped or added character at build time; an edit that keeps the length gets
// past them.
static_assert(kHeaderAAD.size() == 27);
static_assert(kEntryAADPrefix.size() == 18);

// Floors: the least a header may ask for. Ceilings: far above what this app writes, low enough
// that a header crafted on another device cannot exhaust memory or stall an unlock for long.
constexpr uint32_t kMinMemoryKiB = 8192;
constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxTime = 10;
constexpr uint32_t kMaxThreads = 16;

const char kParamsMessage[] =
    "the vault header's key derivation parameters are not ones this app would have written";

}  // namespace

std::string_view headerAAD() { return kHeaderAAD; }

// The name follows the prefix with no separator. Since the prefix has a fixed length, two
// different names cannot produce the same label.
std::string entryAAD(std::string_view name) {
  std::string aad(kEntryAADPrefix);
  aad.append(name);
  return aad;
}

void mustRand(void* buf, size_t n) {
  // libsodium's generator aborts on its own if the system source fails; it never returns short.
  codec::EnsureCrypto();
  randombytes_buf(buf, n);
}

void Wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

void Wipe(std::string& s) {
  // Zeroing must come before clear(), which sets size() to 0 and would leave nothing to overwrite.
  Wipe(s.data(), s.size());
  s.clear();
}

base::Status CheckMasterPassword(std::string_view password) {
  // Counts code points, not bytes: nine two-byte letters fill 18 bytes and are still refused.
  if (codec::CountRunes(password) < 10)
    return base::Error(
        "use at least 10 characters for the master password; a few plain words is easiest");
  return {};
}

// ---- Key derivation ---------------------------------------------------------------------------

base::Status KDF::check() const {
  // The name is judged before the numbers, so a KDF with no name and all-zero costs is reported as
  // an unknown derivation.
  if (Name != "argon2id") return base::Errorf("unknown key derivation {}", base::Quote(Name));
  // All limits are inclusive: 8192 and 1048576 KiB pass, 8191 and 1048577 do not. The salt has
  // only a lower bound, so a longer one is accepted.
  if (Salt.size() < kSaltSize || Time == 0 || Time > kMaxTime || MemoryKiB < kMinMemoryKiB ||
      MemoryKiB > kMaxMemoryKiB || Threads == 0 || Threads > kMaxThreads)
    return base::Error(kParamsMessage);
  return {};
}

base::Result<std::string> KDF::derive(std::string_view password) const {
  // Must run before the hash call, because Argon2 allocates MemoryKiB and works through it Time
  // times, and both numbers may come from a stored header.
  RETURN_IF_ERROR(check());
  std::string out(kKeySize, '\0');
  // The library takes passes before memory. Threads is the lane count and changes the resulting
  // key, so it has to be stored with the salt and costs.
  int rc = argon2id_hash_raw(Time, MemoryKiB, Threads, password.data(), password.size(),
                             Salt.data(), Salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    Wipe(out);
    return base::Errorf("argon2id: {}", argon2_error_message(rc));
  }
  return out;
}

KDF DefaultKDF() { return DefaultKDF(Options{}); }

KDF DefaultKDF(const Options& opts) {
  KDF k;
  k.Name = "argon2id";
  k.Salt.assign(kSaltSize, '\0');
  mustRand(k.Salt.data(), k.Salt.size());
  // The costs are copied unchecked. Options outside the limits surface only when derive runs
  // check, which makes wrap fail.
  k.Time = opts.kdf_time;
  k.MemoryKiB = opts.kdf_memory_kib;
  k.Threads = opts.kdf_threads;
  return k;
}

// ---- Sealing ----------------------------------------------------------------------------------

base::Result<std::string> seal(std::string_view key, std::string_view aad,
                               std::string_view plaintext) {
  // libsodium receives a bare pointer and reads 32 bytes whatever the string holds, so the length
  // has to be checked here.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return base::Error("chacha20poly1305: bad key length");
  codec::EnsureCrypto();
  // One buffer holds the whole layout: 5 bytes of plaintext need 24 + 5 + 16 = 45, and a 32-byte
  // data key needs 72.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // The nonce must be in place before encrypting, since the call below reads it from the front of
  // this buffer. Repeating a nonce under one key would break the cipher; 24 bytes are wide enough
  // to draw it at random.
  mustRand(p, kNonceSize);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      p + kNonceSize, &clen, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, p,
      reinterpret_cast<const unsigned char*>(key.data()));
  // clen covers ciphertext and tag but not the nonce.
  out.resize(kNonceSize + clen);
  return out;
}

base::Result<std::string> open(std::string_view key, std::string_view aad,
                               std::string_view sealed) {
  // This has to precede the subtraction that sizes the output, which would wrap around for
  // anything under 40 bytes. Exactly 40 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return base::Error("sealed data is too short");
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return base::Error("chacha20poly1305: bad key length");
  codec::EnsureCrypto();
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - kNonceSize - kTagSize, '\0');
  unsigned long long mlen = 0;
  // The tag covers the ciphertext and the associated data, so a wrong key, a changed byte and a
  // different label all fail in the same way.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr, s + kNonceSize,
          sealed.size() - kNonceSize, reinterpret_cast<const unsigned char*>(aad.data()),
          aad.size(), s, reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    Wipe(out);
    return base::Error("chacha20poly1305: message authentication failed");
  }
  out.resize(mlen);
  return out;
}

// ---- Header -----------------------------------------------------------------------------------

base::Result<NewHeaderResult> NewHeader(std::string_view password, std::string_view device,
                                        const Options& opts) {
  RETURN_IF_ERROR(CheckMasterPassword(password));
  std::string key(kKeySize, '\0');
  mustRand(key.data(), key.size());
  auto h = wrap(key, password, device, opts);
  if (!h.ok()) {
    // On failure the caller gets no key to wipe, so it is done here.
    Wipe(key);
    return h.status();
  }
  return NewHeaderResult{std::move(*h), std::move(key)};
}

base::Result<Header> Rewrap(std::string_view key, std::string_view password,
                            std::string_view device, const Options& opts) {
  RETURN_IF_ERROR(CheckMasterPassword(password));
  return wrap(key, password, device, opts);
}

base::Result<Header> wrap(std::string_view key, std::string_view password,
                          std::string_view device, const Options& opts) {
  Header h;
  h.Format = std::string(kFormat);
  h.Kdf = DefaultKDF(opts);
  auto kek = h.Kdf.derive(password);
  if (!kek.ok()) return kek.status();
  auto sealed = seal(*kek, kHeaderAAD, key);
  // Wiped before the seal result is looked at, so the success and failure paths are both covered.
  Wipe(*kek);
  if (!sealed.ok()) return sealed.status();
  h.WrappedKey = std::move(*sealed);
  h.Changed = opts.Clock().Now();
  h.Device = std::string(device);
  return h;
}

base::Result<std::string> Header::Unlock(std::string_view password) const {
  // Tested first, so another format is refused without paying for Argon2id.
  if (Format != kFormat)
    return base::Errorf("this vault is {}, which this app does not read", base::Quote(Format));
  auto kek = Kdf.derive(password);
  // A derivation error is passed on unchanged and stays distinct from ErrWrongPassword.
  if (!kek.ok()) return kek.status();
  auto key = open(*kek, kHeaderAAD, WrappedKey);
  Wipe(*kek);
  if (!key.ok()) return ErrWrongPassword;
  // wrap accepts a key of any length, so a correctly authenticated payload can still have the
  // wrong size.
  if (key->size() != kKeySize) {
    Wipe(*key);
    return ErrWrongPassword;
  }
  return key;
}

namespace {

base::Status readBytes(base::Json& obj, const char* key, std::string& out) {
  std::string text;
  RETURN_IF_ERROR(codec::TakeString(obj, key, text));
  // Empty text leaves out as it was; the length is judged later, by check or open.
  if (text.empty()) return {};
  auto raw = base::Base64Decode(text);
  if (!raw.ok()) return base::Wrapf(raw.status(), "{}", key);
  out = std::move(*raw);
  return {};
}

base::Status decodeHeader(base::Json& j, Header& h) {
  // A JSON null leaves the header at its defaults. It parses, and Unlock then refuses its empty
  // format.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error("the header is not a JSON object");
  RETURN_IF_ERROR(codec::TakeString(j, "format", h.Format));
  auto kdf = j.find("kdf");
  if (kdf != j.end() && !kdf->is_null()) {
    if (!kdf->is_object()) return base::Error("kdf is not a JSON object");
    RETURN_IF_ERROR(codec::TakeString(*kdf, "name", h.Kdf.Name));
    RETURN_IF_ERROR(readBytes(*kdf, "salt", h.Kdf.Salt));
    // n is reset before each read so that one field's value cannot carry over into the next.
    uint64_t n = 0;
    // The limit makes the narrowing cast lossless: 4294967296 is refused instead of turning into
    // 0. The same goes for threads, where 256 would become 0.
    RETURN_IF_ERROR(codec::ReadUnsigned(*kdf, "time", UINT32_MAX, n));
    h.Kdf.Time = static_cast<uint32_t>(n);
    n = 0;
    RETURN_IF_ERROR(codec::ReadUnsigned(*kdf, "memory_kib", UINT32_MAX, n));
    h.Kdf.MemoryKiB = static_cast<uint32_t>(n);
    n = 0;
    RETURN_IF_ERROR(codec::ReadUnsigned(*kdf, "threads", UINT8_MAX, n));
    h.Kdf.Threads = static_cast<uint8_t>(n);
  }
  RETURN_IF_ERROR(readBytes(j, "wrapped_key", h.WrappedKey));
  auto changed = j.find("changed");
  if (changed != j.end() && !changed->is_null()) {
    if (!changed->is_string()) return base::Error("changed is not a string");
    auto t = codec::ParseRFC3339(changed->get_ref<const std::string&>());
    if (t.ok()) {
      h.Changed = *t;
    } else if (t.status().Is(codec::ErrTimeOutOfRange)) {
      // Headers are not sealed: a time no device could have written counts as the oldest, so
      // a planted header is tried last.
      h.Changed = base::WallTime::min();
    } else {
      return t.status();
    }
  }
  RETURN_IF_ERROR(codec::TakeString(j, "device", h.Device));
  return {};
}

}  // namespace

base::Result<Header> ParseHeader(std::string_view data) {
  // Depth is measured on the raw text, before the parser works through the nesting.
  if (!base::JsonDepthWithin(data, codec::kMaxDocumentDepth)) {
    return base::Error("the vault header is not readable: invalid json: nested too deep");
  }
  auto j = base::ParseJson(data);
  if (!j.ok()) return base::WrapAs(j.status(), "the vault header is not readable: " +
                                                   j.status().message());
  Header h;
  base::Status st = decodeHeader(*j, h);
  if (!st.ok()) return base::WrapAs(st, "the vault header is not readable: " + st.message());
  return h;
}

std::string MarshalHeader(const Header& h) {
  // Keys are stored in the order they are assigned here and below; MarshalExactBytes pins that
  // order.
  base::Json kdf = base::Json::object();
  kdf["name"] = h.Kdf.Name;
  kdf["salt"] = base::Base64Encode(h.Kdf.Salt);
  kdf["time"] = h.Kdf.Time;
  kdf["memory_kib"] = h.Kdf.MemoryKiB;
  kdf["threads"] = static_cast<unsigned>(h.Kdf.Threads);
  base::Json j = base::Json::object();
  j["format"] = h.Format;
  j["kdf"] = std::move(kdf);
  j["wrapped_key"] = base::Base64Encode(h.WrappedKey);
  j["changed"] = base::FormatRFC3339Nano(h.Changed);
  j["device"] = h.Device;
  base::JsonStyle style;
  style.indent = 2;
  // Encoding fails only on non-finite numbers, which a header never holds.
  return base::EncodeJson(j, style).value_or(std::string());
}

}  // namespace quillfort::vault
