// Fingerprint unlock: the vault's data key sealed by the platform's biometric key store and kept
// in "biometric.bin" of the data directory.
#include <cstdio>
#include <memory>

#include "app.h"
#include "base/encoding.h"
#include "base/files.h"
#include "harden.h"

namespace quillfort {

namespace {

constexpr char kWaiting[] = "Waiting for your fingerprint…";

// A secret shared between a job and its completion, wiped when the last holder lets go (on
// every path, also when the job never runs).
std::shared_ptr<std::string> secret(std::string s) {
  return std::shared_ptr<std::string>(new std::string(std::move(s)), [](std::string* p) {
    base::Wipe(*p);
    delete p;
  });
}

std::shared_ptr<biometric::Store> storeOf(const Seams& s) {
  return s.bioStore ? s.bioStore : biometric::PlatformStore();
}

}  // namespace

std::string App::bioPath() const { return base::JoinPath(dataDir, "biometric.bin"); }

bool App::bioOn() const { return !dataDir.empty() && base::FileExists(bioPath()); }

void App::bioOff() {
  if (!dataDir.empty()) std::remove(bioPath().c_str());
  bioEnabled = false;
}

void App::enableBio() {
  if (!v || dataDir.empty()) return;
  auto k = v->Key();
  if (!k) return;  // locked: nothing to seal
  auto key = secret(std::move(*k));
  base::Wipe(*k);
  auto cancelled = std::make_shared<bool>(false);
  auto store = storeOf(seams);
  std::string dir = dataDir;
  std::string path = bioPath();
  run(
      kWaiting,
      [key, cancelled, store, dir, path]() -> base::Status {
        auto sealed = store->Seal(*key);
        base::Wipe(*key);
        if (!sealed.ok()) {
          if (sealed.status().Is(biometric::ErrCancelled)) {
            *cancelled = true;
            return {};
          }
          return sealed.status();
        }
        RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
        return base::WriteFileAtomic(path, *sealed, 0600);
      },
      [this, cancelled] {
        if (*cancelled) return;
        bioEnabled = true;
        flash = std::string(biometric::kFeature) + " is on for this device.";
      });
}

void App::unlockBio() {
  auto data = base::ReadFile(bioPath());
  if (dataDir.empty() || !data.ok()) {
    bioEnabled = false;
    return;
  }
  auto sealed = secret(std::move(*data));
  if (!v) return;
  auto vv = v;
  auto store = storeOf(seams);
  auto cancelled = std::make_shared<bool>(false);
  auto stale = std::make_shared<bool>(false);
  run(
      kWaiting,
      [vv, store, sealed, cancelled, stale]() -> base::Status {
        auto opened = store->Open(*sealed);
        if (!opened.ok()) {
          if (opened.status().Is(biometric::ErrCancelled)) {
            *cancelled = true;
            return {};
          }
          if (opened.status().Is(biometric::ErrInvalidated)) *stale = true;
          return opened.status();
        }
        auto key = secret(std::move(*opened));
        base::Status st = vv->UnlockWithKey(*key);
        // Only a document held here that does not open with the key makes it stale; a key that
        // nothing held can check yet (vault::ErrKeyUnchecked) is kept.
        if (st.Is(vault::ErrWrongPassword)) {
          *stale = true;
          return base::Error(std::string("the saved ") + biometric::kNoun +
                             " key does not open this vault; unlock with the master password "
                             "and turn " + biometric::kFeature + " on again");
        }
        return st;
      },
      [this, cancelled] {
        if (*cancelled) return;
        KeepOutOfDumps();
        applyRemovals();
        unlockPw.clear();
        reloadRows();
        scr = scrList;
        lastInput = std::chrono::system_clock::now();
        flash.clear();
      },
      {[this, stale] {
        if (*stale) bioOff();
      }});
}

void App::bioSwitched(bool& on) {
  if (on) {
    on = false;  // shows on only once the key store has confirmed and bioEnabled is set
    enableBio();
  } else {
    bioOff();
    flash = std::string(biometric::kFeature) + " is off.";
  }
}

}  // namespace quillfort
