// Blob store, file import and file operations.
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "merkle/merkle.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Hex64;
using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;
using testing::WriteTemp;

// The last operation this node appended.
ops::Op LastOp(Repo& r) {
  // Sequence 0 asks for this node's whole log, so the last element is the newest operation. Calls
  // must come after at least one append, because an empty list has no last element.
  auto all = r.LocalOpsSince(0);
  EXPECT_TRUE(all.ok());
  EXPECT_FALSE(all->empty());
  return all->back();
}

// "type:detail" of each sub-operation of a txn body.
std::vector<std::string> SubOps(const ops::Op& op) {
  // Entries keep the order of the body's ops array, so comparing the result also pins the order in
  // which sub-operations were written. A type with no detail picked out, such as file_add or
  // file_rm, appears as the bare type.
  std::vector<std::string> out;
  auto body = base::ParseJson(op.Body);
  EXPECT_TRUE(body.ok());
  for (const auto& s : (*body)["ops"]) {
    const std::string t = s["type"].get<std::string>();
    const Json& b = s["body"];
    std::string detail;
    if (t == "tag_add") detail = b["tag"].get<std::string>();
    if (t == "meta_set") detail = b["key"].get<std::string>() + "=" + b["value"].get<std::string>();
    if (t == "rel_add") detail = b["rel"].get<std::string>();
    out.push_back(detail.empty() ? t : t + ":" + detail);
  }
  return out;
}

// Walks the tree recursively and counts regular files only. Fan-out directories therefore don't
// affect the number, while a leftover temporary file anywhere below dir does.
int CountFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) ++n;
  }
  return n;
}

TEST(AddFile, SmallTextFile) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  const std::string src = WriteTemp(d, "notes.TXT", "hello");
  auto h = r->AddFile(src, {"t1"}, {{"k", "v"}});
  ASSERT_TRUE(h.ok()) << h.status().message();
  // One block: the root is the SHA-256 of the content itself.
  EXPECT_EQ(*h, base::Sha256Hex("hello"));
  // The path is built from the hash alone: its first two digits name the fan-out directory and the
  // other 62 the file, so the original name and extension leave no trace in the blob store.
  const std::string path = r->BlobPath(*h);
  EXPECT_EQ(path, r->Root() + "/blobs/" + h->substr(0, 2) + "/" + h->substr(2));
  EXPECT_EQ(*base::ReadFile(path), "hello");
  EXPECT_TRUE(r->HasBlobLocal(*h));
  EXPECT_TRUE(r->HasBlob(*h));
  struct stat st;
  // Cutting the path at its last slash leaves the fan-out directory, which the import had to
  // create. The 0777 mask below drops the file-type bits that st_mode also carries.
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ops::Op op = LastOp(*r);
  EXPECT_EQ(op.Type, "txn");
  auto body = base::ParseJson(op.Body);
  ASSERT_TRUE(body.ok());
  // The first sub-operation of the txn is the file_add; tags and metadata follow it in the same
  // operation, so one import appends one log entry.
  const Json& add = (*body)["ops"][0]["body"];
  EXPECT_EQ(add["mime"], "text/plain");
  // The piece length is 1 MiB even for a 5-byte file. The content thus fits in one piece, and the
  // body carries no layer_b64.
  EXPECT_EQ(add["piece_length"], 1048576);
  EXPECT_EQ(add["length"], 5);
  EXPECT_EQ(add["name"], "notes.TXT");
  EXPECT_FALSE(add.contains("layer_b64"));
  EXPECT_EQ(SubOps(op), (std::vector<std::string>{"file_add", "tag_add:t1", "meta_set:k=v"}));

  auto rec = r->FileRecord(*h);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->Name, "notes.TXT");
  EXPECT_EQ(rec->Length, 5);
  // The record takes its timestamp from the operation that added the file, not from a separate
  // clock reading.
  EXPECT_EQ(rec->Ts, op.TS);
  EXPECT_FALSE(rec->Deleted);
  EXPECT_FALSE(r->PieceLayer(*h).ok());  // single-piece files have no layer
}

