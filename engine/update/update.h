// Signed release manifests: which engine version was released, the artifact of each platform, and
// the Ed25519 signature of its publisher; plus the version grammar and the rule deciding whether
// one version may replace another. A node accepts a manifest only when it verifies against keys its
// configuration trusts; no key is built in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vexil::update {

struct Artifact {
  std::string Blob;    // "blob": content hash of the blob that holds the artifact
  std::string SHA256;  // "sha256": the artifact's SHA-256 in hex
  int64_t Size = 0;    // "size": bytes
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
  std::string Version;                        // "version": "v" + major.minor.patch[-pre]
  int64_t Released = 0;                       // "released"
  std::map<std::string, Artifact> Artifacts;  // "artifacts": platform name -> artifact
  std::vector<std::string> Canary;            // "canary", left out when empty
  int64_t SoakSecs = 0;                       // "soakSecs", left out when 0
  std::string Signer;                         // "signer": Ed25519 public key, lower-case hex
  std::string Sig;                            // "sig": signature of SigPayload, lower-case hex
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Version {
  int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre;  // everything after the first "-" or "+"
  std::string Raw;  // the text as given
};

// The first line of every signed payload: names the payload kind and its format version.
inline constexpr std::string_view kPayloadTag = "vexil-rel1";

base::Result<Manifest> Parse(std::string_view bytes);
// JSON indented by two blanks per level.
base::Result<std::string> Marshal(const Manifest& m);
// The bytes that are signed: independent of the order of the canary list and of the artifacts.
std::string SigPayload(const Manifest& m);
// Signs with the Ed25519 key pair of a 32-byte seed, setting Signer and Sig. A refused seed leaves
// the manifest unchanged.
base::Status Sign(Manifest& m, std::string_view seed);
// Ok only when Signer is one of the trusted hex keys and Sig matches the payload.
base::Status Verify(const Manifest& m, const std::vector<std::string>& trusted);

base::Result<Version> ParseVersion(std::string_view text);
// Whether next may replace current: a newer version yes, the same one no; an older one, or a text
// that is not a release version, is an error.
base::Result<bool> Upgradeable(std::string_view current, std::string_view next);

}  // namespace vexil::update
