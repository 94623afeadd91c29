/*
 * Runs the fetcher over loopback sockets against seeders that serve real libraries, and judges it
 * by the status text, the partial_pieces rows, the part file, the adopted file and the seeders'
 * own counts. In the shared fixtures c is the library that fetches: it starts with catalog records
 * only, while a and b hold the bytes. Resume tests write the part file and its rows by hand before
 * the fetch, which is how they choose the pieces already present. Seeder counts add up over a
 * seeder's life, so a test that fetches twice uses untouched seeders or notes the count first.
 */
#include "xfer/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xfer/fixture_test.h"

namespace vexil::xfer {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Longer than ConnectTimeout, so connectBudget still caps each dial and handshake at 10 s.
constexpr auto kTimeout = std::chrono::seconds(20);

// Carries no credentials, so tests that use it speak the plain wire.
Endpoint At(int port) { return Endpoint{"127.0.0.1", port, std::nullopt}; }

// Seeders log one entry per block request, so a piece of several blocks, or one asked for again in
// the end game, repeats in the log. Tests that care only which pieces were asked for compare this
// set.
std::set<int64_t> Distinct(const std::multiset<int64_t>& m) { return {m.begin(), m.end()}; }

// Overwrites bytes of a file in place.
void Damage(const std::string& path, int64_t off, std::string_view bytes) {
  // Opened without O_CREAT or O_TRUNC: a wrong path fails the assertion instead of making a new
  // file, and the length and the other bytes stay as they were.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Traces the queue by hand: 7, 4 and 1 leave the pending list from its end, after which each is in
// flight once and further calls hand out duplicates.
TEST(PieceQueue, HighestFirstThenLeastDuplicatedInFlight) {
  pieceQueue q({1, 4, 7});
  EXPECT_EQ(q.next(), 7);
  EXPECT_EQ(q.next(), 4);
  EXPECT_EQ(q.next(), 1);
  // End game: every piece is in flight once; they are handed out again, least duplicated first.
  auto a = q.next();
  ASSERT_TRUE(a);
  auto b = q.next();
  ASSERT_TRUE(b);
  // The first duplicate raises its piece to two workers, so the second call must choose one of the
  // two pieces still at one.
  EXPECT_NE(*a, *b);
  // One completion settles a piece however many workers hold it, and left() falls from 3 to 2. The
  // second call returns false, which lets a worker that lost the race know that its copy is
  // surplus.
  EXPECT_TRUE(q.complete(7));
  EXPECT_FALSE(q.complete(7));
  EXPECT_EQ(q.left(), 2);
  // A piece held twice stays in flight when one worker gives it up.
  q.giveBack(*a == 7 ? *b : *a);
  // Since a and b differ, at least one of them is not 7; that piece was held twice and is now held
  // once. Completing it must still count exactly once.
  EXPECT_TRUE(q.complete(4));
  EXPECT_TRUE(q.complete(1));
  EXPECT_EQ(q.left(), 0);
  EXPECT_FALSE(q.next());
}

// With a single worker on it, a piece that is given back returns to the end of the pending list,
// ahead of 1 and 0, so it is retried at once.
TEST(PieceQueue, GivenBackPieceIsNextAndDonePiecesStayDone) {
  pieceQueue q({0, 1, 2});
  EXPECT_EQ(q.next(), 2);
  q.giveBack(2);
  EXPECT_EQ(q.next(), 2);
  EXPECT_TRUE(q.complete(2));
  q.giveBack(2);  // already done: stays done
  // Had the late giveBack put 2 on the pending list again, this call would return 2 and a finished
  // piece would be fetched twice.
  EXPECT_EQ(q.next(), 1);
  EXPECT_EQ(q.next(), 0);
  // Handing out 1 and 0 does not lower left(); only complete does, and it has succeeded once out
  // of three.
  EXPECT_EQ(q.left(), 2);
}

TEST(Settings, EnvIntAndConnectBudget) {
  struct Case {
    const char* value;
    // The default passed below is 8, so a want of 8 means the text was rejected. "-2" does begin
    // with an integer and is rejected for its value, unlike "x" and the empty text.
    int want;
  } cases[] = {{"3x", 3}, {"-2", 8}, {"x", 8}, {"", 8}, {"0", 8}, {"12", 12}};
  for (const auto& c : cases) {
    ::setenv("XFER_TEST_INT", c.value, 1);
    EXPECT_EQ(envInt("XFER_TEST_INT", 8), c.want) << c.value;
  }
  ::unsetenv("XFER_TEST_INT");
  // An unset variable is a separate case from an empty one: getenv gives null for the first and ""
  // for the second.
  EXPECT_EQ(envInt("XFER_TEST_INT", 8), 8);
  EXPECT_EQ(connectBudget(std::chrono::seconds(5)), std::chrono::seconds(5));
  EXPECT_EQ(connectBudget(std::chrono::seconds(600)), ConnectTimeout);
  // Zero means no limit was given, not a budget of nothing, so it must yield the full
  // ConnectTimeout.
  EXPECT_EQ(connectBudget(std::chrono::seconds(0)), ConnectTimeout);
  // The outer parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((Endpoint{"::1", 7, std::nullopt}.String()), "[::1]:7");
  EXPECT_EQ((Endpoint{"h", 7, std::nullopt}.String()), "h:7");
}

// Two libraries hold a 40-piece blob; a third fetches it.
class Swarm40 : public ::testing::Test {
 protected:
  void SetUp() override {
    // 40 * 16384 - 1000 = 654360 bytes: 39 full pieces and a last one, index 39, of 15384. A piece
    // is no longer than kFetchBlock, so one block request covers it.
    blob = Describe(Data(40 * 16384 - 1000, 3), 16384);
    a = NewLib(d, "a");
    b = NewLib(d, "b");
    c = NewLib(d, "c");
    AddToLib(*a, d, blob, true);
    AddToLib(*b, d, blob, true);
    // The flag says whether the library gets the bytes as well as the catalog record. c needs the
    // record, because the fetch takes the piece length and the piece layer from it.
    AddToLib(*c, d, blob, false);
    sa = std::make_unique<Seeder>(*a);
    sb = std::make_unique<Seeder>(*b);
  }

  // A finished fetch must leave the blob at its final path and nothing of the resume state: no
  // rows and no part file. The ASSERTs return from this helper only, so the calling test goes on
  // after a failure here.
  void ExpectHeld() {
    ASSERT_TRUE(c->HasBlobLocal(blob.hash));
    auto got = base::ReadFile(c->BlobPath(blob.hash));
    ASSERT_TRUE(got.ok());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of more than 600
    // KB.
    EXPECT_TRUE(*got == blob.data);
    EXPECT_TRUE(Recorded(*c, blob.hash).empty());
    EXPECT_FALSE(base::FileExists(c->PartPath(blob.hash)));
  }

  // A third seeder whose copy of the blob has piece `bad` corrupted on disk.
  std::unique_ptr<Seeder> CorruptSeeder(int64_t bad) {
    // Kept in a fixture member because the returned seeder refers to this library and must not
    // outlive it.
    bad_lib = NewLib(d, "bad");
    AddToLib(*bad_lib, d, blob, true);
    // For piece 20 the write starts at 20 * 16384 + 5 = 327685. The file keeps its length, so the
    // seeder can still serve the piece and only the hash check shows the damage.
    Damage(bad_lib->BlobPath(blob.hash), bad * blob.pieceLength + 5, "XYZ");
    return std::make_unique<Seeder>(*bad_lib);
  }

  // Members are destroyed in reverse order: the seeders first, then the libraries they serve, and
  // the directory last. Keep that order when adding members.
  TempDir d;
  BlobInfo blob;
  std::unique_ptr<repo::Repo> a, b, c, bad_lib;
  std::unique_ptr<Seeder> sa, sb;
};

TEST_F(Swarm40, FetchesFromBothHoldersOverSeveralStreams) {
  // Neither holder serves a piece before both were asked for one: a fetch that asks one holder
  // alone stalls and fails here.
  auto meeting = std::make_shared<Meeting>(2);
  sa->MeetAt(meeting);
  sb->MeetAt(meeting);
  // Worker w dials endpoint w modulo 2, so workers 0, 2, 4 and 6 go to sa and the rest to sb.
  // Eight buffers of 16 KiB are far below kMaxFetchBytes, so the stream count is not cut.
  auto st = WireFetchSwarmWith(*c, blob.hash, {At(sa->Port()), At(sb->Port())}, kTimeout,
                               SwarmOptions{8});
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectHeld();
  // Eight workers alternate between the holders, so each served connections and pieces.
  EXPECT_EQ(sa->Connections() + sb->Connections(), 8);
  EXPECT_EQ(sa->Connections(), 4);
  EXPECT_FALSE(sa->Requested().empty());
  EXPECT_FALSE(sb->Requested().empty());
  // The end game may ask both holders for one piece, so the two logs can add up to more than 40
  // requests. Their union is the number that must be exact.
  std::set<int64_t> all = Distinct(sa->Requested());
  for (int64_t i : sb->Requested()) all.insert(i);
  EXPECT_EQ(all.size(), 40u);
}

TEST_F(Swarm40, CorruptPieceFailsTheFetchKeepsVerifiedPiecesAndARerunTakesOnlyTheRest) {
  auto bad = CorruptSeeder(20);
  // The only holder is the damaged one, so piece 20 has no other source. Pieces go out highest
  // first: 39 down to 21 precede it, and with four workers at most three of those 19 can still be
  // in flight when it is handed out.
  auto st = WireFetchSwarmWith(*c, blob.hash, {At(bad->Port())}, kTimeout, SwarmOptions{4});
  ASSERT_FALSE(st.ok());
  std::set<int64_t> kept = Recorded(*c, blob.hash);
  // The count in the message must equal the rows in the database; a difference would mean a piece
  // was reported as kept but not recorded, or the reverse.
  EXPECT_EQ(st.message(),
            fmt::format("mid-fetch ({}/40 pieces, partial kept for resume): piece 20 from 127.0.0.1:{} "
                        "failed verification",
                        kept.size(), bad->Port()));
  EXPECT_FALSE(kept.empty());
  // A row for piece 20 would make the rerun start from bytes that failed their check.
  EXPECT_EQ(kept.count(20), 0u);
  EXPECT_FALSE(c->HasBlobLocal(blob.hash));
  // Every recorded piece is in the part file.
  auto part = base::ReadFile(c->PartPath(blob.hash));
  ASSERT_TRUE(part.ok());
  // substr stops at the end of the string, so the short piece 39 is compared at its own 15384
  // bytes.
  for (int64_t i : kept) EXPECT_TRUE(part->substr(i * 16384, 16384) == blob.piece(i)) << i;

  // The rerun asks the good holders for exactly the pieces not kept.
  st = WireFetchSwarmWith(*c, blob.hash, {At(sa->Port()), At(sb->Port())}, kTimeout, SwarmOptions{4});
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectHeld();
  // sa and sb took no part in the first fetch, so their logs hold the rerun's requests alone.
  std::set<int64_t> asked = Distinct(sa->Requested());
  for (int64_t i : sb->Requested()) asked.insert(i);
  std::set<int64_t> missing;
  for (int64_t i = 0; i < 40; ++i) {
    if (kept.count(i) == 0) missing.insert(i);
  }
  EXPECT_EQ(asked, missing);
}

TEST_F(Swarm40, DamagedRecordedPiecesAreNotAdopted) {
  // A part file that holds every piece and records all of them, but piece 7 was damaged on disk
  // after it was recorded.
  ASSERT_TRUE(base::MakeDirs(c->PartPath(blob.hash).substr(0, c->PartPath(blob.hash).rfind('/')), 0755).ok());
  // The contents are complete here; the rows inserted next are what make the fetch count the
  // pieces as present.
  ASSERT_TRUE(base::WriteFile(c->PartPath(blob.hash), blob.data).ok());
  {
    // The inner block ends the lease before the fetch starts to use the same database.
    auto lease = c->DB().Acquire();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", blob.hash, i).ok());
    }
  }
  // 7 * 16384 + 100 = 114788 lies inside piece 7, which spans 114688 to 131071, so its neighbours
  // still pass their checks.
  Damage(c->PartPath(blob.hash), 7 * 16384 + 100, "oops");

  // No holder answers: the damaged piece cannot be fetched, so nothing is adopted.
  auto st = WireFetchSwarm(*c, blob.hash, {At(DeadPort())}, kTimeout);
  ASSERT_FALSE(st.ok());
  // 39, not 40: the check on resume has already taken piece 7 off the count. Only the start is
  // compared because the rest is the dial error.
  EXPECT_THAT(st.message(), StartsWith("mid-fetch (39/40 pieces, partial kept for resume): "));
  EXPECT_FALSE(c->HasBlobLocal(blob.hash));
  // The row itself must be gone, not just skipped in memory, so that a later call sees piece 7 as
  // missing too.
  EXPECT_EQ(Recorded(*c, blob.hash).count(7), 0u);

  // A holder that answers is asked for that piece alone.
  st = WireFetchSwarm(*c, blob.hash, {At(sa->Port())}, kTimeout);
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectHeld();
  EXPECT_EQ(Distinct(sa->Requested()), std::set<int64_t>{7});
  // The number of connections follows the missing pieces: one piece opens one, whatever
  // FetchStreams() would allow.
  EXPECT_EQ(sa->Connections(), 1);
}

TEST_F(Swarm40, AllPiecesRecordedAdoptsWithoutAConnection) {
  ASSERT_TRUE(base::MakeDirs(c->PartPath(blob.hash).substr(0, c->PartPath(blob.hash).rfind('/')), 0755).ok());
  ASSERT_TRUE(base::WriteFile(c->PartPath(blob.hash), blob.data).ok());
  {
    auto lease = c->DB().Acquire();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", blob.hash, i).ok());
    }
  }
  auto st = WireFetchSwarm(*c, blob.hash, {At(sa->Port())}, kTimeout);
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectHeld();
  // The holder passed in is up, so zero connections shows that none was needed, not that none
  // could be made.
  EXPECT_EQ(sa->Connections(), 0);
}

