// The platform's biometric key store: seals a vault's data key behind the user's fingerprint (or
// another biometric of the platform) and opens it again after the user confirms.
//
// This package has no logic of its own. Linux offers no such store to desktop programs, so the
// store of this platform reports ErrUnavailable for every call, without any prompt; the
// application's code around it is driven by fakes in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace quillfort::biometric {

// The platform offers no biometric key store.
inline const base::Status& ErrUnavailable =
    base::Sentinel("biometric unlock is not available here");
// The user dismissed the platform's prompt; never shown.
inline const base::Status& ErrCancelled = base::Sentinel("cancelled");
// The enrolled biometrics changed since the key was sealed.
inline const base::Status& ErrInvalidated = base::Sentinel(
    "the saved unlock key no longer works (the fingerprints or Windows Hello changed); unlock "
    "with the master password and turn it on again");

// The platform's words for the feature ("Fingerprint unlock ... is on") and its noun ("Unlock
// with fingerprint").
inline constexpr char kFeature[] = "Fingerprint unlock";
inline constexpr char kNoun[] = "fingerprint";

class Store {
 public:
  virtual ~Store() = default;
  // Whether the platform offers a key store at all.
  virtual bool Available() const = 0;
  // Seals a data key, prompting the user; returns the bytes to keep.
  virtual base::Result<std::string> Seal(std::string_view key) = 0;
  // Opens sealed bytes, prompting the user; returns the data key (the caller wipes it).
  virtual base::Result<std::string> Open(std::string_view sealed) = 0;
};

// This platform's store.
std::shared_ptr<Store> PlatformStore();

}  // namespace quillfort::biometric