TEST(AddFile, MultiPieceFileCarriesItsLayer) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 12));
  auto h = r->AddFile(WriteTemp(d, "big.bin", data), {}, {});
  ASSERT_TRUE(h.ok());
  auto body = base::ParseJson(LastOp(*r).Body);
  const Json& add = (*body)["ops"][0]["body"];
  auto layer = base::Base64Decode(add["layer_b64"].get<std::string>());
  ASSERT_TRUE(layer.ok());
  // 3 MiB cut into 1 MiB pieces gives three SHA-256 hashes of 32 bytes each, 96 bytes in all.
  EXPECT_EQ(layer->size(), 96u);
  EXPECT_EQ(add["mime"], "application/octet-stream");
  // The layer read back from the repository must be the same raw bytes the operation carried in
  // base64, since that is how other nodes receive it.
  EXPECT_EQ(*r->PieceLayer(*h), *layer);
}

// Files read in several chunks (sizes around the copy's chunk and ring) are named as the merkle
// summary names them and stored byte for byte; a second import of the same content leaves one blob.
TEST(AddFile, LargeFilesAreNamedAndStoredExactly) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  const size_t chunk = size_t{256} << 10;
  // With a chunk of 262144 bytes the sizes are 262143, 262144, 2097152 and 2899969: one byte short
  // of a chunk, exactly one, exactly eight, and eleven plus a tail one byte longer than 16 KiB.
  // The last chunk is thus tried both full and partly filled.
  for (size_t size : {chunk - 1, chunk, 8 * chunk, 11 * chunk + 16385}) {
    std::string data(size, '\0');
    // The shift adds one every 16 KiB, so neighbouring 16 KiB stretches differ and swapping or
    // repeating one would change the hash. With a plain i * 131 the bytes would repeat every 256
    // and hide such a mistake.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 14) + size);
    const std::string src = WriteTemp(d, "f" + std::to_string(size), data);
    auto want = merkle::SummarizeFile(src);
    ASSERT_TRUE(want.ok());
    auto h = r->AddFile(src, {}, {});
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ(*h, want->Name) << size;
    EXPECT_EQ(r->FileRecord(*h)->Length, static_cast<int64_t>(size));
    auto stored = base::ReadFile(r->BlobPath(*h));
    ASSERT_TRUE(stored.ok());
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size and not megabytes of
    // data.
    EXPECT_TRUE(*stored == data) << size;
    // Imports the same source again. The count after the loop is one blob for each of the four
    // sizes, so this second pass may add neither a copy nor a temporary file.
    ASSERT_TRUE(r->AddFile(src, {}, {}).ok());
  }
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 4);  // no temporary file left behind
}

TEST(AddFile, EmptyFileIsRefused) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "empty", ""), {}, {});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.status().message(), "refusing to add an empty file");
  // The refusal has to come before anything is written: neither the log nor the blob directory may
  // show a trace of the attempt.
  EXPECT_EQ(r->LocalOpsHigh(), 0);
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 0);
}

