/*
 * Checks how encrypted markers become data keys, from the bare marker up to a Parquet file that
 * DuckDB writes and reads under such a key. The fixture holds a real repository whose master keys
 * each test sets through Keys, and testkeys::Wrap produces the wrapped keys a manifest would
 * carry. The refusals are compared by their text, since they must name the file and the key ids
 * without showing a key. The last test needs no repository and covers the SQL text and the key
 * names.
 */
#include "lake/tables/datakeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "keys/keys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/wrapkey_test.h"

namespace vexil::lake {
namespace {

using base::Json;

const std::string kCur = "Y3VycmVudC1tYXN0ZXIta2V5LTI0Yg==";   // 32 characters, like a minted key
const std::string kOld1 = "b2xkLW1hc3Rlci1rZXktb25lLTI0Yg==";
const std::string kOld2 = "b2xkLW1hc3Rlci1rZXktdHdvLTI0Yg==";
const std::string kData = "0123456789abcdef0123456789abcdef";  // 32 bytes

class DataKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the tests wrap or unwrap a key.
    ASSERT_TRUE(base::InitCrypto().ok());
    dir_ = *base::MakeTempDir("lake-datakeys");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "keys-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // The member caches are not tied to one repository, so they are cleared before and after each
    // test.
    ResetMemberCaches();
  }
  void TearDown() override {
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Replaces the current key and the whole history together; an empty cur means that no current
  // key is set.
  void Keys(const std::string& cur, const std::vector<std::string>& hist) {
    ASSERT_TRUE(r_->SetEncryptionKey(cur, hist).ok());
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(DataKeys, KnownMastersCurrentFirst) {
  EXPECT_TRUE(KnownMasters(*r_).empty());
  Keys(kCur, {kOld1, kOld2});
  EXPECT_EQ(KnownMasters(*r_), (std::vector<std::string>{kCur, kOld1, kOld2}));
  // An unset current key leaves no empty entry at the front of the list.
  Keys("", {kOld1});
  EXPECT_EQ(KnownMasters(*r_), std::vector<std::string>{kOld1});
}

TEST_F(DataKeys, Markers) {
  Keys(kCur, {kOld1, kOld2});
  const std::string file = "orders.collection";
  const Json wrapped2 = {{"mk", keys::KeyID(kOld2)}, {"k", testkeys::Wrap(kOld2, kData, file)}};
  const Json wrappedCur = {{"mk", keys::KeyID(kCur)}, {"k", testkeys::Wrap(kCur, kData, file)}};
  // The key id is known and the wrap is intact, but it was made for another file name, so it must
  // fail authentication.
  const Json otherFile = {{"mk", keys::KeyID(kOld1)}, {"k", testkeys::Wrap(kOld1, kData, "other.collection")}};
  // The data key is itself Base64 text. It is expected back as that text, not decoded.
  const Json b64Key = {{"mk", keys::KeyID(kCur)}, {"k", testkeys::Wrap(kCur, "MDEyMzQ1Njc4OWFiY2RlZg==", file)}};
  // Unwraps correctly but is 20 bytes long, so the refusal comes from the length check after the
  // unwrap.
  const Json shortKey = {{"mk", keys::KeyID(kCur)}, {"k", testkeys::Wrap(kCur, "secret-20-bytes-long", file)}};
  // The message lists the ids in the order of KnownMasters: the current key, then the history.
  const std::string ids = keys::KeyID(kCur) + ", " + keys::KeyID(kOld1) + ", " + keys::KeyID(kOld2);
  struct Case {
    const char* name;
    std::optional<Json> marker;
    std::string key;   // when it resolves
    std::string err;   // else the whole message, or a part of it after '~'
  } cases[] = {
      {"absent", std::nullopt, "", ""},
      {"null", Json(nullptr), "", ""},
      {"false", Json(false), "", ""},
      {"true", Json(true), kCur, ""},
      {"second history key", wrapped2, kData, ""},
      {"current key", wrappedCur, kData, ""},
      {"base64 key", b64Key, "MDEyMzQ1Njc4OWFiY2RlZg==", ""},
      {"unknown id", Json{{"mk", "00000000deadbeef"}, {"k", "x"}}, "",
       "\"orders.collection\" is wrapped by master key 00000000deadbeef; this node holds " + ids +
           " — copy the current key from the rotating node"},
      {"mk not a string", Json{{"mk", 7}, {"k", "x"}}, "", "~is wrapped by master key ; this node holds"},
      {"wrapped for another file", otherFile, "", "~authentic"},
      {"too short", Json{{"mk", keys::KeyID(kOld1)}, {"k", "AAAA"}}, "", "wrapped blob too short"},
      {"unusable key", shortKey, "", "\"orders.collection\" has an unusable data key: a Parquet key is 16, 24 or 32 bytes, or Base64 of that"},
      {"string", Json("yes"), "", "\"orders.collection\" has an unrecognized encrypted marker shape"},
      {"number", Json(1), "", "\"orders.collection\" has an unrecognized encrypted marker shape"},
      {"list", Json::array({1}), "", "\"orders.collection\" has an unrecognized encrypted marker shape"},
  };
  for (const auto& c : cases) {
    auto k = ResolveDataKeyMarker(*r_, c.marker, file);
    // An empty err marks a case that must resolve, including those that resolve to an empty key
    // because nothing is encrypted.
    if (c.err.empty()) {
      ASSERT_TRUE(k.ok()) << c.name << ": " << k.status().message();
      EXPECT_EQ(*k, c.key) << c.name;
      continue;
    }
    ASSERT_FALSE(k.ok()) << c.name;
    const std::string& msg = k.status().message();
    if (c.err[0] == '~')
      EXPECT_NE(msg.find(c.err.substr(1)), std::string::npos) << c.name << ": " << msg;
    else
      EXPECT_EQ(msg, c.err) << c.name;
    // Tested on every refusal, though only the unusable key could put this text into a message.
    EXPECT_EQ(msg.find("secret-20"), std::string::npos) << c.name;
  }
  // A key handed out never shows in a run's error text, nor does any part of it when a shorter
  // key handed out is a part of it.
  registerDuckSecret(kData.substr(0, 16));
  // The first 16 characters of kData are also its last 16. Replacing the shorter key first would
  // give "[key][key]", so a single "[key]" shows that the longer one is matched first.
  EXPECT_EQ(redactSecrets("bad key " + kData), "bad key [key]");
  EXPECT_EQ(redactSecrets("bad key " + kData + "ff"), "bad key [key]ff");
}

TEST_F(DataKeys, NoLibraryKey) {
  // The missing master key is reported before the marker's shape is looked at, so even the string
  // "odd" gets this message.
  for (const Json& m : {Json(true), Json{{"mk", "x"}, {"k", "y"}}, Json("odd")}) {
    auto k = ResolveDataKeyMarker(*r_, m, "sales.table");
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.status().message(),
              "\"sales.table\" is encrypted and this node holds no library key — copy the \"encryptionKey\" field "
              "from a key-holding peer's .vexil/config.json");
  }
  // Only a present marker needs a key.
  EXPECT_EQ(ResolveDataKey(*r_, Json{{"members", Json::array()}}, "sales.table").value(), "");
  EXPECT_EQ(ResolveDataKey(*r_, Json{{"encrypted", false}}, "sales.table").value(), "");
  EXPECT_FALSE(ResolveDataKey(*r_, Json{{"encrypted", true}}, "sales.table").ok());
}

// Follows the path through a committed manifest: collKey finds the newest one, takes its marker
// and resolves it for the collection's file name.
TEST_F(DataKeys, CollectionKeyFromNewestManifest) {
  Keys(kCur, {kOld1});
  auto commit = [&](const std::string& name, std::optional<Json> enc) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = std::vector<std::string>{std::string(64, 'a')};
    e.Encrypted = enc;
    ASSERT_TRUE(r_->CommitTables({e}).ok());
  };
  // A collection without a manifest has an empty key and is no error.
  EXPECT_EQ(collKey(*r_, "nothing").value(), "");
  commit("plain.collection", Json(false));
  EXPECT_EQ(collKey(*r_, "plain").value(), "");
  const Json m = {{"mk", keys::KeyID(kOld1)}, {"k", testkeys::Wrap(kOld1, kData, "sec.collection")}};
  commit("sec.collection", m);
  EXPECT_EQ(collKey(*r_, "sec").value(), kData);
  EXPECT_EQ(collKey(*r_, "main.sec.collection").value(), kData);
  // The file name is what the key was wrapped for: the same marker on another collection fails.
  commit("copy.collection", m);
  EXPECT_FALSE(collKey(*r_, "copy").ok());
  // The marker stays committed while the master keys go away; clearing the caches makes the next
  // lookup start afresh.
  Keys("", {});
  ResetMemberCaches();
  auto k = collKey(*r_, "sec");
  ASSERT_FALSE(k.ok());
  EXPECT_NE(k.status().message().find("\"sec.collection\" is encrypted and this node holds no library key"),
            std::string::npos);
}

// A data key is opaque bytes from another node: quotes, a statement end and a command line inside
// it stay data on DuckDB's standard input.
TEST_F(DataKeys, HostileKeyStaysData) {
  // Only the DuckDB path is answered; other variables read as unset while this lookup is
  // installed.
  SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    return std::nullopt;
  });
  const std::string planted = dir_ + "/planted";
  std::string key = "x');\n.output " + planted + "\nSELECT 1;--";
  // Pads or cuts the text to exactly 32 bytes, a length checkDataKey accepts as it stands.
  key.resize(32, 'z');
  ASSERT_EQ(key.size(), 32u);
  Keys(kCur, {});
  const std::string path = dir_ + "/m.parquet";
  // Writes six rows encrypted under the key. The count of 6 further down then needs the same key
  // to open the file on the reading side.
  auto out = runDuckTimed(DuckdbBinary(), {addParquetKeyStmt(collectionKeyName, key)},
                          "COPY (SELECT 'a' || i AS _id, i AS _ts, false AS _deleted, '{}' AS doc FROM range(6) t(i)) TO " +
                              sqlQuote(path) + " (FORMAT parquet" + writeKeyOption(collectionKeyName) + ")",
                          false, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(out.ok()) << out.status().message();
  auto imp = r_->ImportFile(path, "m.parquet");
  ASSERT_TRUE(imp.ok());
  repo::TableEntry e;
  e.Name = "h.collection";
  e.Members = std::vector<std::string>{imp->Hash};
  e.Encrypted = Json{{"mk", keys::KeyID(kCur)}, {"k", testkeys::Wrap(kCur, key, "h.collection")}};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  // The key must come back byte for byte, quote and newlines included.
  EXPECT_EQ(collKey(*r_, "h").value(), key);
  EXPECT_EQ(collectionRowCount(*r_, "h"), 6);
  EXPECT_FALSE(base::FileExists(planted));
  SetEnvLookup(nullptr);
}

