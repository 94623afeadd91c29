// The libraries family: the library a request names, catalog summaries, the remembered libraries
// over a real library, the directory routes against a stand-in service, and the join's checks and
// job around a stand-in join program.
#include "ui/libraries.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "directory/stubdir_test.h"
#include "hostres/nodestate.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "repo/repo.h"
#include "repo/snapshot.h"
#include "repo/testutil_test.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Sixty-four characters is also the length the catalog test expects of a hash. The value only has
// to survive the trip through a link or a body unchanged, so its content is arbitrary.
const std::string kNode = std::string(64, 'b');

// ---- Pieces -----------------------------------------------------------------------------------------

TEST(LibraryPieces, Target) {
  const std::string link = invite::Format("nas.example", 27930, "photos", kNode);
  // The IPv6 host goes in bare and must come back bare. Its own colons make it the case where a
  // naive split of host and port would go wrong.
  const std::string link6 = invite::Format("fd00::7", 47910, "photos", kNode);
  struct Case {
    Json body;
    std::string library, host;
    int port;
    std::string nodeID, err;
  };
  // The first row carries a link padded with spaces and a newline next to a conflicting library
  // and address: the link is trimmed and wins. A link of the wrong type, such as 7, does not raise
  // the invite error but falls back to library and address, which then lack a name.
  const std::vector<Case> cases = {
      {{{"link", "  " + link + "\n"}, {"library", "other"}, {"address", "x:1"}}, "photos", "nas.example", 27930, kNode, ""},
      {{{"link", link6}}, "photos", "fd00::7", 47910, kNode, ""},
      {{{"library", " lib "}, {"address", "nas:27930"}, {"node_id", "n1"}}, "lib", "nas", 27930, "n1", ""},
      {{{"library", "lib"}, {"address", "[fd00::1]:80"}}, "lib", "fd00::1", 80, "", ""},
      // The address splits at its last colon; a port that is not a number reads as 0.
      {{{"library", "lib"}, {"address", "a:b:9"}}, "lib", "a:b", 9, "", ""},
      {{{"library", "lib"}, {"address", "host:http"}}, "lib", "host", 0, "", ""},
      {{{"library", "lib"}, {"address", "nocolon"}}, "", "", 0, "", "a library name and an address (host:port) are needed"},
      {{{"library", 5}, {"address", "h:1"}}, "", "", 0, "", "a library name and an address (host:port) are needed"},
      {{{"address", "h:1"}, {"link", 7}}, "", "", 0, "", "a library name and an address (host:port) are needed"},
      {Json::object(), "", "", 0, "", "a library name and an address (host:port) are needed"},
  };
  for (const auto& c : cases) {
    auto t = libraryTarget(c.body);
    // A row with an error text compares that text whole and skips the field checks, because a
    // failed result has no value to read.
    if (!c.err.empty()) {
      EXPECT_EQ(t.status().message(), c.err) << c.body.dump();
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.body.dump() << ": " << t.status().message();
    EXPECT_EQ(t->library, c.library) << c.body.dump();
    EXPECT_EQ(t->host, c.host) << c.body.dump();
    EXPECT_EQ(t->port, c.port) << c.body.dump();
    EXPECT_EQ(t->nodeID, c.nodeID) << c.body.dump();
  }
  auto bad = libraryTarget(Json{{"link", "vexil://nowhere"}});
  ASSERT_FALSE(bad.ok());
  // Just the prefix is fixed here; what follows it is the reason the link could not be read.
  EXPECT_EQ(bad.status().message().rfind("that is not an invite link: ", 0), 0u) << bad.status().message();
}

// The hash is one letter from a to f repeated 64 times, picked by length % 6: 700 gives 4, so 'e'.
// Lengths that agree modulo 6 share a hash, so doc3.txt (30) and doc6.txt (60) both get 'a', and
// the summary must still count them as two files. The length must not be negative, or the letter
// falls outside that range.
repo::snapFile file(const std::string& name, int64_t length, int64_t deleted = 0) {
  repo::snapFile f;
  f.Hash = std::string(64, 'a' + static_cast<char>(length % 6));
  f.Name = name;
  f.Mime = "application/octet-stream";
  f.Length = length;
  f.Deleted = deleted;
  return f;
}

TEST(LibraryPieces, CatalogSummary) {
  repo::Snapshot s;
  s.vector = {{"n1", 4}, {"n2", 9}, {"n3", 1}};
  // 60 plain files of distinct lengths: the 50 largest are listed, largest first.
  for (int i = 1; i <= 60; ++i) s.files.push_back(file(fmt::format("doc{}.txt", i), i * 10));
  // These 5 bytes count towards the catalog's total but not towards the collection's own row,
  // whose 1000 bytes are its members' 700 + 300.
  s.files.push_back(file("orders.collection", 5));
  s.files.push_back(file("orders.collection.delta.parquet", 700));
  // The same name appears twice on purpose: both entries count, which gives orders.collection two
  // members.
  s.files.push_back(file("orders.collection.delta.parquet", 300));
  s.files.push_back(file("late.collection.delta.parquet", 11));  // its collection file is not listed
  // A table without members still gets a row, with 0 members and 0 bytes; its own 3 bytes show up
  // in the total alone.
  s.files.push_back(file("sales.table", 3));
  // The name ties this file to no collection, yet it counts as a member: it is the fourth one and
  // adds 40 to the member bytes, while no collection row includes it.
  s.files.push_back(file("part-0001.parquet", 40));
  s.files.push_back(file("vexil-release-v1.2.3.json", 2));
  s.files.push_back(file("brelmont-v1.2.3-linux-amd64", 1000));
  // Despite its suffix this file gets no row under collections, and kinds counts one collection
  // although two live files end in .collection.
  s.files.push_back(file("_vexil_notebooks.collection", 6));
  // The last argument marks the file as deleted. At 99999 bytes it would head top_files and swell
  // the total if deleted entries were not left out.
  s.files.push_back(file("gone.txt", 99999, 1));
  // Three rows must count as 2, so holders reports distinct values and not the number of rows.
  s.holders = {{"h1", "x", 1}, {"h2", "x", 1}, {"h1", "y", 2}};
  auto sum = summarizeCatalog(repo::testing::GzipText(repo::EncodeSnapshot(s)));
  ASSERT_TRUE(sum.ok()) << sum.status().message();
  const Json& c = *sum;
  // The 60 documents and the nine other live files make 69.
  EXPECT_EQ(c["files"], 69);
  // The documents add up to 10 * (1 + ... + 60) = 18300, and the other nine files add 2067.
  EXPECT_EQ(c["bytes"], 18300 + 5 + 700 + 300 + 11 + 3 + 40 + 2 + 1000 + 6);
  EXPECT_EQ(c["kinds"], Json::parse(R"({"collection":1,"engine":1,"file":60,"member":4,"release":2,"table":1})"));
  EXPECT_EQ(c["bytes_by_kind"]["member"], 700 + 300 + 11 + 40);
  EXPECT_EQ(c["bytes_by_kind"]["file"], 18300);
  // Rows come in name order, not by size: late, with 11 bytes, stands before orders with 1000. A
  // member is enough to create a row, even when its collection file is absent from the catalog.
  EXPECT_EQ(c["collections"], Json::parse(R"([{"name":"late.collection","members":1,"bytes":11},
                                              {"name":"orders.collection","members":2,"bytes":1000}])"));
  EXPECT_EQ(c["tables"], Json::parse(R"([{"name":"sales.table","members":0,"bytes":0}])"));
  // Entries of kind "file" alone compete for this list. The 1000-byte release binary and the
  // 700-byte member are both larger than doc60.txt at 600, and neither appears.
  ASSERT_EQ(c["top_files"].size(), 50u);
  EXPECT_EQ(c["top_files"][0]["name"], "doc60.txt");
  EXPECT_EQ(c["top_files"][0]["length"], 600);
  // With 60 documents in falling order, index 49 is document 60 - 49 = 11, so doc1 to doc10 are
  // the ones cut.
  EXPECT_EQ(c["top_files"][49]["name"], "doc11.txt");
  EXPECT_EQ(c["top_files"][0]["mime"], "application/octet-stream");
  EXPECT_EQ(c["top_files"][0]["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(c["holders"], 2);
  EXPECT_EQ(c["nodes_in_vector"], 3);

  // An empty catalog, and documents the summary refuses.
  auto empty = summarizeCatalog(repo::testing::GzipText("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["files"], 0);
  // A document without a files key still yields an empty list and not null, so a reader can loop
  // over it without a check.
  EXPECT_EQ((*empty)["top_files"], Json::array());
  struct Bad {
    std::string gz, want;
  };
  // Each row breaks a different stage: the gzip stream, the JSON text, or the type of one field.
  // The last row cuts a valid stream after 20 bytes and must be reported as a gzip error, not as
  // broken JSON. Rows that want just "snapshot: " leave the parser's wording open.
  const std::vector<Bad> bad = {
      {"not gzip at all", "snapshot: gzip: "},
      {repo::testing::GzipText("[1]"), "snapshot: the document is not an object"},
      {repo::testing::GzipText(R"({"files": {"Name": "x"}})"), "snapshot: files is not a list"},
      {repo::testing::GzipText(R"({"files": [{"Length": "big"}]})"), "snapshot: files: Length is not an integer"},
      {repo::testing::GzipText(R"({"vector": []})"), "snapshot: vector is not an object"},
      {repo::testing::GzipText(R"({"files": [)"), "snapshot: "},
      {repo::testing::GzipText(R"({"files": []} trailing)"), "snapshot: "},
      {repo::testing::GzipText(R"({"files": []})").substr(0, 20), "snapshot: gzip: "},
  };
  for (const auto& b : bad) {
    auto r = summarizeCatalog(b.gz);
    ASSERT_FALSE(r.ok()) << b.want;
    EXPECT_EQ(r.status().message().rfind(b.want, 0), 0u) << r.status().message();
  }
  // Inflation stops at the limit, however well the rest would compress.
  const std::string padded = "{" + std::string(5000, ' ') + "}";
  // The text is 5002 bytes once inflated, so it passes a limit of 6000 and fails one of 4000. The
  // limit is measured on inflated bytes, not on the compressed input.
  EXPECT_TRUE(summarizeCatalog(repo::testing::GzipText(padded), 6000).ok());
  EXPECT_EQ(summarizeCatalog(repo::testing::GzipText(padded), 4000).status().message(),
            "snapshot: larger than 4000 bytes");
}

// ---- Routes over a library --------------------------------------------------------------------------

class LibraryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is the parent of the library, not the library itself. Joined
    // libraries are created beside the node's own directory, so they land in dir_ too and go away
    // with it.
    dir_ = *base::MakeTempDir("ui-libraries");
    repo::Options o;
    o.commit_sync = "off";
    // Both names come back in later checks: home-lib is the library that a publish announces and a
    // join refuses, and "here" is the node name seen in added_by and in here-photos.
    auto r = repo::Repo::Init(dir_ + "/lib", "home-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // These resets take no repo, so the state they clear is shared across the process. Without
    // them, one test could see what an earlier one left behind.
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    const std::string tmp = dir_;
    // The lookup stays installed until TearDown, so it captures its own copy of the path. Names
    // other than these three read as unset, which keeps the machine's real environment out of the
    // tests.
    lake::SetEnvLookup([tmp](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
      if (n == "TMPDIR") return tmp;
      return std::nullopt;
    });
    s_ = std::make_unique<Server>();
    // The server gets a raw pointer and r_ keeps ownership, so the repo has to outlive the server.
    s_->Repo = r_.get();
  }
  // The order matters: the server goes first because it points at the repo and may still have a
  // join running, then the repo is closed, and the directory is removed last. Resetting s_ again
  // is harmless when a test has already dropped it, and r_ is null if SetUp failed before the
  // assignment.
  void TearDown() override {
    s_.reset();
    lake::SetEnvLookup(nullptr);
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    (void)base::RemoveAll(dir_);
  }
  // Dereferences s_, so it must not be called once a test has reset the server.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(s_->Handler(), method, target, body);
  }
  Json Body(const Recorder& w) {
    return BodyJson(w);
  }
  // A stand-in join program (a script) that records its arguments, directory and process id in
  // the directory it runs in, then runs the given shell lines.
  std::string JoinProgram(const std::string& lines) {
    // The counter gives each script its own path, so a test can build a second program without
    // overwriting the first.
    const std::string path = dir_ + "/join-" + std::to_string(n_++) + ".sh";
    // Quoting "$@" prints one argument per line even when an argument holds spaces, which lets a
    // test compare argv.txt as a whole. The file names are relative, so where they turn up shows
    // which directory the program was started in.
    const std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > argv.txt\npwd > cwd.txt\necho $$ > pid.txt\n" + lines + "\n";
    // The mode must include the execute bit, as the script is started as a program. An ASSERT
    // cannot be used here because the function returns a value.
    EXPECT_TRUE(base::WriteFile(path, text, 0755).ok());
    return path;
  }
  // Polls the job list every 50 ms until the job leaves "running". A key with no record yet is not
  // an object and keeps the loop going. After 120 seconds the last record seen is returned as it
  // is, so callers must check the status themselves.
  Json WaitJob(const std::string& key) {
    Json j;
    for (const auto guard = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < guard;) {
      j = Body(Do("GET", "/api/jobs"))[key];
      if (j.is_object() && j["status"] != "running") break;
      std::this_thread::sleep_for(50ms);
    }
    return j;
  }

  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
  // Declared after r_, so it is also destroyed before it, in line with the raw pointer it holds.
  std::unique_ptr<Server> s_;
  int n_ = 0;
};

TEST_F(LibraryRoutes, RememberListAndRemove) {
  // Nothing stored yet: an empty list.
  Recorder empty = Do("GET", "/api/libraries");
  EXPECT_EQ(empty.Code(), 200);
  EXPECT_EQ(Body(empty), Json::array());

  const std::string link6 = invite::Format("fd00::7", 47910, "photos", kNode);
  struct Add {
    Json body;
    int code;
    std::string want;  // the id, or the error
  };
  // An accepted entry's id is library@address, with brackets put back around an IPv6 host:
  // photos@[fd00::7]:47910. The refusals differ: a missing or mistyped field gets one message, and
  // an address without a port gets another.
  const std::vector<Add> adds = {
      {{{"library", "lib"}, {"address", "nas:27930"}, {"note", " the nas "}}, 200, "lib@nas:27930"},
      // The link wins over a library and address given beside it.
      {{{"link", link6}, {"library", "x"}, {"address", "y:1"}}, 200, "photos@[fd00::7]:47910"},
      {{{"library", "aaa"}, {"address", "h:1"}}, 200, "aaa@h:1"},
      {{{"link", "https://example.com/"}}, 400, "that is not an invite link: "},
      {{{"library", "lib"}}, 400, "a library name and an address (host:port), or an invite link"},
      {{{"library", 3}, {"address", "h:1"}}, 400, "a library name and an address (host:port), or an invite link"},
      {{{"library", "lib"}, {"address", "nocolon"}}, 400, "address must be host:port"},
  };
  for (const auto& a : adds) {
    Recorder w = Do("POST", "/api/libraries", a.body.dump());
    EXPECT_EQ(w.Code(), a.code) << a.body.dump() << " " << w.Body;
    Json j = Body(w);
    if (a.code == 200) {
      EXPECT_EQ(j["ok"], true);
      EXPECT_EQ(j["id"], a.want);
    } else {
      EXPECT_EQ(j["error"].get<std::string>().rfind(a.want, 0), 0u) << j.dump();
    }
  }
  Json list = Body(Do("GET", "/api/libraries"));
  // Seven requests leave three entries, so the four refused ones stored nothing.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // Sorted by id in byte order.
  EXPECT_EQ(list[0]["_id"], "aaa@h:1");
  EXPECT_EQ(list[1]["_id"], "lib@nas:27930");
  EXPECT_EQ(list[2]["_id"], "photos@[fd00::7]:47910");
  EXPECT_EQ(list[1]["note"], "the nas");
  // Fields that the request did not give are stored as empty strings and are not left out.
  EXPECT_EQ(list[1]["link"], "");
  EXPECT_EQ(list[1]["node_id"], "");
  EXPECT_EQ(list[1]["added_by"], "here");
  EXPECT_GT(list[1]["added_at"].get<int64_t>(), 1700000000000);
  EXPECT_EQ(list[2]["link"], link6);
  // The request held no node_id; this one was taken out of the link.
  EXPECT_EQ(list[2]["node_id"], kNode);
  EXPECT_EQ(list[2]["library"], "photos");

  Recorder rm = Do("POST", "/api/libraries/remove", R"({"id":" lib@nas:27930 "})");
  EXPECT_EQ(rm.Code(), 200) << rm.Body;
  EXPECT_EQ(Body(rm)["removed"], 1);
  // Removing an id that is already gone is not an error but reports 0. The request before it also
  // shows that spaces around the id are trimmed.
  EXPECT_EQ(Body(Do("POST", "/api/libraries/remove", R"({"id":"lib@nas:27930"})"))["removed"], 0);
  EXPECT_EQ(Body(Do("GET", "/api/libraries")).size(), 2u);
  // Other methods and paths of the family are not served.
  EXPECT_EQ(Do("DELETE", "/api/libraries").Code(), 404);
  // A wrong method on a known path answers 404, like an unknown path; the same path is served for
  // POST.
  EXPECT_EQ(Do("GET", "/api/library/peek").Code(), 404);
  EXPECT_EQ(Body(Do("GET", "/api/libraryx"))["error"], "no such endpoint");
}

TEST_F(LibraryRoutes, DirectoryPublishListAndWithdraw) {
  // Without a rendezvous service there is no directory.
  Recorder none = Do("GET", "/api/libraries/public");
  EXPECT_EQ(none.Code(), 200);
  EXPECT_EQ(Body(none), Json::parse(R"({"entries":[],"note":"this node runs with no rendezvous service, so there is no public directory to read"})"));
  Recorder nowhere = Do("POST", "/api/library/publish", R"({"address":"h:1"})");
  EXPECT_EQ(nowhere.Code(), 400);
  EXPECT_EQ(Body(nowhere)["error"], "this node runs with no rendezvous service, so there is nowhere to publish");

  directory::testing::StubDirectory stub;
  s_->Rendezvous = stub.URL();
  const repo::Config& cfg = r_->Config();
  // No address given and none in the node-state file (absent, then without a public address).
  const std::string noAddress =
      "no address to publish: give host:port a guest can reach, or run the node with --nat so it has one";
  EXPECT_EQ(Body(Do("POST", "/api/library/publish", R"({"description":"d"})"))["error"], noAddress);
  hostres::NodeState st;
  st.Port = 4000;
  ASSERT_TRUE(hostres::WriteNodeStateFull(s_->libraryDir(), st).ok());
  EXPECT_EQ(Do("POST", "/api/library/publish", R"({"description":"d"})").Code(), 400);
  // The refusals above came before the service was contacted, although its address was already
  // set.
  EXPECT_TRUE(stub.Requests().empty());
  // The public address of the node-state file of the library directory is used.
  st.Public = "203.0.113.9:47910";
  ASSERT_TRUE(hostres::WriteNodeStateFull(s_->libraryDir(), st).ok());
  // The string "yes" is not the boolean true, so this request publishes instead of withdrawing.
  Recorder pub = Do("POST", "/api/library/publish", R"({"description":" family <photos> ","unpublish":"yes"})");
  ASSERT_EQ(pub.Code(), 200) << pub.Body;
  Json entry = Body(pub)["entry"];
  EXPECT_EQ(Body(pub)["published"], true);
  EXPECT_EQ(entry["address"], "203.0.113.9:47910");
  EXPECT_EQ(entry["description"], "family <photos>");
  EXPECT_EQ(entry["library"], "home-lib");
  EXPECT_EQ(entry["node_id"], cfg.NodeID);
  EXPECT_EQ(entry["nodes"], 1);
  ASSERT_EQ(stub.Accepted().size(), 1u);

  // A record the service holds that no key vouches for lists as unverified.
  directory::Entry forged{std::string(64, 'f'), "forged", "", "h:1", 1, 1};
  // The record pairs a made-up node id with this node's real public key. The signature is made up
  // as well, but the mismatch between id and key is the problem that gets reported.
  stub.Plant(Json{{"entry", directory::EntryJson(forged)}, {"pubkey", cfg.PublicKey}, {"sig", std::string(128, '0')}});
  Recorder listed = Do("GET", "/api/libraries/public");
  ASSERT_EQ(listed.Code(), 200) << listed.Body;
  Json l = Body(listed);
  EXPECT_EQ(l["directory"], stub.URL());
  EXPECT_EQ(l["self"], cfg.NodeID);
  // The unverified record is listed with its problem and not dropped, so a reader has to look at
  // "verified".
  ASSERT_EQ(l["entries"].size(), 2u);
  EXPECT_EQ(l["entries"][0]["verified"], true);
  EXPECT_FALSE(l["entries"][0].contains("problem"));
  EXPECT_EQ(l["entries"][0]["entry"]["description"], "family <photos>");
  EXPECT_EQ(l["entries"][1]["verified"], false);
  EXPECT_EQ(l["entries"][1]["problem"], "node id is not the hash of the key");
  // The answer escapes markup from the directory like every console answer.
  EXPECT_NE(listed.Body.find("family \\u003cphotos\\u003e"), std::string::npos);

  // A given address wins; the withdrawal takes the entry away.
  Recorder again = Do("POST", "/api/library/publish", R"({"address":"nas:1","description":"x"})");
  EXPECT_EQ(Body(again)["entry"]["address"], "nas:1");
  Recorder un = Do("POST", "/api/library/publish", R"({"unpublish":true})");
  ASSERT_EQ(un.Code(), 200) << un.Body;
  EXPECT_EQ(Body(un), Json::parse(R"({"ok":true,"published":false})"));
  EXPECT_TRUE(stub.Accepted().empty());

  // The service failing: 502 with the client's text.
  stub.Fail(500, "disk full");
  Recorder down = Do("GET", "/api/libraries/public");
  EXPECT_EQ(down.Code(), 502);
  EXPECT_EQ(Body(down)["error"], "the directory could not be read: the directory answered 500 Internal Server Error");
  Recorder refused = Do("POST", "/api/library/publish", R"({"address":"nas:1"})");
  EXPECT_EQ(refused.Code(), 502);
  // A failed publish passes on the service's own text, "disk full", while the failed read above
  // stops at the status line.
  EXPECT_EQ(Body(refused)["error"], "the directory answered 500 Internal Server Error: disk full");
  EXPECT_EQ(Do("POST", "/api/library/publish", R"({"unpublish":true})").Code(), 502);
}

TEST_F(LibraryRoutes, JoinRefusesBeforeDialling) {
  // A listener that counts who dials it: no refused join may reach it.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Atomic because the acceptor thread increments it while the test thread reads it.
  std::atomic<int> dialled{0};
  std::thread acceptor([&] {
    for (;;) {
      auto c = (*l)->Accept();
      // Closing the listener makes Accept fail, and that is how the thread ends. Joining it before
      // the Close would block for good.
      if (!c.ok()) return;
      ++dialled;
    }
  });
  const std::string addr = (*l)->Addr();
  ASSERT_TRUE(base::MakeDirs(dir_ + "/taken", 0755).ok());
  // The link's target does not exist, so a check that follows links would find the name free. It
  // must count as taken all the same.
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  struct Case {
    Json body;
    int code;
    std::string err;
  };
  // The first two rows differ in node_id alone. Without one the library would have to be asked who
  // it is, so the second row shows that the name is checked before that call.
  const std::vector<Case> cases = {
      {{{"library", "../x"}, {"address", addr}, {"node_id", kNode}}, 400, "the library name is not usable as a directory name"},
      {{{"library", "../x"}, {"address", addr}}, 400, "the library name is not usable as a directory name"},
      {{{"library", ".hidden"}, {"address", addr}}, 400, "the library name is not usable as a directory name"},
      {{{"library", std::string(65, 'a')}, {"address", addr}}, 400, "the library name is not usable as a directory name"},
      {{{"library", "a b"}, {"address", addr}}, 400, "the library name is not usable as a directory name"},
      {{{"link", invite::Format("127.0.0.1", 1, "home-lib", kNode)}}, 400, "this node is already in home-lib"},
      {{{"library", "taken"}, {"address", addr}}, 400,
       "a directory named taken already exists beside this node's; join it from there, or remove it"},
      {{{"library", "dangling"}, {"address", addr}}, 400,
       "a directory named dangling already exists beside this node's; join it from there, or remove it"},
      {{{"library", "x"}}, 400, "a library name and an address (host:port) are needed"},
      {{{"link", "nope"}}, 400, "that is not an invite link: "},
  };
  for (const auto& c : cases) {
    Recorder w = Do("POST", "/api/library/join", c.body.dump());
    EXPECT_EQ(w.Code(), c.code) << c.body.dump() << " " << w.Body;
    EXPECT_EQ(Body(w)["error"].get<std::string>().rfind(c.err, 0), 0u) << w.Body;
  }
  // The request for "x" was refused for its missing address and must not leave a directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
  EXPECT_EQ(dialled.load(), 0);
  // Without a link or node id the library is asked who it is; a silent one fails the join.
  (void)(*l)->Close();
  acceptor.join();
  Recorder unreachable = Do("POST", "/api/library/join", Json{{"library", "elsewhere"}, {"address", addr}}.dump());
  // A library that cannot be reached gives 502, unlike the 400 for requests that are wrong in
  // themselves.
  EXPECT_EQ(unreachable.Code(), 502);
  EXPECT_EQ(Body(unreachable)["error"].get<std::string>().rfind("cannot reach the library to join it: ", 0), 0u)
      << unreachable.Body;
  // A peek that reaches nobody is a 502 too.
  Recorder peek = Do("POST", "/api/library/peek", Json{{"library", "elsewhere"}, {"address", addr}}.dump());
  EXPECT_EQ(peek.Code(), 502) << peek.Body;
  EXPECT_EQ(Do("POST", "/api/library/peek", "{}").Code(), 400);
}

TEST_F(LibraryRoutes, JoinRunsTheProgramAsAJob) {
  // A join that succeeds: its arguments, directory, output tail and console address.
  s_->JoinBin = JoinProgram("i=0; while [ $i -lt 100 ]; do echo \"line $i of the join's output padding\"; i=$((i+1)); done\n"
                            "echo 'node running  ' >&2; exit 0");
  s_->UIBind = "127.0.0.1";
  s_->Rendezvous = "http://dir.example/";
  const std::string link = invite::Format("127.0.0.1", 5555, "photos", kNode);
  Recorder w = Do("POST", "/api/library/join", Json{{"link", link}}.dump());
  ASSERT_EQ(w.Code(), 200) << w.Body;
  Json a = Body(w);
  EXPECT_EQ(a["job"], "join:photos");
  EXPECT_EQ(a["dir"], dir_ + "/photos");
  const int wire = a["port"], ui = a["ui"].get<std::string>().empty() ? 0 : std::stoi(a["ui"].get<std::string>().substr(17));
  EXPECT_EQ((wire - 47910) % 10, 0) << wire;
  EXPECT_TRUE(wire >= 47910 && wire <= 47980) << wire;
  EXPECT_TRUE(ui >= 7500 && ui <= 7599) << a.dump();
  EXPECT_EQ(a["ui"], fmt::format("http://127.0.0.1:{}/", ui));
  Json done = WaitJob("join:photos");
  ASSERT_EQ(done["status"], "done") << done.dump();
  // A finished job carries the new node's console address in "code", the same one the first answer
  // gave.
  EXPECT_EQ(done["code"], a["ui"]);
  EXPECT_EQ(done["done"], 0);
  const std::string note = done["note"];
  // The script prints about 3700 bytes, so the note has to be cut to 1500. The lower bound catches
  // a tail that drops far more than it needs to.
  EXPECT_LE(note.size(), 1500u);
  EXPECT_GT(note.size(), 1400u);
  // Standard output and standard error end up in one note in the order written, with the trailing
  // spaces and newline trimmed.
  EXPECT_TRUE(note.ends_with("line 99 of the join's output padding\nnode running")) << note;
  auto argv = base::ReadFile(dir_ + "/photos/argv.txt");
  ASSERT_TRUE(argv.ok());
  // Comparing the whole text fixes the order of the arguments and rules out extra ones. The node
  // name joins this node's name and the library: here-photos.
  EXPECT_EQ(*argv, fmt::format("join\n{}\n--port\n{}\n--ui-port\n{}\n--bind\n127.0.0.1\n--node-name\nhere-photos\n"
                               "--detach\n--rendezvous\nhttp://dir.example/\n",
                               link, wire, ui));
  EXPECT_EQ(base::ReadFile(dir_ + "/photos/cwd.txt").value_or(""), dir_ + "/photos\n");

  // Without a link one is made from the node id; a failing program ends the job in error.
  s_->Rendezvous.clear();
  s_->JoinBin = JoinProgram("echo 'cannot reach 127.0.0.1:5555'; exit 3");
  Recorder f = Do("POST", "/api/library/join", Json{{"library", "music"}, {"address", "127.0.0.1:5555"}, {"node_id", kNode}}.dump());
  ASSERT_EQ(f.Code(), 200) << f.Body;
  Json failed = WaitJob("join:music");
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "join failed: exit status 3");
  EXPECT_EQ(failed["note"], "cannot reach 127.0.0.1:5555");
  argv = base::ReadFile(dir_ + "/music/argv.txt");
  ASSERT_TRUE(argv.ok());
  // The ports depend on what is free on the machine, so the comparison stops just before --port.
  EXPECT_EQ(argv->substr(0, argv->find("--port")), "join\n" + invite::Format("127.0.0.1", 5555, "music", kNode) + "\n");
  EXPECT_EQ(argv->find("--rendezvous"), std::string::npos);

  // A program that cannot start.
  s_->JoinBin = dir_ + "/no-such-program";
  // The request still answers 200, because the start happens inside the job; the failure shows up
  // in the job's record.
  ASSERT_EQ(Do("POST", "/api/library/join", Json{{"library", "books"}, {"address", "h:1"}, {"node_id", kNode}}.dump()).Code(), 200);
  Json nostart = WaitJob("join:books");
  EXPECT_EQ(nostart["status"], "error");
  EXPECT_EQ(nostart["error"], "join failed: No such file or directory");
}

TEST_F(LibraryRoutes, OneJoinPerLibraryEndsWithTheServer) {
  // With exec, sleep replaces the shell and keeps its process id, so pid.txt names the process
  // that really runs.
  s_->JoinBin = JoinProgram("exec sleep 1000");
  const Json body{{"library", "slow"}, {"address", "127.0.0.1:5555"}, {"node_id", kNode}};
  Recorder first = Do("POST", "/api/library/join", body.dump());
  ASSERT_EQ(first.Code(), 200) << first.Body;
  // The second request answers the running job's own record and starts nothing.
  Recorder second = Do("POST", "/api/library/join", body.dump());
  ASSERT_EQ(second.Code(), 200) << second.Body;
  Json rec = Body(second);
  EXPECT_EQ(rec["status"], "running");
  EXPECT_EQ(rec["note"], "starting a node for slow in " + dir_ + "/slow");
  // The first answer names its job under "job"; the record of a running job has no such key, which
  // tells the two apart.
  EXPECT_FALSE(rec.contains("job"));
  int pid = 0;
  for (const auto guard = std::chrono::steady_clock::now() + 60s; pid == 0 && std::chrono::steady_clock::now() < guard;) {
    // A missing file reads as "0", and a file that the shell has created but not yet filled also
    // converts to 0, so both cases go round again.
    pid = std::atoi(base::ReadFile(dir_ + "/slow/pid.txt").value_or("0").c_str());
    if (pid == 0) std::this_thread::sleep_for(20ms);
  }
  // A pid of 0 would make the kill below address the test's own process group and succeed, so it
  // has to be ruled out first.
  ASSERT_GT(pid, 0);
  // The console going away ends the wait and the join process, promptly (the process would run
  // for a thousand seconds).
  const auto t0 = std::chrono::steady_clock::now();
  s_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "the console waited for the join";
  // Signal 0 delivers nothing and just asks whether the process exists. A child that has exited
  // but was not waited for still exists, so this also requires the server to have reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vexil::ui