TEST(AddFileFull, UpdateCarriesTagsAndMetaInOrder) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  // Tags and keys are given out of order on purpose of the check below: the carried ones come back
  // sorted, as a, b and k, z. The tag and key given with the update follow after them.
  auto v1 = r->AddFile(WriteTemp(d, "doc.txt", "one"), {"b", "a"}, {{"z", "1"}, {"k", "2"}});
  ASSERT_TRUE(v1.ok());

  AddOpts o;
  // The update target may be given as a file name; the result's Prev holds the full hash it
  // resolved to.
  o.Update = "doc.txt";
  o.Tags = {"c"};
  o.Meta = {{"m", "3"}};
  auto v2 = r->AddFileFull(WriteTemp(d, "doc2.txt", "two"), o);
  ASSERT_TRUE(v2.ok()) << v2.status().message();
  EXPECT_EQ(v2->Prev, *v1);
  EXPECT_EQ(v2->Name, "doc2.txt");
  EXPECT_EQ(v2->Length, 3);
  // The order is file_add, the relation to the old version, carried tags, carried metadata, then
  // the tags and metadata given in the options. All of it sits in one txn, so the new version and
  // what it inherits arrive together.
  EXPECT_EQ(SubOps(LastOp(*r)), (std::vector<std::string>{"file_add", "rel_add:prev-version", "tag_add:a",
                                                          "tag_add:b", "meta_set:k=2", "meta_set:z=1",
                                                          "tag_add:c", "meta_set:m=3"}));
  EXPECT_EQ(r->GetTags(v2->Hash), (std::vector<std::string>{"a", "b", "c"}));
  // The prev-version relation is what takes the old version out of the heads; its blob and record
  // are not removed by the update.
  EXPECT_FALSE(r->IsHead(*v1));
  EXPECT_TRUE(r->IsHead(v2->Hash));

  // A given key replaces the carried one.
  AddOpts o3;
  // Ten leading digits of the hash are enough to name the target. The Name option then overrides
  // the source's own file name, which is x here.
  o3.Update = v2->Hash.substr(0, 10);
  o3.Name = "doc.txt";
  o3.Meta = {{"k", "new"}};
  auto v3 = r->AddFileFull(WriteTemp(d, "x", "three"), o3);
  ASSERT_TRUE(v3.ok()) << v3.status().message();
  // The old k=2 is left out of the carried metadata rather than written and then overwritten, so k
  // appears once, at the end. The tag c and the key m, new in the second version, are now carried
  // like the rest.
  EXPECT_EQ(SubOps(LastOp(*r)), (std::vector<std::string>{"file_add", "rel_add:prev-version", "tag_add:a",
                                                          "tag_add:b", "tag_add:c", "meta_set:m=3",
                                                          "meta_set:z=1", "meta_set:k=new"}));
  EXPECT_EQ(r->GetMeta(v3->Hash), (std::map<std::string, std::string>{{"k", "new"}, {"m", "3"}, {"z", "1"}}));
  EXPECT_EQ(v3->Name, "doc.txt");
}

TEST(AddFileFull, SameContentAddsNoRelation) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto v1 = r->AddFile(WriteTemp(d, "a.txt", "same"), {"old"}, {});
  ASSERT_TRUE(v1.ok());
  AddOpts o;
  o.Update = *v1;
  o.Tags = {"new"};
  auto v2 = r->AddFileFull(WriteTemp(d, "b.txt", "same"), o);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->Hash, *v1);
  // Equal content means an equal hash, so old and new version are the same file. A prev-version
  // relation would point from the file to itself, and nothing needs carrying because the tag old
  // is already on that hash.
  EXPECT_EQ(v2->Prev, v2->Hash);
  EXPECT_EQ(SubOps(LastOp(*r)), (std::vector<std::string>{"file_add", "tag_add:new"}));
  EXPECT_TRUE(r->IsHead(*v1));
}

// The update reference is resolved before the source is copied into the store. Were it the other
// way round, a mistyped reference would leave a blob that no operation mentions.
TEST(AddFileFull, UnresolvedUpdateImportsNothing) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  AddOpts o;
  o.Update = "nope";
  auto v = r->AddFileFull(WriteTemp(d, "a.txt", "data"), o);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "update ref: no file matching \"nope\"");
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 0);
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

TEST(RenameFile, AppendsOneFileAdd) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "a.txt", "data"), {}, {});
  ASSERT_TRUE(h.ok());
  // Renaming to the current name succeeds without appending, so the log still ends at 1, the
  // import itself.
  ASSERT_TRUE(r->RenameFile(*h, "a.txt").ok());
  EXPECT_EQ(r->LocalOpsHigh(), 1);
  ASSERT_TRUE(r->RenameFile(*h, "b.json").ok());
  ops::Op op = LastOp(*r);
  // A rename is a plain file_add for the same hash, not wrapped in a txn. The MIME type is worked
  // out again from the new name, while the length stays the 4 bytes of the content.
  EXPECT_EQ(op.Type, "file_add");
  auto body = base::ParseJson(op.Body);
  EXPECT_EQ((*body)["mime"], "application/json");
  EXPECT_EQ((*body)["length"], 4);
  EXPECT_EQ(r->FileRecord(*h)->Name, "b.json");

  auto unknown = r->RenameFile(Hex64('0'), "x");
  EXPECT_EQ(unknown.message(), "unknown file " + Hex64('0'));

  // Renaming a tombstoned version makes it live again.
  ASSERT_TRUE(r->TombstoneFiles({*h}).ok());
  EXPECT_TRUE(r->FileRecord(*h)->Deleted);
  ASSERT_TRUE(r->RenameFile(*h, "c.txt").ok());
  EXPECT_FALSE(r->FileRecord(*h)->Deleted);
}

