// The program's native-messaging host mode (a browser started it for the extension).
#pragma once

namespace quillfort {

// Serves the browser on standard input and output until the input ends, then ends the process:
// status 0 when the input ended cleanly, 1 on any failure (logged on standard error, since
// standard output carries the protocol).
[[noreturn]] void runHost();

}  // namespace quillfort
