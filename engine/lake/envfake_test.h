// A lake environment for tests: names looked up in a map the test owns, which it may change
// between calls.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "lake/duck.h"

namespace vexil::lake::testing {

// Reads vars (which must outlive the lookup), under mu when one is given. The values may be texts
// or optional texts; an absent name is unset.
template <class Map>
EnvFunc EnvFrom(const Map& vars, std::mutex* mu = nullptr) {
  return [&vars, mu](const std::string& name) -> std::optional<std::string> {
    std::unique_lock<std::mutex> l;
    if (mu != nullptr) l = std::unique_lock<std::mutex>(*mu);
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vexil::lake::testing