TEST_F(Swarm40, OneHolderDownTheOtherServesEverything) {
  auto st = WireFetchSwarmWith(*c, blob.hash, {At(DeadPort()), At(sb->Port())}, kTimeout,
                               SwarmOptions{6});
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectHeld();
  // Workers 1, 3 and 5 draw sb; workers 0, 2 and 4 draw the dead port and do not move over to sb,
  // or this would be 6. Their failures do not fail the fetch while the others can finish it.
  EXPECT_EQ(sb->Connections(), 3);
  EXPECT_EQ(Distinct(sb->Requested()).size(), 40u);
}

TEST_F(Swarm40, EveryHolderDownKeepsThePartFile) {
  auto st = WireFetchSwarm(*c, blob.hash, {At(DeadPort()), At(DeadPort())}, kTimeout);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("mid-fetch (0/40 pieces, partial kept for resume): "));
  // The part file exists even though no piece arrived, so a later call finds the same state as
  // after any other broken fetch.
  EXPECT_TRUE(base::FileExists(c->PartPath(blob.hash)));
  EXPECT_FALSE(c->HasBlobLocal(blob.hash));
}

TEST(WireFetch, ResumeOfAThreePieceBlobFetchesTheMissingPieceOverOneConnection) {
  TempDir d;
  // 3 * 32768 - 10 = 98294 bytes in three pieces. A full piece takes two blocks of kFetchBlock,
  // unlike in Swarm40.
  BlobInfo blob = Describe(Data(3 * 32768 - 10, 5), 32768);
  auto a = NewLib(d, "a");
  auto c = NewLib(d, "c");
  AddToLib(*a, d, blob, true);
  AddToLib(*c, d, blob, false);
  Seeder s(*a);
  std::string part = c->PartPath(blob.hash);
  ASSERT_TRUE(base::MakeDirs(part.substr(0, part.rfind('/')), 0755).ok());
  std::string have = blob.data;
  std::fill(have.begin() + 32768, have.begin() + 65536, '\0');  // piece 1 never arrived
  ASSERT_TRUE(base::WriteFile(part, have).ok());
  {
    auto lease = c->DB().Acquire();
    for (int i : {0, 2, 9}) {  // 9 is no piece of this blob and is ignored
      ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, ?)", blob.hash, i).ok());
    }
  }
  auto st = WireFetchSwarm(*c, blob.hash, {At(s.Port())}, kTimeout);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(s.Connections(), 1);
  // With a single worker there is no end game to repeat a request, so the exact multiset can be
  // compared and not just the distinct indexes.
  EXPECT_EQ(s.Requested(), (std::multiset<int64_t>{1, 1}));  // two 16 KiB blocks of piece 1
  EXPECT_TRUE(*base::ReadFile(c->BlobPath(blob.hash)) == blob.data);
}

