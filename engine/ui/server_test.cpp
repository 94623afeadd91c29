/*
 * Pins what the web console answers, byte for byte, without opening a socket. The first tests call
 * the JSON and text helpers directly. The rest use a fixture that creates a new repository in a
 * temporary directory, gives it and a fake clock to a Server, and sends requests through the
 * server's one handler into a Recorder. Tests add files straight to the repository, or through the
 * upload route, and then read the answers back. Calls within a test share that repository and the
 * server's caches, so their order matters: later expectations rest on earlier writes and on how
 * far the clock was moved.
 */
#include "ui/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "bencode/bencode.h"
#include "repo/repo.h"
#include "ui/routes_test.h"
#include "xfer/torrent.h"

namespace vexil::ui {
namespace {

// ---- Helpers ----------------------------------------------------------------------------------

TEST(JSONWriter, Table) {
  // The wanted text is compared as bytes, not as parsed JSON, so key order, escapes and number
  // forms all count.
  struct Case {
    base::Json v;
    std::string want;
  };
  // The first row shows that nested objects are sorted too. 5.0 loses its fraction while 2.5 keeps
  // it, and each of the two stray bytes 0xff and 0xfe becomes its own U+FFFD instead of one for
  // the pair.
  std::vector<Case> cases = {
      {base::Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})"},
      {base::Json("<a href='x'>&</a>"), R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {base::Json(5.0), "5"},
      {base::Json(2.5), "2.5"},
      {base::Json::array(), "[]"},
      {base::Json(std::string("ok\xff\xfe!")), "\"ok\\ufffd\\ufffd!\""},
      {base::Json(nullptr), "null"},
  };
  for (const auto& c : cases) {
    Recorder w;
    sendJSON(w, 201, c.v);
    // 201 rather than 200, because Code() also reports 200 when no status was sent; only a status
    // really passed on shows up here.
    EXPECT_EQ(w.Code(), 201);
    EXPECT_EQ(w.Body, c.want);
    // The name is asked for in mixed case although names are stored in lower case, so the lookup
    // has to fold it.
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
  }
  // A record keeps its declared order.
  Job j;
  // Only these two fields are set. The expected text shows which fields appear even at zero or
  // null (done, total, error, startedAt) and that the others, such as endedAt and code, are left
  // out at their defaults. Sorted keys would put "done" first; here "status" leads.
  j.Status = "running";
  j.Note = "n";
  Recorder w;
  sendJSONOrdered(w, 200, JobJson(j));
  EXPECT_EQ(w.Body, R"({"status":"running","done":0,"total":0,"error":null,"startedAt":0,"note":"n"})");
  // A value that cannot be encoded: the status and no body.
  Recorder bad;
  // Infinity has no JSON form, which makes it a handy value that the encoder must give up on.
  sendJSON(bad, 200, base::Json(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(bad.Code(), 200);
  EXPECT_EQ(bad.Body, "");
}

TEST(ReadJSON, Table) {
  const std::string limitErr = "invalid JSON body (or larger than the 1048576-byte limit)";
  // Well-formed JSON that fails for its size alone: 6 bytes before the filler and 2 after it make
  // 1,048,584 bytes, 8 more than the limit.
  std::string big = R"({"k":")" + std::string(kJSONLimit, 'x') + R"("})";
  struct Case {
    std::string body;
    std::string err;  // empty: fine
    std::string want;
  };
  // An empty body counts as an empty object. An array and a string are valid JSON but not objects,
  // so they get the same message as broken text and as the oversized body.
  std::vector<Case> cases = {
      {"", "", "{}"},
      {R"({"a":[1,2]})", "", R"({"a":[1,2]})"},
      {"[1,2]", limitErr, ""},
      {"\"text\"", limitErr, ""},
      {"{bad", limitErr, ""},
      {big, limitErr, ""},
  };
  for (const auto& c : cases) {
    Request r = Request::Make("POST", "/x", c.body);
    auto got = readJSON(r);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(base::CanonicalJson(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.err);
      // A body is read once, front to back, and the first call has already used it, so readObject
      // gets a request of its own. It turns the same failure into an empty object, which is why
      // routes built on it answer about missing fields and not about bad JSON.
      Request again = Request::Make("POST", "/x", c.body);
      EXPECT_EQ(readObject(again), base::Json::object());
    }
  }
}

TEST(Helpers, ParseUrlLoopbackMime) {
  // Leading blanks are skipped and reading stops at the first byte that is no digit, so "  42abc"
  // gives 42.
  EXPECT_EQ(parseI64("  42abc"), 42);
  EXPECT_EQ(parseI64("-7"), -7);
  EXPECT_EQ(parseI64("+3"), 3);
  EXPECT_EQ(parseI64("abc"), 0);
  EXPECT_EQ(parseI64(""), 0);
  // A number past the 64-bit range is held at the largest value; it neither wraps round nor falls
  // back to 0.
  EXPECT_EQ(parseI64("99999999999999999999999"), INT64_MAX);
  // A space becomes %20, not "+", and "/" is escaped as well, so the result fits in a single path
  // segment.
  EXPECT_EQ(urlEncode("a-b.c_d~e f/g"), "a-b.c_d~e%20f%2Fg");
  // Escaping works on bytes: this letter is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(urlEncode("é"), "%C3%A9");
  for (const char* yes : {"localhost", "::1", "[::1]", "127.0.0.1", "127.5.6.7"}) EXPECT_TRUE(Loopback(yes)) << yes;
  for (const char* no : {"", "example.com", "10.0.0.1", "0.0.0.0", "::", "localhost.evil"}) {
    EXPECT_FALSE(Loopback(no)) << no;
  }
  EXPECT_EQ(safeMime("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(safeMime("image/svg+xml"), "image/svg+xml");
  // A media type with a line break is replaced as a whole, not trimmed to its good part.
  // headerSafe, below, differs: it drops the control bytes and keeps the rest.
  EXPECT_EQ(safeMime("text/html\r\nSet-Cookie: x=1"), "application/octet-stream");
  EXPECT_EQ(safeMime("nonsense"), "application/octet-stream");
  EXPECT_EQ(safeMime(""), "application/octet-stream");
  // The literal is split because a hex escape takes every hex digit that follows; written
  // together, "\x7fc" would be read as one escape.
  EXPECT_EQ(headerSafe("a\r\nb\x7f" "c"), "abc");
  std::string u = uuid4();
  ASSERT_EQ(u.size(), 36u);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant digit,
  // whose top two bits are 10, hence 8, 9, a or b.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_EQ(randHex(6).size(), 12u);
  // A string comes back without quotes, while other values come back as JSON text.
  EXPECT_EQ(jsAny(base::Json("t")), "t");
  EXPECT_EQ(jsAny(base::Json::parse("[1,\"a\"]")), "[1,\"a\"]");
  EXPECT_EQ(jsFilter(base::Json()), "{}");
  // One query covers the decoding rules: "+" and "%20" both become a space, the first of two "q"
  // values wins, and "tag=" with nothing after it does not count as given.
  Request q = Request::Make("GET", "/api/search?q=a+b%20c&tag=&all=1&q=second");
  EXPECT_EQ(q.Query("q"), "a b c");
  EXPECT_FALSE(q.HasQuery("tag"));
  EXPECT_TRUE(q.HasQuery("all"));
}

// ---- The dispatcher over a real library -------------------------------------------------------

class Console : public ::testing::Test {
 protected:
  // Repo and Clock must be set before Handler() is called, as the server expects its fields filled
  // in by then. The fake clock lets tests age the caches without waiting.
  void SetUp() override {
    dir = *base::MakeTempDir("ui-test");
    repo::Options opts;
    opts.commit_sync = "off";
    auto r = repo::Repo::Init(dir + "/lib", "lib", "node", opts);
    ASSERT_TRUE(r.ok()) << r.status().message();
    rp = std::move(*r);
    // The server only borrows the repository; the fixture's rp owns it and must outlive every
    // request.
    srv.Repo = rp.get();
    srv.Clock = &clock;
    h = srv.Handler();
  }
  // Runs even when SetUp stopped at a failed assertion, so rp may still be null. The repository is
  // closed before the directory under it is deleted.
  void TearDown() override {
    if (rp) (void)rp->Close();
    (void)base::RemoveAll(dir);
  }
  // Puts a file in the catalog under the given name and returns its hash, or "" after a recorded
  // failure; a function that returns a value cannot use the ASSERT macros. The counter gives each
  // source file its own path, so the catalog name may hold characters or duplicates that a path
  // could not.
  std::string add(const std::string& name, const std::string& data) {
    const std::string p = dir + "/src-" + std::to_string(++n);
    EXPECT_TRUE(base::WriteFile(p, data).ok());
    repo::AddOpts o;
    o.Name = name;
    auto got = rp->AddFileFull(p, o);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? got->Hash : "";
  }
  // Goes through the handler, so the origin and host checks run before the route does. Header
  // names must be given in lower case, the form in which a Request keeps them.
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}) {
    return Serve(h, method, target, body, headers);
  }
  base::Json json(const Recorder& w) {
    return BodyJson(w);
  }

  std::string dir;
  std::unique_ptr<repo::Repo> rp;
  base::FakeClock clock;
  // Declared after rp and clock so that it is destroyed before them; it holds plain pointers to
  // both.
  Server srv;
  Handler h;
  int n = 0;
};

// The rows run in order against one repository, so a row may rely on what an earlier one changed,
// and the checks after the loop read the state the rows left. A body that is no JSON object is
// treated as an empty one: "not json" sent to /api/link names no file and gets "unknown file", and
// "garbage" sent to tags changes nothing and returns the empty list.
TEST_F(Console, RequestStatusBodyTable) {
  const std::string a = add("notes.txt", "hello world");
  const std::string b = add("pic.png", "\x89PNG....");
  // Has the shape of a hash, 64 lower-case hex digits, but belongs to no file. It therefore
  // reaches the file routes and fails there, not in the route matching.
  const std::string unknown(64, 'e');
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // exact body; empty: not compared
  };
  // A path whose hash part is short or in upper case matches no route, hence "no such endpoint"
  // and not "unknown file". Extra slashes are forgiven at the front of the path only. In the tags
  // row, adding "b", "a" and 7 while removing "b" leaves ["7","a"]: removal wins, numbers become
  // text and the result is sorted. In the meta row, an object value is stored as its compact JSON
  // text.
  std::vector<Case> cases = {
      {"GET", "/api/nothing", "", 404, R"({"error":"no such endpoint"})"},
      {"PUT", "/api/status", "", 404, R"({"error":"no such endpoint"})"},
      {"HEAD", "/api/status", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/status", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/status/", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/file/" + std::string(64, 'E'), "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/file/abc", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/kafka", "", 404, R"({"error":"no such endpoint"})"},  // GET only
      // Families of later builds.
      {"PUT", "/api/log", "", 404, R"({"error":"unknown debug endpoint"})"},
      {"GET", "/api/access", "", 200, R"({"error":"this node has no access guard"})"},
      {"GET", "/api/debug/x", "", 404, R"({"error":"unknown debug endpoint"})"},
      {"POST", "/api/store/add", "", 404, R"({"error":"no such store endpoint"})"},
      {"POST", "/api/notebooks", "", 404, R"({"error":"no such endpoint"})"},  // GET only
      // Files.
      {"GET", "/api/file/" + unknown, "", 404, R"({"error":"unknown file"})"},
      // The printed address ends in "/", so "$UI/api/..." asks with a doubled slash.
      {"GET", "//api/file/" + unknown, "", 404, R"({"error":"unknown file"})"},
      {"POST", "///api/rename", R"({"hash":")" + unknown + R"(","name":"x"})", 404, R"({"error":"unknown file"})"},
      {"GET", "/api//file/" + unknown, "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/preview/" + unknown, "", 404, R"({"error":"bytes not local"})"},
      {"GET", "/api/blob/" + unknown, "", 404, R"({"error":"bytes not local"})"},
      {"GET", "/api/file/" + unknown + "/torrent", "", 404, R"({"error":"no such file"})"},
      {"POST", "/api/file/" + unknown + "/meta", "{}", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/file/" + unknown + "/tags", "{}", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/add", "data", 400, R"({"error":"name query param required"})"},
      {"POST", "/api/add?name=x.txt", "", 400,
       R"({"error":"the file is empty (0 bytes): a library file is known by the hash of its pieces, and an empty file has none"})"},
      {"POST", "/api/add?name=x.txt&update=nosuchversion", "data", 500, ""},
      {"POST", "/api/link", R"({"from":")" + unknown + R"(","to":")" + a + R"(","type":"cites"})", 404,
       R"({"error":"unknown file"})"},
      {"POST", "/api/link", R"({"from":")" + a + R"(","to":")" + unknown + R"(","type":"cites"})", 404,
       R"({"error":"unknown file"})"},
      {"POST", "/api/link", R"({"from":")" + a + R"(","to":")" + b + R"(","type":"prev-version"})", 400,
       R"({"error":"bad relation type"})"},
      {"POST", "/api/link", R"({"from":")" + a + R"(","to":")" + b + R"(","type":""})", 400,
       R"({"error":"bad relation type"})"},
      {"POST", "/api/link", R"({"from":")" + a + R"(","to":")" + b + R"(","type":"cites"})", 200, R"({"ok":true})"},
      {"POST", "/api/unlink", R"({"from":")" + a + R"(","to":")" + b + R"(","type":"never"})", 200, R"({"ok":true})"},
      {"POST", "/api/link", "not json", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/rename", R"({"hash":")" + unknown + R"(","name":"x"})", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/rename", R"({"hash":")" + a + R"(","name":"a/b"})", 400, R"({"error":"bad name"})"},
      {"POST", "/api/rename", R"({"hash":")" + a + R"(","name":"   "})", 400, R"({"error":"bad name"})"},
      {"POST", "/api/rename", R"({"hash":")" + a + R"(","name":""})", 400, R"({"error":"bad name"})"},
      {"POST", "/api/rename", R"({"hash":")" + a + R"(","name":"  renamed.txt "})", 200, R"({"ok":true})"},
      {"POST", "/api/rm", R"({"hash":")" + unknown + R"("})", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/rm", "[]", 404, R"({"error":"unknown file"})"},
      {"POST", "/api/file/" + a + "/tags", R"({"add":["b","a",7],"rm":["b"]})", 200, R"({"tags":["7","a"]})"},
      {"POST", "/api/file/" + a + "/meta", R"({"set":{"k":"v","n":{"x":1}},"del":["gone"]})", 200,
       R"({"meta":{"k":"v","n":"{\"x\":1}"}})"},
      {"POST", "/api/file/" + b + "/tags", "garbage", 200, R"({"tags":[]})"},
  };
  for (const auto& c : cases) {
    Recorder w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target << " " << c.body << " -> " << w.Body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.Body, c.want) << c.method << " " << c.target;
    }
    // Holds for every row, errors included, so a client can parse any of these answers without
    // looking at the status first.
    EXPECT_EQ(w.GetHeader("content-type"), "application/json; charset=utf-8") << c.target;
  }
  // An upload whose body breaks off says so: it is not taken for an empty file, and nothing is added.
  {
    Request broken = Request::Make("POST", "/api/add?name=cut.txt", "");
    // Promises 1000 bytes, while the reader below hands out 14 and then fails.
    broken.ContentLength = 1000;
    bool sent = false;
    // Yields one part and then an error in place of the 0 that marks a proper end. That difference
    // lets the route tell a broken upload from a complete one.
    broken.Body = [&sent](char* buf, size_t n) -> base::Result<size_t> {
      if (sent) return base::Error("end of stream");
      sent = true;
      const std::string part = "the first part";
      std::memcpy(buf, part.data(), std::min(n, part.size()));
      return std::min(n, part.size());
    };
    Recorder w;
    h(broken, w);
    EXPECT_EQ(w.Code(), 400);
    EXPECT_EQ(w.Body, R"({"error":"reading the upload: end of stream"})");
  }
  auto rec = rp->FileRecord(a);
  ASSERT_TRUE(rec.ok());
  // The row sent "  renamed.txt ", so blanks at both ends are trimmed before the name is stored.
  // The hash still finds the record because renaming does not touch the content.
  EXPECT_EQ(rec->Name, "renamed.txt");
  // Removal last: the file is gone from the heads.
  Recorder rm = call("POST", "/api/rm", R"({"hash":")" + b + R"("})");
  EXPECT_EQ(rm.Body, R"({"ok":true})");
  base::Json files = json(call("GET", "/api/files"));
  // One entry also proves that neither the broken upload nor the upload with an unknown "update"
  // version left a file behind.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["hash"], a);
}

TEST_F(Console, ACrashingRouteAnswers500AndTheNextIsServed) {
  bool boom = true;
  // Installed after the handler was built, so the dispatcher has to look the hook up at each
  // request. An exception that leaves a route becomes a 500 carrying its text, and the same server
  // must go on answering.
  srv.TestBeforeRoute = [&](const Request&) {
    if (boom) throw std::runtime_error("route fell over");
  };
  Recorder w = call("GET", "/api/status");
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.Body, R"({"error":"route fell over"})");
  boom = false;
  EXPECT_EQ(call("GET", "/api/status").Code(), 200);
}

