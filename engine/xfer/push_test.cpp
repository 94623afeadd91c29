// The seeding manifest, the outside transfer tool (the real one and stand-ins) and the push's
// early refusals.
#include "xfer/push.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "xfer/fixture_test.h"
#include "xfer/torrent.h"

namespace vexil::xfer {
namespace {

using namespace testing;

// getline strips each newline and adds no entry after the last one, so the size is the count of
// manifest lines. A file that cannot be opened gives an empty vector, which the size checks then
// catch.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A stand-in tool: a shell script with the given body.
std::string standIn(const TempDir& d, const std::string& name, const std::string& body) {
  std::string p = d.Sub(name);
  // The check is an EXPECT because the ASSERT macros return without a value and so only compile in
  // void functions.
  EXPECT_TRUE(base::WriteFile(p, "#!/bin/sh\n" + body + "\n").ok());
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Manifest, LiveHeldFilesOnlyAndPathsWithSpaces) {
  TempDir d;
  auto r = NewLib(d, "lib with space");
  // With 16384-byte pieces, a spans three pieces while b and c fit in one, so the manifest must
  // take single-piece blobs too. Only c is added without its data, hence the two lines expected.
  BlobInfo a = Describe(Data(40000, 1), 16384), b = Describe(Data(100, 2), 16384), c = Describe(Data(300, 3), 16384);
  AddToLib(*r, d, a, true, "a.bin");
  AddToLib(*r, d, b, true, "b.bin");
  AddToLib(*r, d, c, false, "c.bin");
  const std::string path = d.Sub("manifest.txt");
  auto n = WriteManifest(*r, path);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 2);
  auto got = lines(path);
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, std::string> want;
  for (const BlobInfo* x : {&a, &b}) {
    auto ih = InfohashV2(x == &a ? "a.bin" : "b.bin", int64_t(x->data.size()), x->pieceLength, mustHex(x->hash));
    // The infohash is cut to its first 20 bytes, 40 hex digits on the line. The path is the last
    // field and stands unquoted, spaces included.
    want[x->hash] = fmt::format("{} {} {} {}", base::HexEncode(ih->substr(0, 20)), x->pieceLength, x->data.size(),
                                r->BlobPath(x->hash));
  }
  // Both sides are sorted, so the test does not depend on the order in which the manifest lists
  // the blobs.
  std::sort(got.begin(), got.end());
  std::vector<std::string> expect = {want[a.hash], want[b.hash]};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(got, expect);
  // Makes sure the case with a space is really exercised: the library's directory name must show
  // up in the blob path.
  EXPECT_NE(r->BlobPath(a.hash).find(' '), std::string::npos);
  auto text = base::ReadFile(path);
  EXPECT_EQ(text->back(), '\n');
}

TEST(AutoParallel, Table) {
  struct Case {
    int64_t pieces;
    int cpus;
    int want;
  };
  // The rows fit half the CPUs, held between 4 and 16, then capped by the piece count: 64 CPUs
  // give 32, cut to 16; one CPU is raised to 4; 8 CPUs give 4, cut to 3 when there are only 3
  // pieces.
  for (Case c : {Case{40, 8, 4}, Case{40, 64, 16}, Case{40, 20, 10}, Case{3, 8, 3}, Case{40, 1, 4}}) {
    EXPECT_EQ(autoParallelFor(c.pieces, c.cpus), c.want) << c.pieces << " pieces, " << c.cpus << " cpus";
  }
}

class ToolTest : public ::testing::Test {
 protected:
  // Declared before the libraries, which are made inside it; members are destroyed in reverse
  // order, so the libraries go first.
  TempDir d;
  std::unique_ptr<repo::Repo> holder = NewLib(d, "holder");
  std::unique_ptr<repo::Repo> fetcher = NewLib(d, "fetcher");
  BlobInfo big = Describe(Data(40 * 16384 - 100, 7), 16384);  // 40 pieces
  void SetUp() override {
    AddToLib(*holder, d, big, true);
    AddToLib(*fetcher, d, big, false);
  }
  std::string roots() { return fetcher->PartPath(big.hash) + ".roots"; }
};

TEST_F(ToolTest, SeedAndFetchThroughTheRealTool) {
  const int port = DeadPort();
  auto seeder = StartSeeder(*holder, QF_XFER_BIN, port);
  ASSERT_TRUE(seeder.ok()) << seeder.status().message();
  EXPECT_EQ(lines(holder->Root() + "/xfer-manifest.txt").size(), 1u);
  bool up = false;
  // The tool needs a moment to start listening, so the port is dialled until it answers, for about
  // 60 seconds at most.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !up && std::chrono::steady_clock::now() < end;) {
    auto c = base::DialTCP(fmt::format("127.0.0.1:{}", port), 1s);
    up = c.ok();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "the seeder never listened";
  base::Status st = Fetch(*fetcher, QF_XFER_BIN, big.hash, {"127.0.0.1"}, port, 0);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(fetcher->HasBlobLocal(big.hash));
  EXPECT_EQ(*base::ReadFile(fetcher->BlobPath(big.hash)), big.data);
  EXPECT_FALSE(exists(roots()));
  // The seeder stops by its process id.
  const pid_t pid = (*seeder)->Pid();
  (*seeder)->Stop();
  // Signal 0 only asks whether the process exists. An unreaped child would still answer, so Stop
  // has to wait for it as well as end it.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ToolTest, AToolThatLiesOrFailsAdoptsNothing) {
  // The liar writes the right number of zero bytes, so only the hash comparison can expose it; the
  // short tool is caught by its size. The failing one exits 9 if the roots file is missing or
  // empty, so status 3 also proves that the file was ready. The braces in ${10} matter, as the
  // shell reads $10 as $1 followed by 0.
  struct Case {
    std::string name, body, want;
  };
  // Argument 9 is the part path, 10 the roots path.
  const std::vector<Case> cases = {
      {"liar", "head -c 655260 /dev/zero > \"$9\"; exit 0",
       "sidecar fetch failed: the tool's file does not match the blob's roots"},
      {"short", "printf x > \"$9\"; exit 0", "sidecar fetch failed: the tool left 1 of 655260 byte(s)"},
      {"failing", "test -s \"${10}\" || exit 9; exit 3", "sidecar fetch failed: exit status 3"},
  };
  // Every case uses the same library and blob, so each one also shows that the failure before it
  // did not block a new fetch.
  for (const Case& c : cases) {
    base::Status st = Fetch(*fetcher, standIn(d, c.name, c.body), big.hash, {"127.0.0.1"}, 1, 2);
    EXPECT_EQ(st.message(), c.want) << c.name;
    EXPECT_FALSE(fetcher->HasBlobLocal(big.hash)) << c.name;
    EXPECT_FALSE(exists(roots())) << c.name;
  }
}

TEST_F(ToolTest, RefusalsBeforeTheTool) {
  BlobInfo small = Describe(Data(1000, 9), 16384);
  AddToLib(*fetcher, d, small, false, "small.bin");
  const std::string never = standIn(d, "never", "exit 0");
  EXPECT_EQ(Fetch(*fetcher, never, small.hash, {"h"}, 1, 1).message(),
            "single-piece files go through the wire fetch, not the transfer tool");
  // 50000 bytes make four pieces, so this blob gets past the single-piece refusal and fails on its
  // absent piece layer.
  BlobInfo bare = Describe(Data(50000, 11), 16384);
  AddToLib(*fetcher, d, bare, false, "bare.bin", false);
  EXPECT_EQ(Fetch(*fetcher, never, bare.hash, {"h"}, 1, 1).message(),
            "missing piece layer for " + bare.hash.substr(0, 10));
  // Well-formed as a hash, so the refusal comes from the lookup and not from the format.
  const std::string unknown(64, 'e');
  EXPECT_EQ(Fetch(*fetcher, never, unknown, {"h"}, 1, 1).message(), "unknown file " + unknown);
  sync::Identity id;
  id.NodeID = fetcher->Config().NodeID;
  EXPECT_EQ(PushBlobWith(*fetcher, "xfer-lib", id, unknown, "127.0.0.1", 1, nullptr).message(),
            "unknown file " + unknown);
}

}  // namespace
}  // namespace vexil::xfer
