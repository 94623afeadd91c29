// Attachments: media types, taking them in, the file store, and batches.
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/files.h"
#include "channel/fixture_test.h"
#include "lake/docs/docops.h"

namespace vexil::channel::testing {
namespace {

using base::Json;

// In "dir.d/noext" the only dot belongs to the directory, so the row holds only if the extension
// is sought in the last path element. The upper-case rows hold only if letter case is ignored, and
// unknown, absent and empty names share one fallback type.
TEST(TypeFor, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.gif", "image/gif"},        {"dir.d/A.JPEG", "image/jpeg"},  {"x.jpg", "image/jpeg"},
      {"p.PNG", "image/png"},        {"w.webp", "image/webp"},        {"REPORT.PDF", "application/pdf"},
      {"notes.txt", "text/plain"},   {"d.json", "application/json"},  {"page.html", "text/html"},
      {"noext", "application/octet-stream"}, {"dir.d/noext", "application/octet-stream"},
      {"x.nosuchext", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(TypeFor(name), want) << name;
}

// Runs every row through Send on the first hub. A row with an error text must be refused with it;
// otherwise the returned attachments are compared with the expected ones and then with the files
// on disk.
TEST_F(TwoHubs, KeepTable) {
  Make();
  const std::string held = "held bytes";
  // A file this node holds, by digest and type.
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  // This send puts the bytes into the store. It must come before the table, because the row that
  // names a held file carries a digest and no data.
  auto seed = HA().Send("ops", "beta", nullptr, "", "", "", {Bytes("h.txt", held)});
  ASSERT_TRUE(seed.ok()) << seed.status().message();
  const std::string heldSha = base::Sha256Hex(held);
  // 10 + 6 MiB is exactly MaxAttachBytes and must pass, while 10 + 7 is over it and must be
  // refused, so the bound is inclusive.
  const std::string tenMiB(10 << 20, 'a'), sixMiB(6 << 20, 'b'), sevenMiB(7 << 20, 'c');

  // An empty err means the send must succeed. When err is set, out is not looked at.
  struct Case {
    std::string name;
    std::vector<Attachment> in;
    std::string err;
    std::vector<std::tuple<std::string, std::string, int64_t>> out;  // name, type, size
  };
  // Size is given as 0 and Data is empty, yet the row expects 10, the length of "held bytes": the
  // size has to come from the stored file.
  Attachment byDigest{"again.txt", "text/plain", 0, heldSha, "", ""};
  // A well-formed digest, so the refusal comes from the absent file and not from the digest's
  // form.
  Attachment unknown{"u.bin", "", 0, std::string(64, '7'), "", ""};
  Attachment wrong = Bytes("w.txt", "abc");
  wrong.SHA256 = std::string(64, '0');
  Attachment notB64 = Bytes("n.txt", "abc");
  // The percent sign is outside the Base64 alphabet, so decoding has to fail.
  notB64.Data = "%%%";
  const std::vector<Case> cases = {
      {"backslashes and an upper-case extension", {Bytes("C:\\docs\\Report.PDF", "pdf!")}, "", {{"Report.PDF", "application/pdf", 4}}},
      {"path elements", {Bytes("a/b/c.png", "png"), Bytes("/", "x"), Bytes(".", "y")}, "",
       {{"c.png", "image/png", 3}, {"", "application/octet-stream", 1}, {"", "application/octet-stream", 1}}},
      {"type in capitals", {Bytes("i", "img", "IMAGE/PNG")}, "", {{"i", "image/png", 3}}},
      {"type without a slash", {Bytes("i", "img", "png")}, "attachment \"i\": \"png\" is not a media type", {}},
      {"wrong digest", {wrong}, "attachment \"w.txt\": the bytes hash to " + base::Sha256Hex("abc").substr(0, 12) + ", not the 000000000000 it names", {}},
      {"not base64", {notB64}, "attachment \"n.txt\": data is not base64: ", {}},
      {"by digest of a held file", {byDigest}, "", {{"again.txt", "text/plain", int64_t(held.size())}}},
      {"by digest of no held file", {unknown}, "attachment \"u.bin\" came without its bytes", {}},
      {"10 and 6 MiB", {Bytes("t", tenMiB), Bytes("s", sixMiB)}, "", {{"t", "application/octet-stream", 10 << 20}, {"s", "application/octet-stream", 6 << 20}}},
      {"10 and 7 MiB", {Bytes("t", tenMiB), Bytes("s", sevenMiB)},
       "a message's attachments may total 16 MiB; put anything larger in the library and send its hash", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = HA().Send("ops", "beta", nullptr, "", "", "", c.in);
    if (!c.err.empty()) {
      // Only the start is compared, which lets the base64 row leave out the decoder's own detail
      // after the colon.
      EXPECT_EQ(m.status().message().substr(0, c.err.size()), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.status().message();
    // A wrong count ends the whole test here, since the loop below indexes both lists by the
    // expected length.
    ASSERT_EQ(m->Attachments.size(), c.out.size());
    for (size_t i = 0; i < c.out.size(); ++i) {
      const Attachment& a = m->Attachments[i];
      EXPECT_EQ(a.Name, std::get<0>(c.out[i]));
      EXPECT_EQ(a.Type, std::get<1>(c.out[i]));
      EXPECT_EQ(a.Size, std::get<2>(c.out[i]));
      // Once kept, the bytes live in the store, and the returned message refers to them by digest
      // alone.
      EXPECT_TRUE(a.Data.empty());
      const std::string path = HA().FilePath(a);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      // The mask drops the file type bits that stat also puts in st_mode, leaving the permissions:
      // owner read and write only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, a.Size);
    }
  }
  struct stat dir {};
  ASSERT_EQ(::stat((a_->Root() + "/channel-files").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  // The PDF's file carries its extension.
  const std::string pdf = base::Sha256Hex("pdf!");
  EXPECT_EQ(HA().FindFile(pdf), a_->Root() + "/channel-files/" + pdf + ".pdf");
}

// Places files in the store directory by hand, so that it can hold names a finished send would not
// leave there. An empty string is the answer for no match.
TEST_F(TwoHubs, FindFileMatchesWholeNames) {
  Make();
  const std::string dir = a_->Root() + "/channel-files";
  // Nothing has been sent in this test, so the directory is made here before files are written
  // into it.
  ASSERT_TRUE(base::MakeDirs(dir, 0700).ok());
  const std::string sha = base::Sha256Hex("x"), half = base::Sha256Hex("half"), other = base::Sha256Hex("other");
  ASSERT_TRUE(base::WriteFile(dir + "/" + sha + ".txt", "x", 0600).ok());
  ASSERT_TRUE(base::WriteFile(dir + "/" + half + ".tmp0123abcd", "ha", 0600).ok());  // being written
  ASSERT_TRUE(base::WriteFile(dir + "/" + other + ".exe", "o", 0600).ok());           // not a store name
  // The "../" row has 3 + 61 = 64 characters, so a length check alone would let it through. The
  // 63-digit row is a prefix of a held digest and must still find nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {sha, dir + "/" + sha + ".txt"},
      {half, ""},
      {other, ""},
      {sha.substr(0, 63), ""},
      {"A" + sha.substr(1), ""},
      {"../" + sha.substr(3), ""},
      {"", ""},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(HA().FindFile(q), want) << q;
}

// Lowers both batch bounds so that small messages reach them. Nothing is marked delivered, so all
// messages stay queued and the after argument alone moves the reading forward.
TEST_F(TwoHubs, BatchesAreCut) {
  Tuning t;
  t.BatchAttach = 1000;
  t.BatchBytes = 4000;
  Make(t);
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  const auto bg = base::Context::Background();
  // Two messages over the attachment bound: one per batch, the first always sent.
  auto m1 = HA().Send("ops", "beta", 1, "", "", "", {Bytes("a", std::string(1500, 'a'))});
  ASSERT_TRUE(m1.ok()) << m1.status().message();
  auto m2 = HA().Send("ops", "beta", 2, "", "", "", {Bytes("b", std::string(1500, 'b'))});
  ASSERT_TRUE(m2.ok());
  // Each attachment has 1500 bytes against a bound of 1000. The first message still travels, since
  // otherwise it would block the queue for good.
  auto h = HA().Held(bg, B, "ops", 0, std::chrono::seconds(0));
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].Attachments[0].Data, base::Base64Encode(std::string(1500, 'a')));
  // Passing 1 skips the first message by its sequence number, so the second now leads a batch of
  // its own.
  h = HA().Held(bg, B, "ops", 1, std::chrono::seconds(0));
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].ID, m2->ID);

  // Many small messages: cut by encoded bytes.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(HA().Send("ops", "beta", std::string(300, 'x'), "", "", "", {}).ok());
  h = HA().Held(bg, B, "ops", 2, std::chrono::seconds(0));
  ASSERT_TRUE(h.ok());
  EXPECT_GT(h->size(), 1u);
  EXPECT_LT(h->size(), 20u);
  EXPECT_LE(int64_t(EncodeMessages(*h).size()), t.BatchBytes);

  // A message that could not travel alone is refused at sending.
  EXPECT_EQ(HA().Send("ops", "beta", std::string(5000, 'y'), "", "", "", {}).status().message(),
            "a message may take 0 MiB on the wire; put anything larger in the library and send its hash");
}

// Damages two stored files after sending, then checks that their messages fail one by one without
// holding back the intact message queued behind them.
TEST_F(TwoHubs, ChangedOrMissingFileFailsItsMessage) {
  Make();
  ASSERT_TRUE(HA().Open("ops", {"beta"}, {}).ok());
  auto changed = HA().Send("ops", "beta", 1, "", "", "", {Bytes("c.txt", "original")});
  auto gone = HA().Send("ops", "beta", 2, "", "", "", {Bytes("g.bin", "vanishing")});
  auto fine = HA().Send("ops", "beta", 3, "", "", "", {});
  ASSERT_TRUE(changed.ok() && gone.ok() && fine.ok());
  // "tampered" and "original" both have 8 bytes, so the size still agrees and only the digest
  // shows the change.
  ASSERT_TRUE(base::WriteFile(HA().FilePath(changed->Attachments[0]), "tampered", 0600).ok());
  ASSERT_EQ(std::remove(HA().FilePath(gone->Attachments[0]).c_str()), 0);
  auto h = HA().Held(base::Context::Background(), B, "ops", 0, std::chrono::seconds(0));
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].ID, fine->ID);
  // Delivery states are written in the background, so they must be flushed before the outbox
  // documents are read.
  HA().Flush();
  for (const auto& id : {changed->ID, gone->ID}) {
    auto doc = *base::ParseJson(*lake::DocGet(*a_, HA().Outbox("ops"), id));
    EXPECT_EQ(doc["status"], "failed");
    EXPECT_EQ(doc["error"], "an attachment's bytes are gone from the sending node");
  }
  EXPECT_EQ(logA.Count("cannot be delivered, its attachment"), 2u);
  // The failed messages have left the queue. The intact one stays, because handing it out through
  // Held does not mark it delivered.
  EXPECT_EQ(HA().Queued("ops")[B].size(), 1u);
}

}  // namespace
}  // namespace vexil::channel::testing
