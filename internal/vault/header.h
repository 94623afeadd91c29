// The vault's cryptographic core: the master password check, Argon2id key derivation, the vault
// header that keeps the data key wrapped under the password, and the XChaCha20-Poly1305 sealing
// used for every stored vault document.
//
// The data key is generated once per vault and never stored in the clear. Changing the master
// password wraps the same data key in a new header, so sealed documents never need re-encrypting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace quillfort::vault {

// The header's format tag.
inline constexpr std::string_view kFormat = "quillfort-vault/1";
// Sizes of the sealed layout: nonce, then ciphertext as long as the plaintext, then the tag.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;

// The Argon2id cost this app writes into new headers.
inline constexpr uint32_t kDefaultTime = 3;
inline constexpr uint32_t kDefaultMemoryKiB = 65536;
inline constexpr uint8_t kDefaultThreads = 4;

// The error every failure to open a wrapped data key is reported as: a wrong password and a damaged
// header look alike from here.
inline const base::Status& ErrWrongPassword =
    base::Sentinel("that master password does not open this vault");

// Knobs of the header-writing functions. The defaults are what the app uses; tests lower the
// Argon2id cost (down to the floors that unlocking accepts) so that they stay fast, and pin time.
struct Options {
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  uint32_t kdf_time = kDefaultTime;
  uint32_t kdf_memory_kib = kDefaultMemoryKiB;
  uint8_t kdf_threads = kDefaultThreads;

  const base::Clock& Clock() const { return clock != nullptr ? *clock : base::SystemClock(); }
};

// Key-derivation parameters kept in the header. JSON keys, in this order: name, salt, time,
// memory_kib, threads.
struct KDF {
  std::string Name;   // always "argon2id"
  std::string Salt;   // raw bytes (Base64 in JSON)
  uint32_t Time = 0;
  uint32_t MemoryKiB = 0;
  uint8_t Threads = 0;

  // Refuses parameters this app would never have written: an unknown name, values below the
  // floors, or values so far above the defaults that a crafted header could exhaust memory or
  // stall every device at unlock.
  base::Status check() const;
  // check, then Argon2id (version 0x13) over the password's UTF-8 bytes; a 32-byte key.
  base::Result<std::string> derive(std::string_view password) const;
};

// The parameters written by this program, with a fresh random salt.
KDF DefaultKDF();
KDF DefaultKDF(const Options& opts);

// One stored version of "quillfort.vault".
struct Header {
  std::string Format;
  KDF Kdf;
  std::string WrappedKey;  // raw bytes (Base64 in JSON): nonce, sealed data key, tag
  base::WallTime Changed{};
  std::string Device;

  // Unwraps the data key with the password. Another format tag, or refused derivation parameters,
  // are reported as such; any failure to open the wrapped key is ErrWrongPassword.
  base::Result<std::string> Unlock(std::string_view password) const;
};

// Refuses a master password shorter than 10 characters (Unicode code points).
base::Status CheckMasterPassword(std::string_view password);

// A new vault: a fresh data key wrapped under the password. The caller wipes the returned key.
struct NewHeaderResult {
  Header header;
  std::string key;
};
base::Result<NewHeaderResult> NewHeader(std::string_view password, std::string_view device,
                                        const Options& opts = {});
// The given data key wrapped under a new password (a master password change).
base::Result<Header> Rewrap(std::string_view key, std::string_view password,
                            std::string_view device, const Options& opts = {});
// Wraps a data key under the password with fresh parameters; no password rule applied.
base::Result<Header> wrap(std::string_view key, std::string_view password,
                          std::string_view device, const Options& opts = {});

// Decodes a stored header. The format tag and the parameters are checked only by Unlock.
base::Result<Header> ParseHeader(std::string_view data);
// The stored form: JSON with the keys in declared order, indented by two blanks.
std::string MarshalHeader(const Header& h);

// XChaCha20-Poly1305 with a fresh random nonce: nonce || ciphertext || tag. Fails only on a key of
// the wrong size.
base::Result<std::string> seal(std::string_view key, std::string_view aad,
                               std::string_view plaintext);
// The inverse of seal; the caller wipes the returned plaintext.
base::Result<std::string> open(std::string_view key, std::string_view aad,
                               std::string_view sealed);

// The associated data of the wrapped data key, and of a stored document (a fixed prefix followed
// by the document's name, so sealed bytes moved under another name do not open).
std::string_view headerAAD();
std::string entryAAD(std::string_view name);

// Fills the buffer from the cryptographic random source; the process stops if there is none.
void mustRand(void* buf, size_t n);

// Overwrites a buffer with zeros in a way the compiler keeps. The string form also empties it.
void Wipe(void* p, size_t n);
void Wipe(std::string& s);

}  // namespace quillfort::vault
