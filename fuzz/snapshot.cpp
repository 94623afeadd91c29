// Snapshot documents as a peer serves them, installed into an empty library, then read back
// through the catalog and served again.
//
// The input is the document's JSON text (compressed here, so the fuzzer works on the text).
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "repo/repo.h"

using namespace vexil;

namespace {

std::string Gzip(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string& Dir() {
  static const std::string dir = [] {
    if (!base::InitCrypto().ok()) std::abort();
    auto d = base::MakeTempDir("fuzz-snapshot");
    if (!d.ok()) std::abort();
    return *d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string gz = Gzip(text);
  // Most inputs are refused by the decoder alone; only those it takes need a library.
  if (!repo::DecodeSnapshot(gz, repo::kMaxPeerSnapshotBytes).ok()) return 0;

  const std::string lib = base::JoinPath(Dir(), "lib");
  (void)base::RemoveAll(lib);
  if (!base::MakeDirs(lib, 0755).ok()) std::abort();
  repo::Options opts;
  opts.commit_sync = "off";
  auto r = repo::Repo::Init(lib, "lib", "node", opts);
  if (!r.ok()) std::abort();
  repo::Repo& repo = **r;
  auto live = repo.ApplySnapshot(gz, repo::kMaxPeerSnapshotBytes);
  if (live.ok()) {
    if (!repo.Vector().ok()) std::abort();
    auto files = repo.ListFiles(true);
    if (files.ok()) {
      for (const auto& f : *files) {
        (void)repo.GetMetaTyped(f.Hash);
        (void)repo.GetTags(f.Hash);
        (void)repo.RelationsOf(f.Hash);
        (void)repo.Related(f.Hash, 3);
        (void)repo.Versions(f.Hash);
        (void)repo.BlobHolders(f.Hash);
      }
    }
    // What was installed can be served on.
    auto again = repo.Snapshot();
    if (!again.ok() || !repo::DecodeSnapshot(*again).ok()) std::abort();
  }
  (void)repo.Close();
  return 0;
}