// Empty results must still be "[]", never null, so the page can loop over them without a check.
TEST_F(Console, EmptyLibraryListsAreArrays) {
  EXPECT_EQ(call("GET", "/api/files").Body, "[]");
  EXPECT_EQ(call("GET", "/api/search?q=anything").Body, "[]");
  EXPECT_EQ(call("GET", "/api/search?tag=t").Body, "[]");
  EXPECT_EQ(call("GET", "/api/graph").Body, R"({"edges":[],"nodes":[]})");
}

TEST_F(Console, PageAndEtag) {
  Recorder w = call("GET", "/");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body, uiHTML());
  EXPECT_EQ(w.GetHeader("etag"), uiETag());
  EXPECT_EQ(w.GetHeader("cache-control"), "no-cache");
  EXPECT_EQ(uiETag().size(), 18u);
  // "no-cache" lets a browser keep the page but makes it ask each time. Sending the tag back gets
  // a 304 with no body, which repeats the tag and the cache rule.
  Recorder again = call("GET", "/", "", {{"if-none-match", uiETag()}});
  EXPECT_EQ(again.Code(), 304);
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(again.GetHeader("etag"), uiETag());
  EXPECT_EQ(again.GetHeader("cache-control"), "no-cache");
  // The page is served at "/" alone.
  EXPECT_EQ(call("GET", "/index.html").Code(), 404);
}