TEST(WireFetch, SinglePieceBlobs) {
  TempDir d;
  // 20000 bytes fit in one piece of 32768, while the next blob fills three pieces and is there to
  // be refused.
  BlobInfo small = Describe(Data(20000, 6), 32768);
  BlobInfo multi = Describe(Data(3 * 16384, 7), 16384);
  auto a = NewLib(d, "a");
  auto c = NewLib(d, "c");
  AddToLib(*a, d, small, true);
  AddToLib(*c, d, small, false);
  AddToLib(*c, d, multi, false);
  Seeder s(*a);

  // The refusal comes from the catalog record before any dial; otherwise the dead port would put a
  // connection error here.
  EXPECT_EQ(WireFetchEndpoint(*c, multi.hash, At(DeadPort()), kTimeout).message(),
            "multi-piece file: use the sidecar fetch");

  // The swarm fetch hands a one-piece blob to the single fetch, holder by holder.
  int dead = DeadPort();
  auto st = WireFetchSwarm(*c, small.hash, {At(dead), At(s.Port())}, kTimeout);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(*base::ReadFile(c->BlobPath(small.hash)) == small.data);
  // Both entries are piece 0: one block of 16384 bytes and one of the remaining 3616.
  EXPECT_EQ(s.Requested(), (std::multiset<int64_t>{0, 0}));
}

