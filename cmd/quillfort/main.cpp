// The QuillFort desktop program.
#include <cstdio>

#include "bridge/host.h"
#include "host.h"

int main(int argc, char** argv) {
  // A browser starts this program as the extension's native-messaging host, with the extension's
  // origin among the arguments: serve it before anything else, without a window.
  if (quillfort::bridge::IsHost(argc, argv)) quillfort::runHost();

  std::fputs("QuillFort: the window is not part of this build yet.\n", stdout);
  return 0;
}