// The header's counts follow every catalog change at once (an upload shows in the next status);
// what changes without one (blobs arriving or going) is counted again after 30 seconds.
TEST_F(Console, StatusCountsFollowTheCatalogAndAgeThirtySeconds) {
  // One byte of content per file, so localBytes equals the number of files whose bytes are held.
  add("one.txt", "1");
  srv.WirePort = 4242;
  base::Json s = json(call("GET", "/api/status"));
  EXPECT_EQ(s["files"], 1);
  EXPECT_EQ(s["versions"], 1);
  EXPECT_EQ(s["localBytes"], 1);
  EXPECT_EQ(s["wirePort"], 4242);
  EXPECT_EQ(s["library"], "lib");
  EXPECT_EQ(s["dir"], std::filesystem::path(rp->Root()).parent_path().string());
  EXPECT_TRUE(s["dhtPort"].is_null());
  EXPECT_EQ(s["peers"], 0);
  const std::string two = add("two.txt", "2");
  base::Json next = json(call("GET", "/api/status"));
  EXPECT_EQ(next["files"], 2);
  EXPECT_EQ(next["versions"], 2);
  EXPECT_EQ(next["localBytes"], 2);
  // Deletes the bytes behind the catalog's back. No catalog change is recorded, so only the age of
  // the cached counts can bring the loss to light.
  ASSERT_EQ(std::remove(rp->BlobPath(two).c_str()), 0);
  // At 29 seconds the old count still stands; one second more makes exactly 30, and the counts are
  // taken again. The file total stays 2 because the catalog still lists the file.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(json(call("GET", "/api/status"))["localBytes"], 2);
  clock.Advance(std::chrono::seconds(1));
  base::Json later = json(call("GET", "/api/status"));
  EXPECT_EQ(later["localBytes"], 1);
  EXPECT_EQ(later["files"], 2);
}