TEST(WireFetch, SinglePieceFailuresAreJoined) {
  TempDir d;
  BlobInfo small = Describe(Data(20000, 6), 32768);
  auto c = NewLib(d, "c");
  AddToLib(*c, d, small, false);
  int p1 = DeadPort(), p2 = DeadPort();
  auto st = WireFetchSwarm(*c, small.hash, {At(p1), At(p2)}, kTimeout);
  ASSERT_FALSE(st.ok());
  // Failures are listed in the order of the endpoints, so the first port opens the text and the
  // second follows the separator.
  EXPECT_THAT(st.message(), StartsWith(fmt::format("127.0.0.1:{}: ", p1)));
  EXPECT_THAT(st.message(), HasSubstr(fmt::format("; 127.0.0.1:{}: ", p2)));
}

TEST(WireFetch, CatalogRecordsThatCannotBeFetched) {
  TempDir d;
  auto c = NewLib(d, "c");
  BlobInfo noLayer = Describe(Data(3 * 16384, 8), 16384);
  // The last argument leaves the piece layer out. With three pieces the layer is needed to check
  // each one, so the fetch cannot start.
  AddToLib(*c, d, noLayer, false, "nolayer", false);

  BlobInfo wrongLayer = Describe(Data(3 * 16384, 9), 16384);
  // Flips one bit of the stored layer while the blob's hash stays as it was, so the layer no
  // longer leads to the root.
  wrongLayer.layer[0] ^= 1;
  AddToLib(*c, d, wrongLayer, false, "wronglayer");

  // The blob has only 100 bytes, but its recorded piece length of 33554432 is twice
  // kMaxPieceBytes. The refusal goes by the recorded length, not by the size of the blob.
  BlobInfo huge = Describe(Data(100, 10), 32 << 20);  // a piece larger than a fetch may hold
  AddToLib(*c, d, huge, false, "huge");

  BlobInfo odd = Describe(Data(100, 11), 16384);
  // Changed after Describe, so the hash still belongs to pieces of 16384. 24576 is 1.5 times 16384
  // and so no power-of-two multiple.
  odd.pieceLength = 24576;
  AddToLib(*c, d, odd, false, "odd");

  // Nothing answers here: a record that got past its check would end in a dial error instead of
  // the texts below.
  std::vector<Endpoint> eps{At(DeadPort())};
  EXPECT_EQ(WireFetchSwarm(*c, noLayer.hash, eps, kTimeout).message(),
            fmt::format("no piece layer for {} — sync metadata first", noLayer.hash.substr(0, 10)));
  EXPECT_EQ(WireFetchSwarm(*c, wrongLayer.hash, eps, kTimeout).message(),
            fmt::format("piece layer of {} does not hash to its root", wrongLayer.hash.substr(0, 10)));
  EXPECT_EQ(WireFetchSwarm(*c, huge.hash, eps, kTimeout).message(),
            fmt::format("piece length {} exceeds the {} bytes a fetch holds in memory per piece", 32 << 20,
                        kMaxPieceBytes));
  EXPECT_EQ(WireFetchEndpoint(*c, huge.hash, eps[0], kTimeout).message(),
            fmt::format("piece length {} exceeds the {} bytes a fetch holds in memory per piece", 32 << 20,
                        kMaxPieceBytes));
  EXPECT_EQ(WireFetchSwarm(*c, odd.hash, eps, kTimeout).message(),
            "piece length 24576 must be a power-of-two multiple of 16384");
  // The same record with no endpoints reports the missing holder, so the empty list is noticed
  // before the piece length is judged.
  EXPECT_EQ(WireFetchSwarm(*c, odd.hash, {}, kTimeout).message(), "no holder to fetch from");
  EXPECT_EQ(WireFetchSwarm(*c, std::string(64, 'f'), eps, kTimeout).message(),
            "unknown file " + std::string(64, 'f'));
}

