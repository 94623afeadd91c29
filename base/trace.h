// Process-wide trace switches. Each starts from its environment variable (set and not empty means
// on) the first time any switch is read, and the console may flip it afterwards; the environment
// itself is never changed. Readers load one atomic flag, so checking a switch costs next to nothing.
#pragma once

#include <optional>
#include <string_view>

namespace base::trace {

enum class Switch {
  Sync,  // VEXIL_SYNC_TRACE: the sync dialogue's timing lines
  Pipe,  // VEXIL_PIPE_TRACE: the lake's document write path
  Pex,   // VEXIL_PEX_DEBUG: the seeding side's peer exchange
};

bool On(Switch s);
void Set(Switch s, bool on);

// "sync", "pipe" or "pex"; none for any other text.
std::optional<Switch> Named(std::string_view name);
std::string_view Name(Switch s);

}  // namespace base::trace