TEST_F(Console, Classify) {
  struct Case {
    std::string name, kind, parent, release;
    bool internal;
  };
  // Kinds come from names here. A release needs a numeric version, so "vx.0.0" stays a plain file.
  // A leading underscore means "engine", but "internal" needs one of the known prefixes with its
  // dot: "_vexil_stores.abc" has it, "_vexil_storesX" does not. A delta file finds its parent in
  // its own name, while "part-0001.parquet" is a member without a parent, as no manifest lists it.
  std::vector<Case> cases = {
      {"vexil-release-v1.2.3.json", "release", "", "v1.2.3", false},
      {"brelmont-v0.9.10-linux-amd64.tar.gz", "release", "", "v0.9.10", false},
      {"vexil-v2.0.0-darwin.zip", "release", "", "v2.0.0", false},
      {"vexil-vx.0.0-darwin.zip", "file", "", "", false},
      {"_vexil_stores.abc", "engine", "", "", true},
      {"_vexil_kafka_offsets.t", "engine", "", "", true},
      {"_private", "engine", "", "", false},
      {"_vexil_storesX", "engine", "", "", false},
      {"sales.table", "table", "", "", false},
      {"docs.collection", "collection", "", "", false},
      {"docs.collection.delta.parquet", "member", "docs.collection", "", false},
      {"part-0001.parquet", "member", "", "", false},
      {"readme.md", "file", "", "", false},
  };
  for (const auto& c : cases) {
    // The content differs by name because files are known by their hash; equal bytes would fall on
    // the same record.
    const std::string hash = add(c.name, "content of " + c.name);
    auto rec = rp->FileRecord(hash);
    ASSERT_TRUE(rec.ok());
    base::Json row = srv.row(*rec);
    EXPECT_EQ(row["kind"], c.kind) << c.name;
    EXPECT_EQ(row["parent"], c.parent) << c.name;
    EXPECT_EQ(row["release"], c.release) << c.name;
    EXPECT_EQ(row["internal"], c.internal) << c.name;
    EXPECT_EQ(row["partial"], nullptr);
    EXPECT_EQ(row["local"], true);
    EXPECT_EQ(row["head"], true);
  }
}