// A holder that answers the handshake, unchokes, and then announces a 2 MiB message.
TEST(WireFetch, OversizedMessagesAreRefusedBeforeTheyAreRead) {
  TempDir d;
  BlobInfo blob = Describe(Data(3 * 16384, 13), 16384);
  auto c = NewLib(d, "c");
  AddToLib(*c, d, blob, false);
  auto ln = std::move(base::ListenTCP("127.0.0.1:0").value());
  // Takes a single connection, which is enough because the fetch below runs one stream.
  std::thread holder([&] {
    auto s = ln->Accept();
    if (!s.ok()) return;
    wire::Conn w(**s);
    // In the BitTorrent handshake the info hash follows 1 length byte, 19 protocol bytes and 8
    // reserved ones, hence offset 28 and 20 bytes. The reply echoes it so that the client takes
    // this holder for one that has the blob.
    auto hs = w.ReadHandshake();
    if (!hs.ok()) return;
    (void)w.WriteHandshake(hs->substr(28, 20), std::string(20, 'h'));
    (void)w.WriteMessage(sync::kMsgUnchoke, {});
    (void)(*s)->Write(std::string("\x00\x20\x00\x01\x07", 5));
    char sink[256];
    // The five bytes just sent hold the length 0x00200001 = 2097153 and the message id, with no
    // body after them. Reading on keeps the connection open, so the client must refuse by the
    // length alone and not because the stream ended.
    while ((*s)->Read(sink, sizeof sink).ok()) {
    }
  });
  auto st = WireFetchSwarmWith(*c, blob.hash, {At(ln->Port())}, kTimeout, SwarmOptions{1});
  (void)ln->Close();
  // The thread uses ln by reference, and destroying a thread that was not joined ends the program,
  // so it is joined before the test returns.
  holder.join();
  // Piece 2 is named because the queue hands out the highest index of the three first.
  EXPECT_EQ(st.message(), fmt::format("mid-fetch (0/3 pieces, partial kept for resume): 127.0.0.1:{}: piece 2: "
                                      "message too large: 2097153",
                                      ln->Port()));
}

