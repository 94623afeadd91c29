/*
 * Hands out one kind of store, whose Available is false and whose Seal and Open return
 * ErrUnavailable without looking at their argument.
 */
#include "biometric/biometric.h"

namespace quillfort::biometric {

namespace {

class unavailableStore : public Store {
 public:
  bool Available() const override { return false; }
  base::Result<std::string> Seal(std::string_view) override { return ErrUnavailable; }
  base::Result<std::string> Open(std::string_view) override { return ErrUnavailable; }
};

}  // namespace

std::shared_ptr<Store> PlatformStore() { return std::make_shared<unavailableStore>(); }

}  // namespace quillfort::biometric