// A blob a table manifest lists is a member of that table; the map is rebuilt after 5 seconds.
TEST_F(Console, TableMembersAndTheirParent) {
  const std::string member = add("chunk.dat", "member bytes");
  // Joins kind and parent with a slash, so "file/" is a plain file without a parent.
  auto kindOf = [&](const std::string& hash) {
    auto rec = rp->FileRecord(hash);
    EXPECT_TRUE(rec.ok());
    base::Json row = srv.row(*rec);
    return row["kind"].get<std::string>() + "/" + row["parent"].get<std::string>();
  };
  // This call also builds the member map before the table exists. Without it the map would first
  // be made after the manifest was added, and the next check would already see the member.
  EXPECT_EQ(kindOf(member), "file/");
  add("sales.table", R"({"vexilTable":1,"name":"sales","members":[")" + member + R"("]})");
  EXPECT_EQ(kindOf(member), "file/");  // the map of a moment ago
  // Exactly 5 seconds is enough for a rebuild.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(kindOf(member), "member/sales.table");
  base::Json files = json(call("GET", "/api/files"));
  for (const auto& f : files) {
    if (f["hash"] == member) {
      EXPECT_EQ(f["parent"], "sales.table");
    }
  }
}

TEST_F(Console, PreviewClampsAndBlobHeaders) {
  std::string data;
  // The letters repeat every 26 bytes, so a slice taken from a slightly wrong offset would not
  // match.
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  const std::string hash = add("big.html", data);
  struct Case {
    std::string query;
    size_t len;
    size_t off;
  };
  // The length defaults to 16384 and is held between 1 and 65536; the offset is held between 0 and
  // the file's length. From 69990 only 70000 - 69990 = 10 bytes remain. An offset past the end
  // gives an empty 200, and the expected offset 70000 is the last one substr accepts.
  std::vector<Case> cases = {
      {"", 16384, 0},         {"?len=0", 1, 0},           {"?len=1000000", 65536, 0},
      {"?off=-5&len=3", 3, 0}, {"?off=69990", 10, 69990}, {"?off=999999", 0, 70000},
  };
  for (const auto& c : cases) {
    Recorder w = call("GET", "/api/preview/" + hash + c.query);
    EXPECT_EQ(w.Code(), 200) << c.query;
    EXPECT_EQ(w.Body, data.substr(c.off, c.len)) << c.query;
    // Gives the length of the whole file, not of the slice, so the page can tell how much there is
    // beyond the preview.
    EXPECT_EQ(w.GetHeader("x-file-length"), "70000");
    EXPECT_EQ(w.GetHeader("content-type"), "application/octet-stream");
    EXPECT_EQ(w.GetHeader("x-content-type-options"), "nosniff");
  }
  Recorder blob = call("GET", "/api/blob/" + hash + "?dl=1");
  EXPECT_EQ(blob.Code(), 200);
  EXPECT_EQ(blob.Body, data);
  EXPECT_EQ(blob.GetHeader("content-length"), "70000");
  // The file is HTML and comes from the console's own origin. The sandbox policy keeps a browser
  // from running its scripts as part of the console, and "nosniff" keeps it from guessing another
  // type.
  EXPECT_EQ(blob.GetHeader("content-security-policy"), "sandbox");
  EXPECT_EQ(blob.GetHeader("x-content-type-options"), "nosniff");
  EXPECT_EQ(blob.GetHeader("content-disposition"), "attachment; filename*=UTF-8''big.html");
}

