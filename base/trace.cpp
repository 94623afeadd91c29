/*
 * Maps each switch to one atomic flag inside a static that is built on the first call of On or
 * Set, so the environment is read once and later changes come only through Set.
 */
#include "base/trace.h"

#include <atomic>
#include <cstdlib>

namespace base::trace {

namespace {

bool fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

struct Flags {
  std::atomic<bool> sync{fromEnv("VEXIL_SYNC_TRACE")};
  std::atomic<bool> pipe{fromEnv("VEXIL_PIPE_TRACE")};
  std::atomic<bool> pex{fromEnv("VEXIL_PEX_DEBUG")};
};

Flags& flags() {
  static Flags f;
  return f;
}

std::atomic<bool>& flag(Switch s) {
  switch (s) {
    case Switch::Sync:
      return flags().sync;
    case Switch::Pipe:
      return flags().pipe;
    case Switch::Pex:
      // Shares the final return, which also covers a value outside the enumerators.
      break;
  }
  return flags().pex;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data.
bool On(Switch s) { return flag(s).load(std::memory_order_relaxed); }
void Set(Switch s, bool on) { flag(s).store(on, std::memory_order_relaxed); }

std::optional<Switch> Named(std::string_view name) {
  if (name == "sync") return Switch::Sync;
  if (name == "pipe") return Switch::Pipe;
  if (name == "pex") return Switch::Pex;
  return std::nullopt;
}

std::string_view Name(Switch s) {
  switch (s) {
    case Switch::Sync:
      return "sync";
    case Switch::Pipe:
      return "pipe";
    case Switch::Pex:
      break;
  }
  return "pex";
}

}  // namespace base::trace
