/*
 * Takes the process out of core dumps in two ways: first as a whole, through its dumpable flag and
 * core limit, then mapping by mapping, by reading its own memory map and marking what matches.
 * Failures are ignored, so start-up goes on without a step that did not work.
 */
#include "harden.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillfort {

void Harden() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Without privileges, a hard limit once lowered cannot be raised again.
  rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  KeepOutOfDumps();
}

void KeepOutOfDumps() {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0, off = 0, inode = 0;
    char perms[8] = {}, dev[32] = {};
    int pathAt = 0;
    // %n is not counted in the result, so 6 means that every field before the name was read.
    if (std::sscanf(line, "%lx-%lx %7s %lx %31s %lu %n", &lo, &hi, perms, &off, dev, &inode, &pathAt) < 6) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p' || inode != 0) continue;
    // Anonymous ("[heap]", "[stack]", unnamed) mappings; not the kernel's shared pages.
    const char* path = pathAt > 0 ? line + pathAt : "";
    if (path[0] != '\0' && path[0] != '\n' && std::strncmp(path, "[heap]", 6) != 0 &&
        std::strncmp(path, "[stack]", 7) != 0 && std::strncmp(path, "[anon", 5) != 0) {
      continue;
    }
    (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTDUMP);
  }
  std::fclose(f);
}

}  // namespace quillfort