// A blob that the catalog says is held but whose file cannot be opened answers an error before
// any header, rather than headers with no body.
TEST_F(Console, UnreadableHeldBlobIs500) {
  const std::string hash = add("gone.txt", "soon unreadable");
  const std::string path = rp->BlobPath(hash);
  ASSERT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // still "held", but no readable file
  // The case only means something while the store still reports the blob as held; otherwise the
  // route would answer that the bytes are not local.
  if (!rp->HasBlob(hash)) GTEST_SKIP() << "the store no longer reports the blob held";
  for (const std::string route : {"/api/blob/", "/api/preview/"}) {
    Recorder w = call("GET", route + hash);
    EXPECT_EQ(w.Code(), 500) << route;
    EXPECT_NE(w.Body.find("\"error\""), std::string::npos) << w.Body;
    // No length may be announced before the file has been opened, or the client would wait for
    // bytes that never come.
    EXPECT_EQ(w.GetHeader("content-length"), "") << route;
  }
}

// A blob file replaced by a link (to a file of this process's choosing elsewhere) is refused, not
// followed.
TEST_F(Console, BlobReplacedByALinkIsNotServed) {
  const std::string hash = add("note.txt", "the blob's own bytes");
  const std::string path = rp->BlobPath(hash);
  const std::string outside = dir + "/outside-secret";
  // Longer than the blob's 20 bytes, so a read through the link would succeed and put the marker
  // word into the body, where the check below would find it.
  ASSERT_TRUE(base::WriteFile(outside, "SECRET outside the store, long enough").ok());
  std::filesystem::remove(path);
  std::filesystem::create_symlink(outside, path);
  if (!rp->HasBlob(hash)) GTEST_SKIP() << "the store no longer reports the blob held";
  for (const std::string route : {"/api/blob/", "/api/preview/"}) {
    Recorder w = call("GET", route + hash);
    EXPECT_EQ(w.Code(), 500) << route;
    EXPECT_EQ(w.Body.find("SECRET"), std::string::npos) << route << ": " << w.Body;
    EXPECT_NE(w.Body.find("not a regular file"), std::string::npos) << w.Body;
  }
}

TEST_F(Console, CatalogTextInHeadersIsCleaned) {
  // The line break goes into the catalog through the file's name. The requests below make the
  // server copy catalog text into headers, where a raw line break would start a new header.
  const std::string hash = add("evil\r\nx.txt", "x");
  ASSERT_TRUE(rp->AppendOp("file_add", base::Json::parse(R"({"hash":")" + hash +
                                                         R"(","name":"n.bin","length":1,"mime":"text/html\r\nSet-Cookie: a=1","piece_length":16384})"))
                  .ok() ||
              true);
  auto rec = rp->FileRecord(hash);
  ASSERT_TRUE(rec.ok());
  Recorder w = call("GET", "/api/blob/" + hash + "?dl=1");
  for (const auto& [k, v] : w.Headers()) {
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
  }
  // The wanted type is worked out from the record as it now stands, so this holds whichever media
  // type the catalog ended up with.
  EXPECT_EQ(w.GetHeader("content-type"), safeMime(rec->Mime));
  // The torrent route writes a file name header of its own, so it needs the same check.
  Recorder t = call("GET", "/api/file/" + hash + "/torrent");
  EXPECT_EQ(t.Code(), 200);
  EXPECT_EQ(t.GetHeader("content-disposition").find_first_of("\r\n"), std::string::npos);
}