TEST(TombstoneFiles, OneTxnOfRemovals) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  // An empty list succeeds and appends nothing, so no empty txn reaches the log.
  ASSERT_TRUE(r->TombstoneFiles({}).ok());
  EXPECT_EQ(r->LocalOpsHigh(), 0);
  auto a = r->AddFile(WriteTemp(d, "a", "1"), {}, {});
  auto b = r->AddFile(WriteTemp(d, "b", "2"), {}, {});
  ASSERT_TRUE(r->TombstoneFiles({*b, *a}).ok());
  ops::Op op = LastOp(*r);
  EXPECT_EQ(SubOps(op), (std::vector<std::string>{"file_rm", "file_rm"}));
  // The two listings differ here: ListFiles leaves tombstoned files out, ListFilesAny still
  // returns them.
  EXPECT_TRUE(r->ListFiles(true)->empty());
  EXPECT_EQ(r->ListFilesAny()->size(), 2u);
  EXPECT_TRUE(r->HasBlobLocal(*a));  // a tombstoned file keeps its blob
}

TEST(ImportBlob, HeldBlobIsNotReadAgain) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "a", "abc"), {}, {});
  ASSERT_TRUE(h.ok());
  // Success with a source that doesn't exist shows that a held hash returns before the source is
  // opened. The next call, with a hash not held, does reach the source and fails.
  EXPECT_TRUE(r->ImportBlob(*h, d.Sub("does-not-exist")).ok());
  auto missing = r->ImportBlob(Hex64('1'), d.Sub("does-not-exist"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 1);  // no temporary file left behind
}

TEST(ImportBlob, AdmissionHookCanRefuse) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  std::string seenRoot;
  // Starts at -1, a size no file has, so the later check for 5 also proves the hook was called.
  int64_t seenSize = -1;
  SetBlobAdmission([&](const std::string& root, int64_t size) {
    seenRoot = root;
    seenSize = size;
    return base::Error("disk quota reached");
  });
  auto h = r->AddFile(WriteTemp(d, "a", "12345"), {}, {});
  // The hook is global and its lambda refers to locals of this test. It must be cleared before the
  // first ASSERT, since a failing ASSERT returns at once and would leave later imports calling
  // into a dead stack frame.
  SetBlobAdmission(nullptr);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.status().message(), "disk quota reached");
  EXPECT_EQ(seenRoot, r->Root());
  EXPECT_EQ(seenSize, 5);
  // The hook's error is passed on unchanged and the import stops there: no blob, no temporary file
  // and no operation remain.
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 0);
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

TEST(AdoptBlob, MovesDownloadClearsPiecesAndIndexesContent) {
  TempDir d;
  auto a = MustInit(d.Sub("a"));
  auto b = MustInit(d.Sub("b"));
  auto h = a->AddFile(WriteTemp(d, "story.txt", "a tale of zanzibar"), {}, {});
  ASSERT_TRUE(h.ok());
  // Only operations travel here, not content: b now knows the file's record but holds no blob. The
  // search below stays empty because the text is indexed only once the blob arrives.
  ASSERT_TRUE(b->IngestOps(*a->OpsSince({})).Err.ok());
  EXPECT_FALSE(b->HasBlob(*h));
  EXPECT_TRUE(b->Search("zanzibar", "", false, 0)->empty());
  {
    auto lease = b->DB().Acquire();
    // Two rows stand in for the progress of a download. They are only counted and cleared, so it
    // doesn't matter that an 18-byte file has a single piece.
    ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0), (?, 1)", *h, *h).ok());
  }
  EXPECT_EQ(b->PartialPieceCount(*h), 2);
  ASSERT_TRUE(base::MakeDirs(b->PartPath(*h).substr(0, b->PartPath(*h).rfind('/')), 0755).ok());
  ASSERT_TRUE(base::WriteFile(b->PartPath(*h), "a tale of zanzibar").ok());
  // Adoption moves the part file into the store, deletes the piece rows and indexes the text. The
  // word searched for is not in the name story.txt, so the hit afterwards must come from the
  // content.
  ASSERT_TRUE(b->AdoptBlob(*h, b->PartPath(*h)).ok());
  EXPECT_TRUE(b->HasBlob(*h));
  EXPECT_FALSE(base::FileExists(b->PartPath(*h)));
  EXPECT_EQ(b->PartialPieceCount(*h), 0);
  EXPECT_EQ(b->Search("zanzibar", "", false, 0)->size(), 1u);

  // Adopting again while the blob is in place (the download vanished) still succeeds.
  {
    auto lease = b->DB().Acquire();
    // A row left over although the blob is already held: the adoption below must still clear it,
    // even with no download to move.
    ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0)", *h).ok());
  }
  EXPECT_TRUE(b->AdoptBlob(*h, d.Sub("gone.part")).ok());
  EXPECT_EQ(b->PartialPieceCount(*h), 0);
  // Without a blob in place, a failed rename is an error.
  EXPECT_FALSE(b->AdoptBlob(Hex64('2'), d.Sub("gone.part")).ok());
}

