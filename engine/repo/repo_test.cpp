// The library on disk: creation, opening, config.json, schema and database settings.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "repo/testutil_test.h"

namespace vexil::repo {
namespace testing {

struct WriteLockProbe {
  Repo& r;
  // A local append has just taken the lock.
  void JustAppended() { (void)r.lockWriteHigh(); }
  std::unique_lock<std::mutex> Low() { return r.lockWriteLow(); }
  std::atomic<int32_t>& Waiting() { return r.writersWaiting_; }
};

}  // namespace testing

namespace {

using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;

std::string ReadAll(const std::string& p) {
  auto r = base::ReadFile(p);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : "";
}

TEST(RepoInit, ConfigHasExactBytesAndMode) {
  TempDir d;
  auto r = Repo::Init(d.path(), "my lib", "laptop");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Config& c = (*r)->Config();
  const std::string cfgPath = d.Sub(".vexil/config.json");
  const std::string want = "{\n  \"appliedOpsVersion\": 3,\n  \"library\": \"my lib\",\n  \"nodeId\": \"" +
                           c.NodeID + "\",\n  \"nodeName\": \"laptop\",\n  \"privateKey\": \"" +
                           c.PrivateKey + "\",\n  \"publicKey\": \"" + c.PublicKey + "\"\n}";
  EXPECT_EQ(ReadAll(cfgPath), want);
  struct stat st;
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.Sub(".vexil/blobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The identity is consistent: node id = SHA-256 of the public key, which derives from the seed.
  auto seed = base::HexDecode(c.PrivateKey);
  ASSERT_TRUE(seed.ok());
  auto [pub, s] = keys::KeypairFromSeed(*seed);
  EXPECT_EQ(base::HexEncode(pub), c.PublicKey);
  EXPECT_EQ(keys::Fingerprint(pub), c.NodeID);
  EXPECT_TRUE(std::regex_match(c.NodeID, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(c.AppliedOpsVersion, 3);
  EXPECT_EQ((*r)->Root(), d.Sub(".vexil"));
}

TEST(RepoInit, RefusesExistingLibrary) {
  TempDir d;
  auto r = MustInit(d.path());
  auto again = Repo::Init(d.path(), "x", "y");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "repository already exists at " + d.Sub(".vexil"));
}

TEST(RepoOpen, FromSubdirectoryAndOutside) {
  TempDir d;
  std::string nodeId;
  {
    auto r = MustInit(d.Sub("lib"));
    nodeId = r->Config().NodeID;
    ASSERT_TRUE(r->Close().ok());
  }
  std::filesystem::create_directories(d.Sub("lib/a/b"));
  auto r = Repo::Open(d.Sub("lib/a/b/"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)->Config().NodeID, nodeId);
  EXPECT_EQ((*r)->Root(), d.Sub("lib/.vexil"));

  auto outside = Repo::Open(d.path());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.status().message(), "not inside a vexil repository");
}

// Each refusal names the file, a cut one (which fails to parse) included.
TEST(RepoOpen, BadConfigIsReported) {
  TempDir d;
  ASSERT_TRUE(base::MakeDirs(d.Sub(".vexil"), 0755).ok());
  for (const char* text : {"[1, 2]", "{\"nodeId\": 7}", "{\"nodeId\": \"ab"}) {
    ASSERT_TRUE(base::WriteFile(d.Sub(".vexil/config.json"), text).ok());
    auto r = Repo::Open(d.path());
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.status().message().rfind("config.json: ", 0), 0u) << text << ": " << r.status().message();
  }
}

// A library whose file lacks appliedOpsVersion rebuilds its catalog once; the rewrite keeps keys
// it does not know, sorts the keys and stays 0600.
TEST(RepoOpen, MissingAppliedVersionRebuildsAndKeepsUnknownKeys) {
  TempDir d;
  std::string catalog;
  {
    auto r = MustInit(d.path());
    std::string f = testing::WriteTemp(d, "a.txt", "hello");
    ASSERT_TRUE(r->AddFile(f, {"t"}, {{"k", "v"}}).ok());
    catalog = testing::DumpCatalog(*r);
    // Damage the catalog: a rebuild must restore it from the log.
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("DELETE FROM tags").ok());
  }
  const std::string cfgPath = d.Sub(".vexil/config.json");
  auto j = base::ParseJson(ReadAll(cfgPath));
  ASSERT_TRUE(j.ok());
  j->erase("appliedOpsVersion");
  (*j)["zzz"] = base::Json::parse(R"({"b": 1, "a": [true, null]})");
  (*j)["Aaa"] = "upper";
  // Written compact and unsorted: the rewrite sorts the top level only and re-indents.
  ASSERT_TRUE(base::WriteFile(cfgPath, *base::EncodeJson(*j), 0600).ok());

  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)->Config().AppliedOpsVersion, 3);
  EXPECT_EQ(testing::DumpCatalog(**r), catalog);
  const std::string text = ReadAll(cfgPath);
  auto c = (*r)->Config();
  const std::string want = "{\n  \"Aaa\": \"upper\",\n  \"appliedOpsVersion\": 3,\n  \"library\": \"lib\",\n"
                           "  \"nodeId\": \"" + c.NodeID + "\",\n  \"nodeName\": \"node\",\n"
                           "  \"privateKey\": \"" + c.PrivateKey + "\",\n  \"publicKey\": \"" +
                           c.PublicKey + "\",\n  \"zzz\": {\n    \"b\": 1,\n    \"a\": [\n      true,\n"
                           "      null\n    ]\n  }\n}";
  EXPECT_EQ(text, want);
  struct stat st;
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// config.json is replaced atomically: a new file (new inode) under the same name, 0600, and no
// temporary file left beside it.
TEST(RepoConfig, RewriteIsAtomicReplace) {
  TempDir d;
  auto r = MustInit(d.path());
  const std::string cfgPath = d.Sub(".vexil/config.json");
  struct stat before, after;
  ASSERT_EQ(::stat(cfgPath.c_str(), &before), 0);
  ASSERT_TRUE(r->SetEncryptionKey("k2", {"k1", "k0"}).ok());
  ASSERT_EQ(::stat(cfgPath.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.Sub(".vexil"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 6);  // config.json, db.sqlite (+ -wal, -shm), blobs, open.lock
  EXPECT_EQ(r->EncryptionKey(), "k2");
  EXPECT_EQ(r->EncryptionKeyHistory(), (std::vector<std::string>{"k1", "k0"}));
  ASSERT_TRUE(r->Close().ok());
  auto again = Repo::Open(d.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->EncryptionKey(), "k2");
  EXPECT_EQ((*again)->EncryptionKeyHistory(), (std::vector<std::string>{"k1", "k0"}));
}

// Values of keys this code does not know are rewritten token for token: numbers keep their text
// (a 30-digit integer, "2.50", an exponent), strings their escapes; only the layout changes.
TEST(RepoConfig, UnknownValuesKeepTheirBytes) {
  TempDir d;
  {
    auto r = MustInit(d.path());
  }
  const std::string cfgPath = d.Sub(".vexil/config.json");
  std::string text = ReadAll(cfgPath);
  ASSERT_EQ(text.back(), '}');
  text.pop_back();
  text += ",\"big\":123456789012345678901234567890, \"price\" : 2.50,\"exp\":1E+2,\"s\":\"a\\u00e9\\/b\","
          "\"n\":{\"z\":-0.0,\"a\":[1.10,{},[ ]]}}";
  ASSERT_TRUE(base::WriteFile(cfgPath, text, 0600).ok());

  const std::vector<std::string> kept = {
      "\n  \"big\": 123456789012345678901234567890,\n", "\n  \"price\": 2.50,\n", "\n  \"exp\": 1E+2,\n",
      "\n  \"s\": \"a\\u00e9\\/b\"\n",
      "\n  \"n\": {\n    \"z\": -0.0,\n    \"a\": [\n      1.10,\n      {},\n      []\n    ]\n  },\n"};
  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE((*r)->MintEncryptionKey().ok());
  const std::string after = ReadAll(cfgPath);
  for (const auto& want : kept) EXPECT_NE(after.find(want), std::string::npos) << want << "\nin\n" << after;
  EXPECT_NE(after.find("\n  \"encryptionKey\": \"" + (*r)->EncryptionKey() + "\",\n"), std::string::npos) << after;

  // Opened again and rewritten again: still the same tokens.
  ASSERT_TRUE((*r)->Close().ok());
  auto again = Repo::Open(d.path());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->SetEncryptionKey((*again)->EncryptionKey(), {"old"}).ok());
  const std::string third = ReadAll(cfgPath);
  for (const auto& want : kept) EXPECT_NE(third.find(want), std::string::npos) << want << "\nin\n" << third;
  EXPECT_NE(third.find("\n  \"encryptionKeyHistory\": [\n    \"old\"\n  ],\n"), std::string::npos) << third;
}

TEST(RepoConfig, MintEncryptionKey) {
  TempDir d;
  auto r = MustInit(d.path());
  EXPECT_EQ(r->EncryptionKey(), "");
  EXPECT_TRUE(r->EncryptionKeyHistory().empty());
  auto k = r->MintEncryptionKey();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->size(), 32u);
  auto raw = base::Base64Decode(*k);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 24u);
  EXPECT_EQ(r->EncryptionKey(), *k);

  // A key that is already there is returned without writing anything.
  struct stat before, after;
  const std::string cfgPath = d.Sub(".vexil/config.json");
  ASSERT_EQ(::stat(cfgPath.c_str(), &before), 0);
  auto k2 = r->MintEncryptionKey();
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(*k2, *k);
  ASSERT_EQ(::stat(cfgPath.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(RepoConfig, HistoryThatIsNotAllStringsIsEmpty) {
  TempDir d;
  {
    auto r = MustInit(d.path());
  }
  const std::string cfgPath = d.Sub(".vexil/config.json");
  auto j = base::ParseJson(ReadAll(cfgPath));
  ASSERT_TRUE(j.ok());
  (*j)["encryptionKey"] = 5;
  (*j)["encryptionKeyHistory"] = base::Json::parse(R"(["a", 1])");
  ASSERT_TRUE(base::WriteFile(cfgPath, base::CanonicalJson(*j), 0600).ok());
  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->EncryptionKey(), "");
  EXPECT_TRUE((*r)->EncryptionKeyHistory().empty());
}

TEST(RepoSchema, FreshDatabaseHasEveryTableAndVersion4) {
  TempDir d;
  auto r = MustInit(d.path());
  EXPECT_EQ(QueryInt(*r, "PRAGMA user_version"), 4);
  for (const char* t : {"ops", "files", "piece_layers", "meta", "tags", "relations", "known_peers",
                        "peer_blobs", "peer_addrs", "hot_docs", "hot_state", "vector_floor",
                        "blob_tier", "blob_tier_objects", "snapshot", "query_log", "store_roots",
                        "shared_stores", "partial_pieces", "fts", "fts_map"}) {
    EXPECT_EQ(QueryInt(*r, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + t + "'"), 1) << t;
  }
  for (const char* i : {"idx_files_name", "idx_rel_to", "idx_peer_blobs_hash", "query_log_started"}) {
    EXPECT_EQ(QueryInt(*r, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + i + "'"), 1) << i;
  }
  // known_peers: its first eight columns, then the seven added ones in order.
  auto lease = r->DB().Acquire();
  ASSERT_TRUE(lease.ok());
  auto st = (*lease)->Query("SELECT name FROM pragma_table_info('known_peers') ORDER BY cid");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> cols;
  while (*st->Step()) cols.push_back(st->Text(0));
  EXPECT_EQ(cols, (std::vector<std::string>{"node_id", "host", "port", "name", "last_seen", "xfer_port",
                                            "key_holder", "wire_tls", "version", "dht_port", "quic_host",
                                            "quic_port", "quic_pub", "quic_n", "res"}));
  auto mode = (*lease)->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
}

TEST(RepoSchema, Version4RunsNoSchemaStatement) {
  TempDir d;
  {
    auto r = MustInit(d.path());
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("DROP TABLE hot_state").ok());
  }
  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'hot_state'"), 0);
}