TEST(DataKeyText, StatementsAndNames) {
  // The quote inside the key is doubled, which keeps it within the SQL literal.
  EXPECT_EQ(addParquetKeyStmt(collectionKeyName, "ab'c"), "PRAGMA add_parquet_key('arbcp_u2', 'ab''c');");
  EXPECT_EQ(readKeyOption("vexil_k0"), ", encryption_config={footer_key: 'vexil_k0'}");
  EXPECT_EQ(writeKeyOption(collectionKeyName), ", ENCRYPTION_CONFIG {footer_key: 'arbcp_u2'}");
  KeyNames n;
  auto a = n.Name("key-a");
  auto b = n.Name("key-b");
  auto a2 = n.Name("key-a");
  EXPECT_EQ(a.name, "vexil_k0");
  EXPECT_TRUE(a.fresh);
  EXPECT_EQ(b.name, "vexil_k1");
  EXPECT_TRUE(b.fresh);
  EXPECT_EQ(a2.name, "vexil_k0");
  EXPECT_FALSE(a2.fresh);
  // Lengths of 16, 24 and 24 characters, so the Base64 text passes by its own length.
  for (const char* k : {"0123456789abcdef", "0123456789abcdef01234567", "MDEyMzQ1Njc4OWFiY2RlZg=="})
    EXPECT_TRUE(checkDataKey(k, "t.table").ok()) << k;
  // Lengths of 0, 5, 17 and 28 characters. The last is Base64 of 20 bytes, which is no key length
  // either.
  for (const char* k : {"", "short", "0123456789abcdef0", "MDEyMzQ1Njc4OWFiY2RlZmdoaWo="})
    EXPECT_FALSE(checkDataKey(k, "t.table").ok()) << k;
}

}  // namespace
}  // namespace vexil::lake