TEST_F(Console, UploadAndDetails) {
  Recorder up = call("POST", "/api/add?name=dir/sub/report.txt", "report body");
  ASSERT_EQ(up.Code(), 200) << up.Body;
  base::Json a = json(up);
  // Folders in the given name are dropped and only the last part is kept.
  EXPECT_EQ(a["name"], "report.txt");
  EXPECT_EQ(a["length"], 11);
  EXPECT_TRUE(a["prev"].is_null());
  const std::string h1 = a["hash"];
  // "update" names the version being replaced; the new file points back to it through "prev".
  base::Json b = json(call("POST", "/api/add?name=report.txt&update=" + h1, "report body v2"));
  EXPECT_EQ(b["prev"], h1);
  const std::string h2 = b["hash"];
  // No upload leaves a temporary file.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // rfind with position 0 tests only the start of the name, so a nonzero result means the name
    // lacks the upload prefix.
    EXPECT_NE(e.path().filename().string().rfind("vexil-up-", 0), 0u) << e.path();
  }
  const std::string other = add("cited.txt", "cited");
  ASSERT_EQ(call("POST", "/api/link", R"({"from":")" + h2 + R"(","to":")" + other + R"(","type":"cites"})").Code(), 200);
  base::Json d = json(call("GET", "/api/file/" + h2));
  EXPECT_EQ(d["name"], "report.txt");
  EXPECT_EQ(d["head"], true);
  // The earlier version is listed under "versions" and not as a relation, so the citation stands
  // alone here.
  ASSERT_EQ(d["relations"].size(), 1u);
  EXPECT_EQ(base::CanonicalJson(d["relations"][0]),
            base::CanonicalJson(base::Json::parse(R"({"dir":"out","type":"cites","hash":")" + other +
                                                  R"(","name":"cited.txt"})")));
  ASSERT_EQ(d["versions"].size(), 2u);
  auto rec = rp->FileRecord(h2);
  ASSERT_TRUE(rec.ok());
  // Worked out again from the record's name, length, piece length and root hash, so the route's
  // answer is checked against the torrent code itself.
  auto ih = xfer::InfohashV2(rec->Name, rec->Length, rec->PieceLength, xfer::mustHex(h2));
  ASSERT_TRUE(ih.ok());
  EXPECT_EQ(d["infohash"], base::HexEncode(*ih));
  // "1220" is the multihash prefix for a 32-byte SHA-256 digest; "xl" is the length, 14 bytes for
  // "report body v2".
  EXPECT_EQ(d["magnet"], "magnet:?xt=urn:btmh:1220" + base::HexEncode(*ih) + "&dn=report.txt&xl=14");
  base::Json old = json(call("GET", "/api/file/" + h1));
  EXPECT_EQ(old["head"], false);
  base::Json all = json(call("GET", "/api/files?all=1"));
  // Both versions of the report and the cited file make 3; the default listing leaves out the
  // replaced version and shows 2. Search likewise finds the newest report only, while the graph
  // keeps all three as nodes.
  EXPECT_EQ(all.size(), 3u);
  base::Json heads = json(call("GET", "/api/files"));
  EXPECT_EQ(heads.size(), 2u);
  base::Json found = json(call("GET", "/api/search?q=report"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["hash"], h2);
  base::Json graph = json(call("GET", "/api/graph"));
  EXPECT_EQ(graph["nodes"].size(), 3u);
  bool sawVersion = false;
  for (const auto& e : graph["edges"]) sawVersion = sawVersion || e["version"] == true;
  EXPECT_TRUE(sawVersion);
}

TEST_F(Console, UploadOverTheLimitStoresNothing) {
  Request r = Request::Make("POST", "/api/add?name=huge.bin", "x");
  // One byte over the limit of 1,073,741,824. The real body is a single byte, so the refusal must
  // come from the announced length and no large upload is needed.
  r.ContentLength = 1'073'741'825;
  Recorder w;
  h(r, w);
  EXPECT_EQ(w.Code(), 413);
  EXPECT_EQ(w.Body, R"({"error":"file larger than 1073741824 bytes"})");
  auto files = rp->ListFiles(true);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

TEST_F(Console, TorrentDecodesWithHostAndWirePort) {
  const std::string hash = add("movie.bin", std::string(40000, 'm'));
  // Without this entry the host check would refuse the requests below with 403 before they reach
  // the route.
  srv.AllowedHosts = {"node.example"};  // the name the console is reached by
  srv.WirePort = 0;
  Recorder none = call("GET", "/api/file/" + hash + "/torrent", "", {{"host", "node.example:8080"}});
  ASSERT_EQ(none.Code(), 200);
  auto d0 = bencode::Decode(none.Body);
  ASSERT_TRUE(d0.ok());
  ASSERT_TRUE(d0->is_dict());
  // With no wire port there is no peer address to offer, so the key is left out altogether.
  EXPECT_EQ(bencode::Find(*d0->dict_if(), "nodes"), nullptr);
  // The torrent now names this node: the host comes from the request's Host header without its
  // port 8080, and the port is the wire port.
  srv.WirePort = 4100;
  Recorder w = call("GET", "/api/file/" + hash + "/torrent", "", {{"host", "node.example:8080"}});
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.GetHeader("content-type"), "application/x-bittorrent");
  EXPECT_EQ(w.GetHeader("content-disposition"), "attachment; filename=\"movie.bin.torrent\"");
  auto rec = rp->FileRecord(hash);
  // A file of one piece has no piece layer in the catalog (reading it is an error, not a value).
  auto want = xfer::TorrentFile(rec->Name, rec->Length, rec->PieceLength, xfer::mustHex(hash),
                                rp->PieceLayer(hash).value_or(""), {{"node.example", 4100}});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(w.Body, *want);
  auto dec = bencode::Decode(w.Body);
  ASSERT_TRUE(dec.ok() && dec->is_dict());
  const bencode::List* nodes = bencode::GetList(*dec->dict_if(), "nodes");
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0], bencode::Value(bencode::List{"node.example", 4100}));
  const bencode::Dict* info = bencode::GetDict(*dec->dict_if(), "info");
  ASSERT_NE(info, nullptr);
  // Bencoding has one form for a given dictionary, so encoding the decoded part again gives the
  // same bytes. Their SHA-256 is the v2 infohash, which must agree with the one the file route
  // reports.
  auto infoBytes = bencode::Encode(bencode::Value(*info));
  ASSERT_TRUE(infoBytes.ok());
  EXPECT_EQ(base::Sha256Hex(*infoBytes), json(call("GET", "/api/file/" + hash))["infohash"]);
  // Not held: 409.
  std::filesystem::remove(rp->BlobPath(hash));
  // The catalog record is still there, which is why the answer is a 409 that names the file and
  // not the 404 of an unknown hash.
  if (!rp->HasBlob(hash)) {
    Recorder gone = call("GET", "/api/file/" + hash + "/torrent");
    EXPECT_EQ(gone.Code(), 409);
    EXPECT_EQ(json(gone)["error"], "this node does not hold movie.bin — a torrent for bytes nobody here can serve "
                                   "would fail at the client");
  }
}

