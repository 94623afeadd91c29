// What the program does to itself before it holds any secret: it is not dumpable (no core file,
// no ptrace attach by other processes of the user) and its core limit is zero. The memory that
// decrypted logins and keys live in (the heap and every anonymous writable mapping) is marked to be
// left out of any core dump that the system still writes (a root-only dump of a non-dumpable
// process, which some systems enable).
#pragma once

namespace quillfort {

// prctl(PR_SET_DUMPABLE, 0), RLIMIT_CORE 0 (soft and hard), then KeepOutOfDumps. The first thing
// the program does, in the window program and the browser's native-messaging host alike.
void Harden();
// Marks every private anonymous writable mapping (the heap, malloc's arenas, thread stacks) as left
// out of core dumps. Mappings made later are not covered until the next call: the App calls it
// again whenever it has decrypted logins (unlock, refresh, create).
void KeepOutOfDumps();

}  // namespace quillfort