// A database at the current version that lacks the node-local files_added (made or restored
// elsewhere) gets it back at open, refilled from the log, and removals work again.
TEST(RepoSchema, MissingFilesAddedIsMadeAndRefilledAtOpen) {
  TempDir d;
  std::string kept, catalog, gone, live;
  {
    auto r = MustInit(d.path());
    auto a = r->AddFile(testing::WriteTemp(d, "a.txt", "aaa"), {}, {});
    auto b = r->AddFile(testing::WriteTemp(d, "b.txt", "bbb"), {}, {});
    ASSERT_TRUE(a.ok() && b.ok());
    gone = *a;
    live = *b;
    ASSERT_TRUE(r->TombstoneFiles({gone}).ok());
    kept = testing::DumpRows(*r, "SELECT hash, quote(ts), quote(origin) FROM files_added ORDER BY hash");
    ASSERT_NE(kept, "");
    catalog = testing::DumpCatalog(*r);
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("DROP TABLE files_added").ok());
  }
  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(testing::DumpRows(**r, "SELECT hash, quote(ts), quote(origin) FROM files_added ORDER BY hash"), kept);
  EXPECT_EQ(testing::DumpCatalog(**r), catalog);
  ASSERT_TRUE((*r)->TombstoneFiles({live}).ok());
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM files_added"), 2);
  EXPECT_TRUE((*r)->ReplayOps().ok());
}

