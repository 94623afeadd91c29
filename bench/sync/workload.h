// What the sync and join benchmarks share: a temporary directory and a signed workload.
#pragma once

#include <sodium.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "ops/ops.h"

namespace vexil::bench {

// A temporary directory, removed with the object.
struct Dir {
  explicit Dir(const std::string& prefix) : path(*base::MakeTempDir(prefix)) {}
  ~Dir() { (void)base::RemoveAll(path); }
  std::string Sub(const std::string& n) const { return base::JoinPath(path, n); }
  std::string path;
};

// The first n operations of one author: tags and metadata on a few hundred entries, as a busy
// vault would write them. Signed once, as far as the largest n asked for so far.
inline std::vector<ops::Op> Workload(int64_t n) {
  static std::vector<ops::Op> made;
  static unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  static unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (made.empty()) {
    (void)base::InitCrypto();
    crypto_sign_keypair(pk, sk);
  }
  const std::string pub(reinterpret_cast<const char*>(pk), sizeof pk);
  const std::string id = base::Sha256Hex(pub);
  for (int64_t i = static_cast<int64_t>(made.size()); i < n; ++i) {
    ops::Op op;
    op.NodeID = id;
    op.Seq = i + 1;
    op.TS = 1'700'000'000'000 + i;
    const std::string hash = base::Sha256Hex(std::to_string(i % 500));
    if (i % 2 == 0) {
      op.Type = "tag_add";
      op.Body = base::CanonicalJson(base::Json{{"hash", hash}, {"tag", "t" + std::to_string(i % 40)}});
    } else {
      op.Type = "meta_set";
      op.Body = base::CanonicalJson(
          base::Json{{"hash", hash}, {"key", "k" + std::to_string(i % 25)}, {"value", "v" + std::to_string(i)}});
    }
    op.Pubkey = base::HexEncode(pub);
    const std::string payload = ops::OpPayload(op);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    op.Sig = base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    made.push_back(std::move(op));
  }
  return std::vector<ops::Op>(made.begin(), made.begin() + n);
}

}  // namespace vexil::bench