// The list of held blobs is shared between threads: a list once handed out never changes; a blob
// that arrives later shows in the next list.
TEST(ImportBlob, HandedOutBlobListIsASnapshot) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto a = r->AddFile(WriteTemp(d, "a", "first"), {}, {});
  ASSERT_TRUE(a.ok());
  // Keeps hold of the list across the next import. Adding to it in place would change it under a
  // thread that is still reading.
  auto before = Peer(r.get()).LocalBlobHashes();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  auto b = r->AddFile(WriteTemp(d, "b", "second"), {}, {});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*before, std::vector<std::string>{*a});
  auto after = Peer(r.get()).LocalBlobHashes();
  // The second list holds both hashes, with the earlier import first.
  EXPECT_EQ(*after, (std::vector<std::string>{*a, *b}));
}

// A held copy is read back only when its bytes still hash to its name: one flipped byte makes it
// not held (so a sync fetches it again) and leaves it out of the list offered to peers; an intact
// copy reads as stored.
TEST(ReadLocalBlobChecked, ADamagedCopyIsNotHeldAndNotOffered) {
  struct Case {
    const char* what;
    std::string content;
    size_t flip;  // offset of the flipped byte; npos: intact
  } cases[] = {
      {"small, intact", "the vault header", std::string::npos},
      {"small, first byte", "the vault header", 0},
      {"small, last byte", "the vault header", 15},
      {"several blocks, in the second", std::string(40000, 'q'), 20000},
      {"a few megabytes, near the end", std::string(2500000, 'z'), 2400000},
  };
  for (const Case& c : cases) {
    TempDir d;
    auto r = MustInit(d.Sub("lib"));
    // The control file: it is never touched, so it must stay in the offered list when the damaged
    // one drops out.
    auto other = r->AddFile(WriteTemp(d, "other", "another file"), {}, {});
    auto h = r->AddFile(WriteTemp(d, "doc", c.content), {}, {});
    ASSERT_TRUE(h.ok() && other.ok()) << c.what;
    // Asking for the list before the damage means the later answer has to differ from one already
    // given, and not just be right when first built.
    ASSERT_EQ(Peer(r.get()).LocalBlobHashes()->size(), 2u) << c.what;
    if (c.flip != std::string::npos) {
      std::string bytes = c.content;
      // Flips one bit and leaves the length alone, so only hashing the content can reveal the
      // change; a size check would pass.
      bytes[c.flip] ^= 0x01;
      ::chmod(r->BlobPath(*h).c_str(), 0644);
      ASSERT_TRUE(base::WriteFile(r->BlobPath(*h), bytes).ok()) << c.what;
    }
    // The read must come before the list is taken: it is the read that finds the damage and makes
    // the repository drop the blob.
    auto got = r->ReadLocalBlobChecked(*h);
    auto offered = Peer(r.get()).LocalBlobHashes();
    if (c.flip == std::string::npos) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, c.content) << c.what;
      EXPECT_TRUE(r->HasBlobLocal(*h)) << c.what;
      EXPECT_EQ(offered->size(), 2u) << c.what;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.status().Is(ErrDamagedBlob)) << c.what << ": " << got.status().message();
    EXPECT_FALSE(r->HasBlobLocal(*h)) << c.what;
    EXPECT_EQ(*offered, std::vector<std::string>{*other}) << c.what;
    // Read again: simply not held.
    EXPECT_TRUE(r->ReadLocalBlobChecked(*h).status().Is(ErrNoBlob)) << c.what;
    // A good copy arriving later is held and read as before.
    ASSERT_TRUE(r->ImportBlob(*h, WriteTemp(d, "again", c.content)).ok()) << c.what;
    // The import above had to store the new copy. ImportBlob returns early for a held hash, so
    // this works only because the damaged copy had stopped counting as held.
    auto back = r->ReadLocalBlobChecked(*h);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.status().message();
    EXPECT_EQ(*back == c.content, true) << c.what;
    EXPECT_EQ(Peer(r.get()).LocalBlobHashes()->size(), 2u) << c.what;
  }
}