TEST(RepoSchema, OldVersionIsUpgradedAndIndexesOldRows) {
  TempDir d;
  {
    auto r = MustInit(d.path());
    std::string f = testing::WriteTemp(d, "orders.table", "{\"members\": []}");
    ASSERT_TRUE(r->AddFile(f, {}, {}).ok());
    auto lease = r->DB().Acquire();
    // Pretend an old schema indexed the table's content and had no map rows.
    ASSERT_TRUE((*lease)->Exec("UPDATE fts SET content = 'members'").ok());
    ASSERT_TRUE((*lease)->Exec("DELETE FROM fts_map").ok());
    ASSERT_TRUE((*lease)->Exec("ALTER TABLE known_peers DROP COLUMN res").ok());
    ASSERT_TRUE((*lease)->ExecScript("PRAGMA user_version = 1").ok());
  }
  auto r = Repo::Open(d.path());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(QueryInt(**r, "PRAGMA user_version"), 4);
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM fts_map"), 1);
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM fts WHERE content = ''"), 1);
  EXPECT_EQ(QueryInt(**r, "SELECT COUNT(*) FROM pragma_table_info('known_peers') WHERE name = 'res'"), 1);
}

// Another process holding the database while this one upgrades: the upgrade waits and ends
// without error once the other has finished (set version 4).
TEST(RepoSchema, BusyUpgradeWaitsForTheOtherProcess) {
  TempDir d;
  ASSERT_TRUE(base::MakeDirs(d.Sub(".vexil/blobs"), 0755).ok());
  {
    // A library without a database yet.
    auto r = MustInit(d.Sub("src"));
    ASSERT_TRUE(base::WriteFile(d.Sub(".vexil/config.json"),
                                *base::ReadFile(d.Sub("src/.vexil/config.json")), 0600).ok());
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(d.Sub(".vexil/db.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; CREATE TABLE x (a)",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  Options o;
  o.busy_timeout_ms = 20;
  o.schema_retry = std::chrono::milliseconds(10);
  o.schema_wait = std::chrono::minutes(5);
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "PRAGMA user_version = 4; COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = Repo::Open(d.path(), o);
  finisher.join();
  sqlite3_close(other);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(QueryInt(**r, "PRAGMA user_version"), 4);
}

TEST(RepoSchema, BusyUpgradeGivesUpAfterTheWait) {
  TempDir d;
  {
    auto r = MustInit(d.Sub("src"));
  }
  ASSERT_TRUE(base::MakeDirs(d.Sub(".vexil"), 0755).ok());
  ASSERT_TRUE(base::WriteFile(d.Sub(".vexil/config.json"),
                              *base::ReadFile(d.Sub("src/.vexil/config.json")), 0600).ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(d.Sub(".vexil/db.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; BEGIN IMMEDIATE; CREATE TABLE x (a)",
                         nullptr, nullptr, nullptr), SQLITE_OK);
  Options o;
  o.busy_timeout_ms = 10;
  o.schema_retry = std::chrono::milliseconds(5);
  o.schema_wait = std::chrono::milliseconds(50);
  auto r = Repo::Open(d.path(), o);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("SQLITE_BUSY"), std::string::npos) << r.status().message();
}

TEST(RepoDatabase, SynchronousSetting) {
  struct Case {
    std::string setting;
    int64_t want;  // PRAGMA synchronous: 0 off, 1 normal, 2 full
  };
  TempDir d;
  { auto r = MustInit(d.path()); }
  for (const Case& c : std::vector<Case>{{" normal ", 1}, {"OFF", 0}, {"Full", 2}, {"2", 2}, {"", 2}}) {
    Options o;
    o.commit_sync = c.setting;
    auto r = Repo::Open(d.path(), o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(QueryInt(**r, "PRAGMA synchronous"), c.want) << "setting " << c.setting;
  }
}

TEST(RepoDatabase, AtMostFourConnections) {
  TempDir d;
  auto r = MustInit(d.path());
  std::vector<sql::Db::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = r->DB().Acquire();
    ASSERT_TRUE(l.ok());
    held.push_back(std::move(*l));
  }
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto l = r->DB().Acquire();
    got = l.ok();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());  // the fifth waits for a connection to come back
  held.pop_back();
  t.join();
  EXPECT_TRUE(got.load());
}

// After a local append, low-priority writers take 20 ms slots; a waiting high-priority writer gets
// up to 25 ms of precedence, no more.
TEST(RepoWriteLock, PriorityWindows) {
  using Clock = std::chrono::steady_clock;
  TempDir d;
  auto r = MustInit(d.path());
  testing::WriteLockProbe probe{*r};

  const auto start = Clock::now();
  std::vector<Clock::duration> took;
  for (int i = 0; i < 3; ++i) {
    probe.JustAppended();  // each within the 100 ms window of an append
    (void)probe.Low();
    took.push_back(Clock::now() - start);
  }
  EXPECT_GE(took[1], std::chrono::milliseconds(19));
  EXPECT_GE(took[2], std::chrono::milliseconds(39));

  // Long after any append: no slot to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    const auto t = Clock::now();
    (void)probe.Low();
    (void)probe.Low();
    EXPECT_LT(Clock::now() - t, std::chrono::seconds(60));  // a hang guard
  }

  // A high-priority writer that keeps waiting holds a low one back for 25 ms, then no longer.
  probe.Waiting() += 1;
  const auto t = Clock::now();
  (void)probe.Low();
  const auto held = Clock::now() - t;
  probe.Waiting() -= 1;
  EXPECT_GE(held, std::chrono::milliseconds(24));
  // The high writer keeps waiting throughout: held on for it, the low one would never go.
  EXPECT_LT(held, std::chrono::seconds(60));
}

TEST(RepoClose, HooksRunInOrder) {
  TempDir d;
  auto r = MustInit(d.path());
  std::vector<int> order;
  r->OnClose([&] { order.push_back(1); });
  r->OnClose([&] { order.push_back(2); });
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace vexil::repo
