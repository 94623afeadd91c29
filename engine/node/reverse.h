// What a node serves on reverse channels and takes from pushes, when its reverse switch is on:
// the leaf's answers to a hub's requests, the hub as the lake's reverse fetcher, and the receiving
// side of a pushed blob (pulled back from the pusher's temporary seed, or streamed inline).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "lake/fetch/fetch.h"
#include "repo/repo.h"
#include "sync/revhub.h"
#include "sync/revleaf.h"
#include "sync/server.h"

namespace vexil::node {

// The size of one "blob-part" a leaf sends.
inline constexpr size_t kReversePart = 1 << 20;

// Streams the file at path as messages {"t": kind, "data": part} in parts of kReversePart; the
// first failure to read or to send ends it.
base::Status SendFileParts(const std::string& path, const std::string& kind, const sync::ReverseSend& send);

// Answers "ping", "blobs" (the blobs held here) and "blob" (one held blob, in parts of
// kReversePart). "query" and "estimate" go to sql when it is given (the extension's answers when
// the node serves SQL: a partial of the hub's distributed query run as the sync server runs a
// peer's, encrypted views refused, its result streamed in parts of kReversePart; a bid) and are
// refused otherwise. Any other kind is "unknown request %q".
sync::ReverseHandler LeafHandler(repo::Repo& r, sync::ReverseHandler sql = nullptr);

// The hub as the lake sees it: fetches accept no more bytes than the catalog's length.
std::shared_ptr<lake::ReverseFetcher> LakeReverse(repo::Repo& r, std::shared_ptr<sync::Hub> hub);

// Takes a pushed blob from the pusher's temporary seed at host:port over the wire fetch. Only a
// blob the catalog names is taken; it is verified before it is adopted.
base::Status TakePulled(repo::Repo& r, const std::string& hash, const std::string& host, int port);
// Takes a pushed blob streamed on the dialogue: refuses at once a stream longer than the
// catalog's length, verifies the root, and adopts nothing on failure.
base::Status TakeInline(repo::Repo& r, const std::string& hash,
                        const std::function<base::Result<sync::InlinePart>()>& next);

}  // namespace vexil::node
