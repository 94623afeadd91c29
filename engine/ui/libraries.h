// Pieces of the console's libraries family that stand alone: the library a request names, the
// summary of a peer's catalog snapshot, and the free ports of a new node.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/status.h"

namespace vexil::ui {

// The library a request body names: its "link", or its "library" and "address" (and "node_id").
struct LibraryTarget {
  std::string library, host;
  int port = 0;
  std::string nodeID;
  std::string secret;  // the link's invitation secret, if any
};
base::Result<LibraryTarget> libraryTarget(const base::Json& body);

// The summary of a gzip-compressed catalog snapshot, read as a stream: at most limit bytes are
// inflated and no more than the summary is kept.
inline constexpr size_t kMaxCatalogText = size_t{1} << 30;
base::Result<base::Json> summarizeCatalog(std::string_view gz, size_t limit = kMaxCatalogText);

// The first steps of a new node's ports: a wire port of 47910, 47920, ... 47980 whose next port is
// free too, and a console port of 7500-7599. A port is free when TCP and UDP both bind to it on
// every interface.
base::Result<std::pair<int, int>> freePorts();

}  // namespace vexil::ui