// Many one-piece blobs (a vault's documents) on two holders, fetched in one batch.
class Batch : public ::testing::Test {
 protected:
  static constexpr int kBlobs = 24;
  void SetUp() override {
    a = NewLib(d, "a");
    b = NewLib(d, "b");
    c = NewLib(d, "c");
    for (int i = 0; i < kBlobs; ++i) {
      // Lengths run from 300 to 2531 bytes, so each blob is one piece, and no two are equal, so
      // the hashes differ.
      blobs.push_back(Describe(Data(300 + 97 * i, 100 + i), 16384));
      const std::string name = "doc-" + std::to_string(i);
      // a lacks every third blob (it knows of it but does not hold it); b holds them all.
      AddToLib(*a, d, blobs.back(), i % 3 != 0, name);
      AddToLib(*b, d, blobs.back(), true, name);
      AddToLib(*c, d, blobs.back(), false, name);
    }
    sa = std::make_unique<Seeder>(*a);
    sb = std::make_unique<Seeder>(*b);
  }

  std::vector<BatchBlob> All(const std::vector<Endpoint>& eps) {
    std::vector<BatchBlob> out;
    for (const BlobInfo& bi : blobs) out.push_back(BatchBlob{bi.hash, eps});
    return out;
  }

  void ExpectHeld(const BlobInfo& bi) {
    ASSERT_TRUE(c->HasBlobLocal(bi.hash)) << bi.hash;
    EXPECT_TRUE(*base::ReadFile(c->BlobPath(bi.hash)) == bi.data) << bi.hash;
    EXPECT_FALSE(base::FileExists(c->PartPath(bi.hash))) << bi.hash;
  }

  TempDir d;
  std::vector<BlobInfo> blobs;
  std::unique_ptr<repo::Repo> a, b, c;
  std::unique_ptr<Seeder> sa, sb;
};

TEST_F(Batch, ManyBlobsFromOneHolderOverAFewConnectionsAtOnce) {
  BatchOptions o;
  o.PerHolder = 3;
  // 24 blobs in groups of at most 5 need at least five adoptions.
  o.AdoptEvery = 5;  // several adoption groups and a rest
  auto sts = WireFetchBatch(*c, All({At(sb->Port())}), kTimeout, o);
  ASSERT_EQ(sts.size(), blobs.size());
  for (size_t i = 0; i < sts.size(); ++i) {
    EXPECT_TRUE(sts[i].ok()) << i << ": " << sts[i].message();
    ExpectHeld(blobs[i]);
  }
  // One connection per blob (the wire names one blob per connection), a few at once: three in
  // use, each perhaps with its predecessor still closing on the seeder's side.
  EXPECT_EQ(sb->Connections(), kBlobs);
  EXPECT_LE(sb->MostAtOnce(), 6);
  EXPECT_EQ(sa->Connections(), 0);
  // The adopted blobs are searchable like those adopted one at a time.
  auto found = c->Search("doc", "", false, 100);
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found->size(), blobs.size());
}