// A blob another node cut into pieces of a length other than the one its size chooses (its
// file_add records that length) is read back whole through the checked read and stays held; a
// damaged copy of it is still found out. Its name is the same under either length: the tree of
// its blocks is padded to a power of two whatever the pieces.
TEST(ReadLocalBlobChecked, ABlobCutIntoOtherPiecesIsCheckedByTheRecordedLength) {
  struct Case {
    const char* what;
    size_t length;
    int64_t pieceLength;
  } cases[] = {
      {"three blocks in pieces of one", 40000, merkle::BlockSize},
      {"five blocks in pieces of four", 70000, 4 * merkle::BlockSize},
      {"a few megabytes in pieces of 256 KiB", 2500000, 256 * 1024},
      {"a few megabytes in pieces of 4 MiB", 2500000, 4 << 20},
  };
  testing::Author x{'x'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    auto r = MustInit(d.Sub("lib"));
    std::string content(c.length, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    const auto blocks = merkle::BlockHashes(content);
    // Both trees are built from the same block hashes and differ only in piece length. Their roots
    // must match, so the name can't tell how a file was cut; only the file_add says so.
    auto tree = merkle::FileTree(blocks, static_cast<int64_t>(content.size()), c.pieceLength);
    ASSERT_TRUE(tree.ok());
    auto usual = merkle::FileTree(blocks, static_cast<int64_t>(content.size()),
                                  merkle::ChoosePieceLength(static_cast<int64_t>(content.size())));
    ASSERT_TRUE(usual.ok());
    const std::string name = base::HexEncode(tree->PiecesRoot);
    EXPECT_EQ(name, base::HexEncode(usual->PiecesRoot));
    // Ingested before the blob is imported, so that the recorded piece length is already known
    // when the content is stored and checked.
    ASSERT_TRUE(r->IngestOps({x.Make(1, 1000, "file_add",
                                     Json{{"hash", name},
                                          {"name", "cut.bin"},
                                          {"length", static_cast<int64_t>(content.size())},
                                          {"piece_length", c.pieceLength},
                                          {"mime", "application/octet-stream"}})})
                    .Err.ok());
    ASSERT_TRUE(r->ImportBlob(name, WriteTemp(d, "cut", content)).ok());
    auto got = r->ReadLocalBlobChecked(name);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_TRUE(*got == content);
    EXPECT_TRUE(r->HasBlobLocal(name));
    EXPECT_EQ(*Peer(r.get()).LocalBlobHashes(), std::vector<std::string>{name});
    // One flipped byte is still found out.
    std::string bytes = content;
    bytes[c.length / 2] ^= 0x01;
    ::chmod(r->BlobPath(name).c_str(), 0644);
    ASSERT_TRUE(base::WriteFile(r->BlobPath(name), bytes).ok());
    EXPECT_TRUE(r->ReadLocalBlobChecked(name).status().Is(ErrDamagedBlob));
    EXPECT_FALSE(r->HasBlobLocal(name));
  }
}

// Only exactly 64 lower-case hex digits become a path. Two digits used to name the fan-out
// directory itself; a traversal or any other text names nothing.
TEST(BlobNames, OnlyFullHashesBecomePaths) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "a", "abc"), {}, {});
  ASSERT_TRUE(h.ok());
  const std::string fanout = h->substr(0, 2);
  // Confirms the two-digit directory exists, so that its refusal in the loop is due to the name's
  // form and not to a missing path.
  ASSERT_TRUE(base::IsDir(r->Root() + "/blobs/" + fanout));
  const std::string tmp = WriteTemp(d, "download", "x");
  // The near misses include 63 and 65 digits, 64 upper-case letters, and 62 letters followed by a
  // slash and a dot, which has the right length but would name a directory.
  for (const std::string& name : {fanout, std::string("../x"), std::string("ab/../../cd"), h->substr(0, 63),
                                  *h + "0", std::string(64, 'A'), std::string(62, 'a') + "/.", std::string()}) {
    EXPECT_FALSE(r->HasBlobLocal(name)) << name;
    EXPECT_FALSE(r->HasBlob(name)) << name;
    EXPECT_EQ(r->BlobPath(name), "") << name;
    EXPECT_EQ(r->PartPath(name), "") << name;
    EXPECT_FALSE(r->ImportBlob(name, tmp).ok()) << name;
    EXPECT_FALSE(r->AdoptBlob(name, tmp).ok()) << name;
    // A successful adoption would have moved this file away, so its survival shows the name is
    // checked before the source is touched.
    EXPECT_TRUE(base::FileExists(tmp)) << name;
  }
  EXPECT_EQ(CountFiles(r->Root() + "/blobs"), 1);
}

