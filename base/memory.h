// Memory the kernel backs in whole 2 MiB pages where it can.
#pragma once
#include <cstddef>

namespace base {

// Asks that the untouched pages of [p, p + n) be backed by huge pages. Call it on a large buffer
// before writing it: its first touch then costs one page fault per 2 MiB instead of one per 4 KiB,
// which on a virtual machine is most of what filling fresh megabytes costs. Only the whole huge
// pages inside the range are asked for; a kernel without them leaves the range as it is, and
// pages already written keep their size.
void PreferHugePages(void* p, size_t n);

}  // namespace base