TEST_F(Batch, AHolderThatLacksSomeHandsThemToTheNext) {
  // Zero for AdoptEvery means 256, so here the limit never splits the 24 downloads.
  auto sts = WireFetchBatch(*c, All({At(sa->Port()), At(sb->Port())}), kTimeout, BatchOptions{2, 0, nullptr});
  for (size_t i = 0; i < sts.size(); ++i) {
    EXPECT_TRUE(sts[i].ok()) << i << ": " << sts[i].message();
    ExpectHeld(blobs[i]);
  }
  // a was asked for everything; b only for what a lacked.
  EXPECT_EQ(sa->Connections(), kBlobs);
  // a lacks 0, 3, 6 and so on up to 21, which makes 24 / 3 = 8. It still gets a connection for
  // each of those, since it can refuse a blob only after being asked.
  EXPECT_EQ(sb->Connections(), kBlobs / 3);
}

TEST_F(Batch, FailuresStayWithTheirBlobs) {
  // A holder whose copy of blob 1 is corrupt on disk, one that is down, and a blob nobody holds.
  auto bad = NewLib(d, "bad");
  AddToLib(*bad, d, blobs[1], true, "doc-1");
  AddToLib(*bad, d, blobs[2], true, "doc-2");
  Damage(bad->BlobPath(blobs[1].hash), 7, "XYZ");
  Seeder sbad(*bad);
  BlobInfo nobody = Describe(Data(500, 999), 16384);
  AddToLib(*c, d, nobody, false, "nobody");
  // One dead port shared by two blobs, so the batch meets a holder that it already knows to be
  // unreachable.
  const int dead = DeadPort();

  std::vector<BatchBlob> want = {
      {blobs[1].hash, {At(sbad.Port())}},                  // only the corrupt copy
      {blobs[2].hash, {At(dead), At(sbad.Port())}},        // the dead holder first
      {blobs[3].hash, {At(dead), At(sa->Port()), At(sb->Port())}},
      {nobody.hash, {At(sa->Port()), At(sb->Port())}},     // lacked everywhere
      {blobs[4].hash, {}},                                 // no holder at all
      {blobs[5].hash, {At(sbad.Port()), At(sb->Port())}},  // bad lacks it, b has it
  };
  auto sts = WireFetchBatch(*c, want, kTimeout, BatchOptions{2, 0, nullptr});
  ASSERT_EQ(sts.size(), want.size());

  // A one-piece blob is checked as a whole against its root, so the text names no piece.
  EXPECT_EQ(sts[0].message(), fmt::format("127.0.0.1:{}: verification failed: root mismatch", sbad.Port()));
  EXPECT_FALSE(c->HasBlobLocal(blobs[1].hash));
  // Unlike a swarm fetch, a failed one-piece download leaves no part file: there is no verified
  // piece worth keeping.
  EXPECT_FALSE(base::FileExists(c->PartPath(blobs[1].hash)));

  // Comes from the holder whose copy of blob 1 is corrupt: a bad blob must not bar its holder from
  // serving others.
  EXPECT_TRUE(sts[1].ok()) << sts[1].message();
  ExpectHeld(blobs[2]);
  // Blob 3 is one that a lacks, so it passes over the dead port and then a before b supplies it.
  EXPECT_TRUE(sts[2].ok()) << sts[2].message();
  ExpectHeld(blobs[3]);

  ASSERT_FALSE(sts[3].ok());
  // Each holder that was tried leaves its own entry, in the order given.
  EXPECT_THAT(sts[3].message(), StartsWith(fmt::format("127.0.0.1:{}: ", sa->Port())));
  EXPECT_THAT(sts[3].message(), HasSubstr(fmt::format("; 127.0.0.1:{}: ", sb->Port())));
  EXPECT_FALSE(c->HasBlobLocal(nobody.hash));

  EXPECT_EQ(sts[4].message(), "no holder to fetch from");
  EXPECT_TRUE(sts[5].ok()) << sts[5].message();
  ExpectHeld(blobs[5]);
}

TEST_F(Batch, LargerBlobsAndRepeatsAndAnEndedContext) {
  // 5 * 16384 + 11 bytes make six pieces, the last of 11 bytes, which sends this blob through the
  // swarm fetch within the batch.
  BlobInfo big = Describe(Data(5 * 16384 + 11, 77), 16384);
  AddToLib(*b, d, big, true, "big");
  AddToLib(*c, d, big, false, "big");
  std::vector<BatchBlob> want = {{blobs[0].hash, {At(sb->Port())}},
                                 {big.hash, {At(sb->Port())}},
                                 {blobs[0].hash, {At(sb->Port())}}};
  auto sts = WireFetchBatch(*c, want, kTimeout, BatchOptions{2, 0, nullptr});
  // The repeated hash gets a status at both of its positions, and both must be ok though the blob
  // is adopted under one path.
  for (const auto& st : sts) EXPECT_TRUE(st.ok()) << st.message();
  ExpectHeld(blobs[0]);
  ExpectHeld(big);

  // A batch whose context has ended fetches nothing.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The first batch already used sb, so its count is noted here and compared afterwards.
  const int before = sb->Connections();
  sts = WireFetchBatch(*c, All({At(sb->Port())}), kTimeout, BatchOptions{2, 0, &ctx});
  // This includes blob 0, which c holds by now: an ended context fails even a blob that needs no
  // fetching.
  for (size_t i = 0; i < sts.size(); ++i) EXPECT_FALSE(sts[i].ok()) << i;
  EXPECT_FALSE(c->HasBlobLocal(blobs[1].hash));
  EXPECT_EQ(sb->Connections(), before);
}