// The text after the last dot decides, regardless of case, and anything unknown or empty falls
// back to application/octet-stream. A name without a dot is looked up whole, which is why json
// gets a type and noext does not.
TEST(Naming, MimeTypes) {
  struct Case {
    const char* name;
    const char* mime;
  };
  for (const Case& c : std::vector<Case>{{"a.txt", "text/plain"}, {"A.MD", "text/markdown"},
                                         {"x.tar.gz", "application/octet-stream"}, {"json", "application/json"},
                                         {"p.JPEG", "image/jpeg"}, {"icon.svg", "image/svg+xml"},
                                         {"noext", "application/octet-stream"}, {"a.", "application/octet-stream"},
                                         {"d.csv", "text/csv"}, {"m.mp4", "video/mp4"}}) {
    EXPECT_EQ(guessMime(c.name), c.mime) << c.name;
  }
}

TEST(Naming, TableNames) {
  struct Split {
    const char* in;
    const char* db;
    const char* name;
  };
  // One trailing .table or .collection is removed, then the first dot parts database from name;
  // with no dot left the database is main. So a.b.c.collection becomes a.b.c, then a and b.c, and
  // x.table.table loses only one suffix, leaving x and table.
  for (const Split& c : std::vector<Split>{{"main.t.table", "main", "t"}, {"t", "main", "t"},
                                           {"a.b.c.collection", "a", "b.c"}, {"x.table.table", "x", "table"}}) {
    auto [db, name] = SplitName(c.in);
    EXPECT_EQ(db, c.db) << c.in;
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(DatabaseOf(c.in), c.db);
  }
  struct Norm {
    const char* in;
    const char* out;
  };
  // Unlike SplitName, this returns a full name: the main prefix or a leading dot is dropped, other
  // databases are kept, and the suffix stays. A doubled suffix collapses, so x.table.table gives
  // x.table here although SplitName reads it as table in database x.
  for (const Norm& c : std::vector<Norm>{{"main.t.table", "t.table"}, {"db.t.table", "db.t.table"},
                                         {".t.table", "t.table"}, {"x.table.table", "x.table"},
                                         {"t", "t"}, {"main.c.collection", "c.collection"}}) {
    EXPECT_EQ(NormalizeName(c.in), c.out) << c.in;
  }
  // A .table or .parquet ending is enough, and so is one of the two _vexil_ names followed by a
  // dot. Without that dot _vexil_stores doesn't match, and the suffix is case-sensitive, unlike
  // the extensions in guessMime.
  EXPECT_TRUE(EngineFileName("orders.table"));
  EXPECT_TRUE(EngineFileName("_vexil_stores.x"));
  EXPECT_TRUE(EngineFileName("_vexil_kafka_offsets.t"));
  EXPECT_TRUE(EngineFileName("m.parquet"));
  EXPECT_FALSE(EngineFileName("_vexil_stores"));
  EXPECT_FALSE(EngineFileName("orders.TABLE"));
}

}  // namespace
}  // namespace vexil::repo
