// End to end: a library's sync server, with the seed index installed as its resolver, serves a
// blob to a real BitTorrent v2 client (libtorrent through python3-libtorrent) that knows only the
// blob's v2 infohash; once in the clear and once with RC4 stream encryption forced.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/crypto.h"
#include "sync/server.h"
#include "xfer/fixture_test.h"
#include "xfer/resolver.h"
#include "xfer/torrent.h"

namespace vexil::xfer {
namespace {

using namespace testing;

// Takes the infohash in hex, the port, the save directory and the encryption mode. Peer discovery
// and uTP are off, so the data can only come over TCP from the given port. The policy is either
// forced or disabled, which keeps one mode from quietly falling back to the other. Exit status 0
// means the client holds the complete file; after 60 seconds it prints its state and exits 1.
const char* kFetchScript = R"PY(
import sys, time, libtorrent as lt
ih, port, save, enc = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = {'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
     'enable_upnp': False, 'enable_natpmp': False,
     'enable_outgoing_utp': False, 'enable_incoming_utp': False}
policy = lt.enc_policy.forced if enc == 'rc4' else lt.enc_policy.disabled
s['out_enc_policy'] = int(policy)
s['in_enc_policy'] = int(policy)
if enc == 'rc4':
    s['allowed_enc_level'] = int(lt.enc_level.rc4)
    s['prefer_rc4'] = True
ses = lt.session(s)
atp = lt.add_torrent_params()
atp.info_hashes = lt.info_hash_t(lt.sha256_hash(bytes.fromhex(ih)))
atp.save_path = save
h = ses.add_torrent(atp)
h.connect_peer(('127.0.0.1', port))
end, last = time.time() + 60, time.time()
while time.time() < end:
    st = h.status()
    if st.is_seeding:
        sys.exit(0)
    if st.num_peers == 0 and time.time() - last > 1:
        h.connect_peer(('127.0.0.1', port))
        last = time.time()
    time.sleep(0.05)
print('timed out', h.status().state, h.status().progress)
sys.exit(1)
)PY";

// Returns the first interpreter that can import libtorrent. The system path is tried first,
// because the python3 found through PATH may be another installation without the module. An empty
// result makes the test skip.
std::string Python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    if (std::system((std::string(py) + " -c 'import libtorrent' >/dev/null 2>&1").c_str()) == 0) return py;
  }
  return "";
}

// The parameter is passed to the script as its encryption mode and also decides what the server's
// log must show.
class ServerSeedsToLibtorrent : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerSeedsToLibtorrent, ByV2InfohashAlone) {
  std::string py = Python();
  if (py.empty()) GTEST_SKIP() << "python3-libtorrent is not installed";
  ASSERT_TRUE(base::InitCrypto().ok());
  TempDir d;
  auto r = NewLib(d, "seed");
  // 9 pieces of 32 KiB and a short tenth: the client needs hash requests for the piece layer.
  BlobInfo blob = Describe(Data(9 * 32768 + 777, 21), 32768);
  // The name is part of the info dictionary, so it must match the one hashed below, or the client
  // would ask for an unknown infohash.
  AddToLib(*r, d, blob, true, "vault.bin");

  // The server's callbacks hold a reference to the index, so it is declared first and outlives the
  // server.
  SeedResolver res(*r);
  sync::Server srv;
  srv.Library = "xfer-lib";
  srv.ResolveFile = [&res](std::string_view ih) { return res.Resolve(ih); };
  srv.SeedInfohashes = [&res] { return res.Infohashes(); };
  std::mutex logMu;
  std::vector<std::string> logs;
  // The callback may run on the server's own threads, so the lines are gathered under a lock.
  srv.Log = [&](std::string_view l) {
    std::lock_guard<std::mutex> g(logMu);
    logs.emplace_back(l);
  };
  // Listening comes before the client's command is built, since that command needs the port.
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serving([&] { (void)srv.Serve(); });

  std::string ih = *InfohashV2("vault.bin", static_cast<int64_t>(blob.data.size()), blob.pieceLength,
                               *base::HexDecode(blob.hash));
  std::string script = d.Sub("fetch.py");
  ASSERT_TRUE(base::WriteFile(script, kFetchScript).ok());
  std::string save = d.Sub("dl");
  ASSERT_TRUE(base::MakeDirs(save, 0755).ok());
  // Standard error is joined to the output, so a Python traceback appears in the failure message.
  std::string cmd = fmt::format("{} {} {} {} {} {} 2>&1", py, script, base::HexEncode(ih), srv.Port, save,
                                GetParam());
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end first, since a client blocked on a full pipe would never exit. The
  // result is a wait status, zero only for a normal exit with code 0.
  int rc = ::pclose(p);
  // Closing the server lets the serving thread finish, so the join can return.
  srv.Close();
  serving.join();

  ASSERT_EQ(rc, 0) << out;
  auto got = base::ReadFile(save + "/vault.bin");
  ASSERT_TRUE(got.ok()) << out;
  EXPECT_TRUE(*got == blob.data);
  std::lock_guard<std::mutex> g(logMu);
  // A correct download alone does not show how it travelled. The log has to confirm that this
  // server sent the file, and that encryption was used in the rc4 run and not in the plain one.
  bool encrypted = false, seeded = false;
  for (const auto& l : logs) {
    if (l.find("encrypted (MSE) connection from ") != std::string::npos) encrypted = true;
    if (l.find("seeding vault.bin to ") != std::string::npos) seeded = true;
  }
  EXPECT_TRUE(seeded);
  EXPECT_EQ(encrypted, std::string(GetParam()) == "rc4");
}

INSTANTIATE_TEST_SUITE_P(Wire, ServerSeedsToLibtorrent, ::testing::Values("plain", "rc4"));

TEST(SeedResolver, InfohashesListsHeldBlobsOnly) {
  TempDir d;
  auto r = NewLib(d, "a");
  BlobInfo held = Describe(Data(100, 1), 16384);
  // Same name, length and piece length as the held blob, so the two infohashes differ only through
  // the pieces root.
  BlobInfo missing = Describe(Data(100, 2), 16384);
  AddToLib(*r, d, held, true);
  AddToLib(*r, d, missing, false);
  SeedResolver res(*r);
  auto ihs = res.Infohashes();
  ASSERT_EQ(ihs.size(), 1u);
  EXPECT_EQ(ihs[0], InfohashV2("blob.bin", 100, 16384, *base::HexDecode(held.hash))->substr(0, 20));
}

}  // namespace
}  // namespace vexil::xfer