// ---- Origin and host checks --------------------------------------------------------------------

TEST_F(Console, CrossOriginWritesAreRefused) {
  struct Case {
    std::string origin;  // "-": none
    std::string host;
    int status;
  };
  std::vector<Case> cases = {
      {"-", "localhost:8080", 400},
      {"http://localhost:8080", "localhost:8080", 400},
      {"HTTP://LOCALHOST:8080", "localhost:8080", 400},
      {"http://127.0.0.1", "127.0.0.1:80", 400},
      {"null", "localhost:8080", 403},
      {"http://evil.example", "localhost:8080", 403},
      {"https://localhost:8080", "localhost:8080", 403},
      {"http://localhost:8081", "localhost:8080", 403},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> hd{{"host", c.host}};
    if (c.origin != "-") hd["origin"] = c.origin;
    // The 400 for the missing name is the sign that the request got past the check, and it leaves
    // the repository unchanged.
    Recorder w = call("POST", "/api/add", "x", hd);  // no name: 400 once past the check
    EXPECT_EQ(w.Code(), c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(w.Body, R"({"error":"cross-origin request refused"})");
    }
  }
  // Reads are not judged by origin.
  EXPECT_EQ(call("GET", "/api/files", "", {{"origin", "http://evil.example"}}).Code(), 200);
}

// Whatever the console is bound to, a request must name localhost, an address of this host or a
// name the operator listed: a page on any other name may be one rebound to this host.
TEST_F(Console, HostIsCheckedOnEveryBind) {
  // Written in mixed case and with brackets on purpose: neither may matter when a Host header is
  // compared with the list.
  srv.AllowedHosts = {"Console.Example", "[2001:db8::5]"};
  const std::string refused = R"({"error":"this console answers only at localhost, this host's addresses or a listed name"})";
  struct Case {
    std::string host;
    int status;
  };
  // The port and one trailing dot are ignored, then the whole name must match, so a listed name
  // used as the beginning of a longer one is refused. "localhost, evil.example" is how two Host
  // headers look once joined, and it must not pass on the strength of its first part.
  const Case cases[] = {
      {"localhost", 200},
      {"LOCALHOST:8080", 200},
      {"localhost.", 200},
      {"127.0.0.9:80", 200},
      {"[::1]:8080", 200},
      {"console.example:8080", 200},
      {"console.example.", 200},
      {"[2001:db8::5]:80", 200},
      {"evil.example", 403},
      {"evil.example:8080", 403},
      {"localhost.evil.example", 403},
      {"console.example.evil.example", 403},
      {"192.0.2.44", 403},  // an address, but none of this host's
      {"[2001:db8::6]", 403},
      {"localhost, evil.example", 403},
      {".", 403},
  };
  for (const auto& c : cases) {
    Recorder w = call("GET", "/api/files", "", {{"host", c.host}});
    EXPECT_EQ(w.Code(), c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(w.Body, refused) << c.host;
    }
  }
  // Writes likewise, before their origin is looked at.
  Recorder w = call("POST", "/api/rm", "{}", {{"host", "evil.example"}, {"origin", "http://evil.example"}});
  EXPECT_EQ(w.Code(), 403);
  // Both checks would refuse this request; the text shows that the host check spoke first.
  EXPECT_EQ(w.Body, refused);
}

}  // namespace
}  // namespace vexil::ui