TEST(SecFor, CredentialsOnlyForPeersThatAnnouncedTheSecureWire) {
  TempDir d;
  auto r = NewLib(d, "a");
  repo::PeerInfo tls;
  tls.NodeID = std::string(64, 'b');
  tls.Host = "127.0.0.1";
  tls.Port = 1;
  tls.WireTls = 1;
  repo::PeerInfo plain = tls;
  plain.NodeID = std::string(64, 'c');
  plain.WireTls = 0;
  ASSERT_TRUE(r->RememberPeer(tls).ok());
  ASSERT_TRUE(r->RememberPeer(plain).ok());

  auto sec = SecFor(*r, tls);
  ASSERT_TRUE(sec);
  // The credentials carry this library's own keys as raw bytes, while the configuration stores
  // them as hex. Only ExpectNodeID comes from the peer.
  EXPECT_EQ(base::HexEncode(sec->PrivSeed), r->Config().PrivateKey);
  EXPECT_EQ(base::HexEncode(sec->Pub), r->Config().PublicKey);
  EXPECT_EQ(sec->ExpectNodeID, tls.NodeID);
  EXPECT_FALSE(SecFor(*r, plain));
  ASSERT_TRUE(SecForNodeID(*r, tls.NodeID));
  EXPECT_EQ(SecForNodeID(*r, tls.NodeID)->ExpectNodeID, tls.NodeID);
  // This peer is known but did not announce the secure wire; the next id belongs to no known peer.
  // Both give none.
  EXPECT_FALSE(SecForNodeID(*r, plain.NodeID));
  EXPECT_FALSE(SecForNodeID(*r, std::string(64, 'd')));

  ::setenv("VEXIL_WIRE_TLS", "0", 1);
  EXPECT_FALSE(SecFor(*r, tls));
  ::setenv("VEXIL_WIRE_TLS", "false", 1);
  // Only the exact text "0" turns the secure wire off; "false" leaves it on. The variable belongs
  // to the whole process, so it is unset afterwards for the tests that follow.
  EXPECT_TRUE(SecFor(*r, tls));
  ::unsetenv("VEXIL_WIRE_TLS");
}

TEST(WireFetch, OverTheSecureWireTheHolderMustProveItsNodeID) {
  TempDir d;
  BlobInfo blob = Describe(Data(5 * 16384 + 3, 12), 16384);
  auto a = NewLib(d, "a");
  auto c = NewLib(d, "c");
  AddToLib(*a, d, blob, true);
  AddToLib(*c, d, blob, false);
  Seeder s(*a, /*secure=*/true);
  repo::PeerInfo pa;
  pa.NodeID = a->Config().NodeID;
  pa.Host = "127.0.0.1";
  pa.Port = s.Port();
  pa.WireTls = 1;

  // Expecting another node id: every stream fails its handshake and nothing is fetched.
  repo::PeerInfo impostor = pa;
  impostor.NodeID = std::string(64, 'e');
  // Host and port are the real holder's; only the expected node id is wrong, so the failure can
  // come from nothing but the identity check.
  Endpoint wrong{"127.0.0.1", s.Port(), SecFor(*c, impostor)};
  auto st = WireFetchSwarmWith(*c, blob.hash, {wrong}, kTimeout, SwarmOptions{2});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("secure: secure handshake: server identity mismatch"));

  Endpoint right{"127.0.0.1", s.Port(), SecFor(*c, pa)};
  st = WireFetchSwarmWith(*c, blob.hash, {right}, kTimeout, SwarmOptions{2});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(*base::ReadFile(c->BlobPath(blob.hash)) == blob.data);
  auto clients = s.SecureClients();
  ASSERT_FALSE(clients.empty());
  // The holder learns the client's node id from the handshake as well. The last entry is compared
  // because the refused attempts before it may also have been listed.
  EXPECT_EQ(clients.back(), c->Config().NodeID);
}

}  // namespace
}  // namespace vexil::xfer
