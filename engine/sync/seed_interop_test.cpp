// A real BitTorrent v2 client (libtorrent, through its Python binding) downloads a blob from
// ServeSeed by its v2 infohash alone: metadata over ut_metadata, piece hashes over hash requests,
// pieces over plain requests; once in the clear and once with RC4 stream encryption forced.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/loopback_test.h"
#include "bencode/bencode.h"
#include "merkle/merkle.h"
#include "mse/mse.h"
#include "sync/seed.h"
#include "wire/wire.h"

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;

// Adds a torrent known only by its infohash and connects to the given loopback port. Discovery,
// port mapping and uTP are off, so the data has to come over TCP from that port. It exits with 0
// once the client reports that it is seeding and with 1 at the time limit, redialling at most
// about once a second while it has no peer.
const char* kScript = R"PY(
import sys, time, libtorrent as lt
ih, port, save, enc, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
s = {'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
     'enable_upnp': False, 'enable_natpmp': False,
     'enable_outgoing_utp': False, 'enable_incoming_utp': False}
if enc == 'rc4':
    s['out_enc_policy'] = int(lt.enc_policy.forced)
    s['in_enc_policy'] = int(lt.enc_policy.forced)
    s['allowed_enc_level'] = int(lt.enc_level.rc4)
    s['prefer_rc4'] = True
else:
    s['out_enc_policy'] = int(lt.enc_policy.disabled)
    s['in_enc_policy'] = int(lt.enc_policy.disabled)
import os
if os.environ.get('LTDEBUG'):
    s['alert_mask'] = lt.alert.category_t.all_categories
ses = lt.session(s)
atp = lt.add_torrent_params()
atp.info_hashes = lt.info_hash_t(lt.sha256_hash(bytes.fromhex(ih)))
atp.save_path = save
h = ses.add_torrent(atp)
h.connect_peer(('127.0.0.1', port))
end = time.time() + limit
last = 0
while time.time() < end:
    st = h.status()
    if st.is_seeding:
        print('complete', st.name, flush=True)
        sys.exit(0)
    if st.num_peers == 0 and time.time() - last > 1:
        h.connect_peer(('127.0.0.1', port))
        last = time.time()
    for a in ses.pop_alerts():
        if os.environ.get('LTDEBUG') or a.category() & lt.alert.category_t.error_notification:
            print('alert:', a.message(), flush=True)
    time.sleep(0.05)
print('timed out', h.status().state, h.status().progress, flush=True)
sys.exit(1)
)PY";

// A python interpreter that has libtorrent, or empty.
std::string Python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(py) + " -c 'import libtorrent' >/dev/null 2>&1";
    // The import itself is the check: a missing interpreter and a missing module both give a
    // non-zero status.
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

// Returns the raw status from pclose, not the exit code, so only a comparison with 0 is
// meaningful. Standard error is merged into the text, which puts Python tracebacks into the test's
// failure message.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  return {rc, out};
}

// Fills the blob from a fixed seed, so every run uses the same bytes. The multiplication wraps at
// 32 bits, and the top byte is taken because the low bits of such a generator repeat quickly.
std::string InteropBlob(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The routine a sync server runs for a seeding connection: sniff the opening, answer stream
// encryption when it is not a plain handshake, read the handshake, seed.
class MiniSeeder {
 public:
  MiniSeeder(SeedFile f, std::string ih) : file_(std::move(f)), ih_(std::move(ih)) {}
  int Port() const { return ln_.Port(); }
  int Encrypted() const { return encrypted_; }
  int Served() const { return served_; }

 private:
  void Handle(std::unique_ptr<base::Conn> sock) {
    (void)sock->SetDeadline(base::DeadlineIn(30s));
    // 20 bytes are exactly the fixed start of a plain handshake: the length byte 19 and
    // "BitTorrent protocol".
    std::string first(20, '\0');
    if (!base::ReadFull(*sock, first.data(), 20).ok()) return;
    std::unique_ptr<base::Conn> stream;
    if (first == wire::kProtocolHeader) {
      // Puts the bytes already read back in front, so ReadHandshake sees the whole handshake.
      stream = std::make_unique<base::PrefixConn>(first, std::move(sock));
    } else {
      // The encrypted handshake uses the infohash as its shared secret, so the accepting side must
      // supply the ones it knows.
      auto acc = mse::Accept(std::move(sock), first, [this] { return std::vector<std::string>{ih_}; });
      if (!acc.ok()) return;
      if (acc->conn->Encrypted()) ++encrypted_;
      stream = std::move(acc->conn);
    }
    wire::Conn w(*stream);
    auto hs = w.ReadHandshake();
    // The infohash follows the 20-byte header and 8 reserved bytes, at offsets 28 to 47.
    if (!hs.ok() || hs->substr(28, 20) != ih_) return;
    SeedOptions o;
    // With Slots left null this means no upload limit, so the test does not depend on the
    // process-wide slots.
    o.UseProcessSlots = false;
    if (std::getenv("LTDEBUG")) o.Log = [](std::string_view l) { fprintf(stderr, "seed: %.*s\n", (int)l.size(), l.data()); };
    // Counts connections that reached seeding, not finished downloads.
    ++served_;
    auto st = ServeSeed(*stream, ih_, file_, o);
    if (std::getenv("LTDEBUG")) fprintf(stderr, "seed ended: %s\n", st.message().c_str());
    (void)stream->Close();
  }

  SeedFile file_;
  std::string ih_;
  // Atomic because connections are handled on another thread while the test waits for the script.
  std::atomic<int> encrypted_{0}, served_{0};
  // Must stay the last member: it is then constructed after the fields Handle uses and destroyed
  // before them.
  base::LoopbackAcceptor ln_{[this](std::unique_ptr<base::Conn> sock) { Handle(std::move(sock)); }};
};

class LibtorrentFetch : public ::testing::TestWithParam<const char*> {};

// Builds a one-file v2 torrent around a generated blob, serves it from a MiniSeeder and compares
// what the client saved with the source. The parameter is the encryption mode handed to the
// script.
TEST_P(LibtorrentFetch, DownloadsAndVerifiesTheBlob) {
  std::string py = Python();
  if (py.empty()) GTEST_SKIP() << "python3-libtorrent is not installed";
  ASSERT_TRUE(base::InitCrypto().ok());

  // 10 pieces of 32 KiB, the last one short: the client needs the piece layer from hash requests.
  const int64_t plen = 32768;
  // Makes 307257 bytes. The last piece holds 12345 of them, less than one 16 KiB block, so a
  // client asking for the whole block runs into the zero padding.
  std::string data = InteropBlob(9 * plen + 12345);
  std::string dir = *base::MakeTempDir("seed-lt");
  SeedFile f;
  f.Name = "blob.bin";
  f.Path = dir + "/src.bin";
  f.Length = static_cast<int64_t>(data.size());
  f.PieceLength = plen;
  ASSERT_TRUE(base::WriteFile(f.Path, data).ok());
  auto tree = merkle::FileTree(merkle::BlockHashes(data), f.Length, plen).value();
  bencode::Dict leaf{{"length", bencode::Value(static_cast<long long>(f.Length))},
                     {"pieces root", bencode::Value(tree.PiecesRoot)}};
  bencode::Dict info{
      {"file tree", bencode::Value(bencode::Dict{{f.Name, bencode::Value(bencode::Dict{{"", bencode::Value(leaf)}})}})},
      {"meta version", bencode::Value(2)},
      {"name", bencode::Value(f.Name)},
      {"piece length", bencode::Value(static_cast<long long>(plen))}};
  // These exact bytes are both hashed into the infohash and served as metadata, so the client can
  // check what it receives. They must be set before the file is copied into the MiniSeeder.
  f.Info = *bencode::Encode(bencode::Value(info));
  std::string ih32 = base::Sha256(f.Info);

  // The wire handshake carries only the first 20 bytes of the SHA-256 infohash, while the script
  // is given all 32.
  MiniSeeder seeder(f, ih32.substr(0, 20));
  std::string script = dir + "/fetch.py";
  ASSERT_TRUE(base::WriteFile(script, kScript).ok());
  std::string save = dir + "/dl";
  ASSERT_TRUE(base::MakeDirs(save, 0755).ok());
  auto [rc, out] = RunCommand(fmt::format("{} {} {} {} {} {} 60", py, script, base::HexEncode(ih32),
                                   seeder.Port(), save, GetParam()));
  ASSERT_EQ(rc, 0) << out;
  auto got = base::ReadFile(save + "/blob.bin");
  ASSERT_TRUE(got.ok()) << out;
  // Compared as a boolean, so a mismatch does not print both blobs.
  EXPECT_TRUE(*got == data);
  EXPECT_GE(seeder.Served(), 1);
  // Checks that the mode really took effect: with RC4 forced, at least one connection must have
  // been encrypted. It is a lower bound because the client may reconnect.
  if (std::string(GetParam()) == "rc4") {
    EXPECT_GE(seeder.Encrypted(), 1);
  } else {
    EXPECT_EQ(seeder.Encrypted(), 0);
  }
  (void)base::RemoveAll(dir);
}

// The script tests only for "rc4"; any other value disables encryption.
INSTANTIATE_TEST_SUITE_P(Wire, LibtorrentFetch, ::testing::Values("plain", "rc4"));

}  // namespace
}  // namespace vexil::sync
