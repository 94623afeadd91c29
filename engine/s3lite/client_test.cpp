// The client against s3rver behind a signature-checking front.
#include "s3lite/client.h"

#include <atomic>
#include <map>
#include <optional>

#include "base/crypto.h"
#include "s3lite/storefixture_test.h"

namespace vexil::s3lite {
namespace {

using base::Json;
using testing::Store;

// Drives Client over HTTP against a store fixture, and checks addressing, expiry texts and the
// credential chain without that store. Tests that need the store start with REQUIRE_STORE and
// mostly take their client from FreshBucket; they then queue faults with Fault or Control and read
// the requests back through Log. The fixture is one shared object, so a test that counts requests
// has to call Clear, or filter the log, before relying on the numbers. This counter, joined with
// the process id, gives each client a bucket name of its own.
std::atomic<int> gBucket{0};

// A client of a fresh bucket, made.
std::unique_ptr<Client> FreshBucket(bool token = false, Options* custom = nullptr) {
  Store& s = Store::Get();
  // Comes before CreateBucket, so the log of a new test already holds that request; tests counting
  // the whole log clear it again.
  s.Clear();
  // Custom options replace the fixture's entirely, so token has no effect when they are given.
  Options o = custom != nullptr ? *custom : s.ClientOptions(token);
  auto c = Client::New("bucket" + std::to_string(::getpid()) + "-" + std::to_string(gBucket++), o);
  EXPECT_TRUE(c.ok());
  auto made = (*c)->CreateBucket(base::Context::Background());
  EXPECT_TRUE(made.ok()) << made.message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Returns whatever reached the sink, even if the request failed, so callers that care must pass
// err. err is written on success too and can be reused between calls; declared is written on
// success alone.
std::string GetAll(Client& c, const std::string& key, base::Status* err = nullptr, int64_t* declared = nullptr) {
  std::string out;
  auto r = c.Get(base::Context::Background(), key, [&](std::string_view chunk) {
    out.append(chunk);
    return base::Status();
  });
  if (err != nullptr) *err = r.ok() ? base::Status() : r.status();
  if (declared != nullptr && r.ok()) *declared = *r;
  return out;
}

TEST(Client, EveryRequestKindAgainstTheStore) {
  REQUIRE_STORE();
  // The whole sequence runs twice, so that signing is covered both with and without a session
  // token.
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "with a session token" : "without a token");
    auto c = FreshBucket(token);
    ASSERT_TRUE(c);
    const auto bg = base::Context::Background();
    // Keys that need escaping in the address and the signature.
    for (const std::string& key : std::vector<std::string>{"p/blobs/plain", "p/a b+c/\u00e9t\u00e9 x.txt"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(c->Put(bg, key, "hello world", "text/plain").ok());
      base::Status err;
      int64_t declared = 0;
      EXPECT_EQ(GetAll(*c, key, &err, &declared), "hello world");
      EXPECT_TRUE(err.ok()) << err.message();
      // "hello world" is 11 bytes, and the length declared by the answer must agree with the body
      // received.
      EXPECT_EQ(declared, 11);
      auto head = c->Head(bg, key);
      ASSERT_TRUE(head.ok()) << head.status().message();
      EXPECT_EQ(*head, std::make_pair(int64_t{11}, true));
      ASSERT_TRUE(c->Delete(bg, key).ok());
      head = c->Head(bg, key);
      ASSERT_TRUE(head.ok());
      // A missing object must be a successful answer of (0, false), not an error.
      EXPECT_EQ(*head, std::make_pair(int64_t{0}, false));
      EXPECT_TRUE(c->Delete(bg, key).ok());  // already gone
      GetAll(*c, key, &err);
      // Unlike Head and Delete, a GET does not accept 404, so here the refusal surfaces as an
      // Error carrying the code from the store's answer.
      EXPECT_TRUE(NotFound(err)) << err.message();
      ASSERT_NE(err.As<Error>(), nullptr);
      EXPECT_EQ(err.As<Error>()->Code, "NoSuchKey");
    }
    // A file, with and without a precomputed hash; empty content too.
    auto dir = base::MakeTempDir("s3lite-put");
    ASSERT_TRUE(dir.ok());
    // The empty file covers an upload whose body exists but has length 0.
    for (const std::string& content : {std::string(), std::string(300000, 'z')}) {
      const std::string path = *dir + "/f";
      ASSERT_TRUE(base::WriteFile(path, content).ok());
      // The empty hash makes PutFile read the file once more to compute it; the next call supplies
      // the hash and skips that pass.
      ASSERT_TRUE(c->PutFile(bg, "f1", path, "", "application/octet-stream").ok());
      ASSERT_TRUE(c->PutFile(bg, "f2", path, base::Sha256Hex(content), "").ok());
      EXPECT_EQ(GetAll(*c, "f1"), content);
      EXPECT_EQ(GetAll(*c, "f2"), content);
    }
    // A hash that does not match the body is refused by the store: no retry.
    ASSERT_TRUE(base::WriteFile(*dir + "/g", "abc").ok());
    // PutFile passes a supplied hash on without comparing it with the file, so the mismatch has to
    // be found by the store.
    auto bad = c->PutFile(bg, "g", *dir + "/g", std::string(64, '0'), "");
    ASSERT_FALSE(bad.ok());
    // The text is built from the request kind, the key, the status and the store's error code.
    EXPECT_EQ(bad.message(), "s3 PUT g: HTTP 400 XAmzContentSHA256Mismatch");
    // Fails at stat, before a request is built.
    EXPECT_FALSE(c->PutFile(bg, "g", *dir + "/missing", "", "").ok());
    (void)base::RemoveAll(*dir);
    // Creating the bucket again counts as made.
    EXPECT_TRUE(c->CreateBucket(bg).ok());
  }
}

// The ETag reaches callers by two routes, the answer's header for GetETag and the XML text for
// List. Both must strip the quotes, or the comparison of the two values below would fail.
TEST(Client, ListingAndGetHandOverTheETag) {
  REQUIRE_STORE();
  auto c = FreshBucket();
  ASSERT_TRUE(c);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(c->Put(bg, "e/one", "first body", "text/plain").ok());
  std::map<std::string, ObjectInfo> listed;
  // The ObjectInfo parameter selects the List overload that passes the ETag; the one taking key
  // and size drops it.
  ASSERT_TRUE(c->List(bg, "e/", [&](const ObjectInfo& o) {
                 listed[o.Key] = o;
                 return base::Status();
               }).ok());
  ASSERT_EQ(listed.count("e/one"), 1u);
  // A plain PUT's ETag is the MD5 of the body, without its quotes.
  EXPECT_EQ(listed["e/one"].ETag, "a97e73ad8da7f7f1a31b27954166f315");  // md5 of "first body"
  EXPECT_EQ(listed["e/one"].Size, 10);
  std::string body;
  auto got = c->GetETag(bg, "e/one", [&](std::string_view chunk) {
    body.append(chunk);
    return base::Status();
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(body, "first body");
  EXPECT_EQ(got->Length, 10);
  EXPECT_EQ(got->ETag, listed["e/one"].ETag);
  // Rewritten: a new ETag in both.
  ASSERT_TRUE(c->Put(bg, "e/one", "second body", "text/plain").ok());
  // The body is of no interest here, so the sink accepts and discards it.
  auto again = c->GetETag(bg, "e/one", [](std::string_view) { return base::Status(); });
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->ETag, got->ETag);
}

// Proves that List follows continuation tokens, keeps to its prefix and stops when the callback
// says so.
TEST(Client, ListingAcrossPages) {
  REQUIRE_STORE();
  auto c = FreshBucket();
  ASSERT_TRUE(c);
  const auto bg = base::Context::Background();
  std::map<std::string, int64_t> want;
  for (int i = 0; i < 7; ++i) {
    // Odd keys get a blank and a plus sign, characters that need escaping, and each object's size
    // equals its number, so k0 is empty and k5 has 5 bytes.
    const std::string key = "pre/k" + std::to_string(i) + (i % 2 ? " odd+" : "");
    ASSERT_TRUE(c->Put(bg, key, std::string(static_cast<size_t>(i), 'x'), "").ok());
    want[key] = i;
  }
  // Lies outside the prefix; if it were listed, the maps would differ.
  ASSERT_TRUE(c->Put(bg, "other/x", "y", "").ok());
  // Seven keys in pages of three come as 3, 3 and 1, hence the three requests expected below.
  Store::Get().Control("page", Json{{"size", 3}});
  std::map<std::string, int64_t> got;
  auto listed = c->List(bg, "pre/", [&](const std::string& k, int64_t size) {
    got[k] = size;
    return base::Status();
  });
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(got, want);
  int lists = 0;
  // Counts successful GETs alone, because the log also holds the PUTs that created the bucket and
  // the objects.
  for (const auto& e : Store::Get().Log()) lists += e["method"] == "GET" && e["status"] == 200;
  EXPECT_EQ(lists, 3);
  // The caller's error ends the listing.
  int seen = 0;
  auto stopped = c->List(bg, "pre/", [&](const std::string&, int64_t) {
    // The error is raised on the second object of a three-object page, so seen staying at 2 shows
    // that the rest of that page is not handed over either.
    return ++seen == 2 ? base::Error("enough") : base::Status();
  });
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(seen, 2);
}

TEST(Client, ListingAnswersThatAreNotTheListing) {
  REQUIRE_STORE();
  auto c = FreshBucket();
  ASSERT_TRUE(c);
  // Left without its closing root tag on purpose: used alone it is an answer cut short, and the
  // cases that need a whole document append the rest.
  const std::string one = "<ListBucketResult><Contents><Key>pre/a</Key><Size>1</Size></Contents>";
  struct Case {
    std::string body;
    std::string err;   // empty: the listing succeeds
    std::string keys;  // the keys handed over, joined by ","
  };
  // The depth rules of the XML handlers decide the last two cases: under a root named Other,
  // Contents is still at depth 2 and is read, while inside Deep it is at depth 3 and is passed
  // over.
  const Case cases[] = {
      {"not xml at all", "s3 LIST pre/: XML syntax error on line 1: syntax error", ""},
      {one, "s3 LIST pre/: XML syntax error on line 1: no element found", "" },
      {"<ListBucketResult><Contents><Key>pre/a</Key><Size>big</Size></Contents></ListBucketResult>",
       "s3 LIST pre/: a listed size is not an integer", ""},
      // A page that says it is truncated but gives no token ends the listing.
      {one + "<IsTruncated>true</IsTruncated></ListBucketResult>", "", "pre/a"},
      {one + "<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken></ListBucketResult>", "",
       "pre/a"},
      // Elements the listing does not read, and nested elements of the same names, are passed over.
      {"<Other><Contents><Key>x</Key><Size>1</Size></Contents></Other>", "", "x"},
      {"<ListBucketResult><Name>b</Name><Deep><Contents><Key>y</Key><Size>2</Size></Contents></Deep>"
       "</ListBucketResult>", "", ""},
  };
  Store& s = Store::Get();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Drops the requests and faults of the previous case, so the log count below covers this
    // listing alone.
    s.Clear();
    // Answers one GET with status 200 and the case's body, so the failure must come from parsing
    // and not from the status.
    s.Fault(Json{{"kind", "status"}, {"code", 200}, {"count", 1}, {"method", "GET"}, {"body", k.body}});
    std::string keys;
    auto st = c->List(base::Context::Background(), "pre/", [&](const std::string& key, int64_t) {
      keys += (keys.empty() ? "" : ",") + key;
      return base::Status();
    });
    // A successful listing has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(st.message(), k.err);
    // A page that fails to parse hands over no keys, even if a complete object came before the
    // fault.
    EXPECT_EQ(keys, k.keys);
    // One request means that a malformed answer is not retried and that a missing token does not
    // lead to another page.
    EXPECT_EQ(s.Log().size(), 1u);
  }
  // A store that answers a continuation token with the same token would be asked again forever:
  // the listing ends with an error at the first repeat.
  s.Clear();
  // Six answers are prepared although two should be used, so it is the client that ends the
  // listing and not the fixture running out.
  s.Fault(Json{{"kind", "status"}, {"code", 200}, {"count", 6}, {"method", "GET"},
               {"body", one + "<IsTruncated>true</IsTruncated><NextContinuationToken>again</NextContinuationToken>"
                              "</ListBucketResult>"}});
  std::string keys;
  auto st = c->List(base::Context::Background(), "pre/", [&](const std::string& key, int64_t) {
    keys += (keys.empty() ? "" : ",") + key;
    return base::Status();
  });
  EXPECT_EQ(st.message(), "s3 LIST pre/: the store repeated its continuation token");
  // The key appears twice because the first page's token differs from the empty starting token.
  // The repeat is noticed on the second page, after its objects were handed over.
  EXPECT_EQ(keys, "pre/a,pre/a");
  EXPECT_EQ(s.Log().size(), 2u);
}

TEST(Client, RetriesServerErrorsButNotOtherRefusals) {
  REQUIRE_STORE();
  auto c = FreshBucket();
  ASSERT_TRUE(c);
  Store& s = Store::Get();
  std::vector<std::chrono::milliseconds> waits;
  Options o = s.ClientOptions();
  // Records the wait instead of sleeping; returning true tells the client to go on with the next
  // attempt.
  o.Wait = [&](const base::Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    return true;
  };
  // A second client on the bucket that FreshBucket made, since the recording Wait has to be in the
  // options before New.
  auto client = Client::New(c->Bucket(), o);
  ASSERT_TRUE(client.ok());
  Client& cl = **client;
  const auto bg = base::Context::Background();
  struct Case {
    int code;
    // How many PUTs in a row the store answers with code before it works normally again.
    int times;
    bool ok;
    size_t attempts;
  };
  // Four attempts are the limit: three 503 answers leave the fourth to succeed, while four use up
  // all attempts and fail. A 500 followed by success takes two attempts, and a 403 is final after
  // one.
  const Case cases[] = {{503, 3, true, 4}, {429, 3, true, 4}, {503, 4, false, 4}, {500, 1, true, 2},
                        {403, 1, false, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    s.Clear();
    waits.clear();
    s.Fault(Json{{"kind", "status"}, {"code", k.code}, {"count", k.times}, {"method", "PUT"},
                 {"error", k.code == 403 ? "AccessDenied" : "SlowDown"}});
    auto st = cl.Put(bg, "r", "x", "");
    EXPECT_EQ(st.ok(), k.ok) << st.message();
    EXPECT_EQ(s.Log().size(), k.attempts);
    std::vector<std::chrono::milliseconds> want = {std::chrono::milliseconds(500), std::chrono::milliseconds(2000),
                                                   std::chrono::milliseconds(4500)};
    // There is one wait fewer than attempts: four attempts expect 500, 2000 and 4500 ms, two
    // expect 500 ms, and one expects none.
    want.resize(k.attempts - 1);
    EXPECT_EQ(waits, want);
    if (!k.ok) {
      // The error must still carry the store's status after the retries are spent.
      EXPECT_EQ(st.As<Error>()->Status, k.code);
    }
  }
  // An exchange without an answer is tried again too.
  s.Clear();
  s.Fault(Json{{"kind", "cut_request"}, {"after", 1}, {"count", 1}, {"method", "PUT"}});
  // Success shows that the second attempt sent the body from its beginning, which the comparison
  // of the stored content confirms.
  EXPECT_TRUE(cl.Put(bg, "cut", std::string(100000, 'c'), "").ok());
  EXPECT_EQ(GetAll(cl, "cut"), std::string(100000, 'c'));
  // A wrong secret is refused by the front with the store's answer, which names the token it
  // echoed nowhere in the error.
  Options wrong = s.ClientOptions();
  // The access key is the right one and the secret alone is wrong, so the refusal is about the
  // signature.
  wrong.Creds = [](const base::Context&) -> base::Result<Credentials> {
    return Credentials{testing::kAccess, "not-the-secret", "echoed-token", {}};
  };
  auto w = Client::New(c->Bucket(), wrong);
  ASSERT_TRUE(w.ok());
  auto refused = (*w)->Put(bg, "w", "x", "");
  EXPECT_EQ(refused.message(), "s3 PUT w: HTTP 403 SignatureDoesNotMatch");
  // The refusal's body stays available in the error, so it must not contain the secret used for
  // signing.
  EXPECT_EQ(refused.As<Error>()->Body.find("not-the-secret"), std::string::npos);
  // A cancelled context ends the waits.
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  // The client still has the Wait that returns true, so it is the context itself that must end the
  // call, with an error recognisable as a cancellation.
  EXPECT_TRUE(cl.Put(ctx, "never", "x", "").Is(base::ErrCanceled));
}

// Builds clients and compares addresses without sending a request, so no store is needed.
TEST(Client, NewAndOpenAddressing) {
  Options o;
  // Answers for AWS_DEFAULT_REGION alone, which makes New pass over the unset AWS_REGION and stop
  // before its built-in default.
  o.Env = [](const std::string& k) -> std::optional<std::string> {
    if (k == "AWS_DEFAULT_REGION") return "eu-central-1";
    return std::nullopt;
  };
  // Empty credentials will do, because nothing here is signed; setting them also keeps New from
  // building the default chain.
  o.Creds = [](const base::Context&) -> base::Result<Credentials> { return Credentials{}; };
  auto v = Client::New("bk", o);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)->Region(), "eu-central-1");
  EXPECT_EQ((*v)->objectURL("a b/c+d"), "https://bk.s3.eu-central-1.amazonaws.com/a%20b/c%2Bd");
  o.PathStyle = true;
  o.Region = "us-west-2";
  // Path style without an endpoint: the bucket moves from the host into the path, and the Region
  // option wins over the environment.
  EXPECT_EQ((*Client::New("bk", o))->objectURL("k"), "https://s3.us-west-2.amazonaws.com/bk/k");
  o.PathStyle = false;
  o.Endpoint = "http://127.0.0.1:9//";
  // Both trailing slashes of the endpoint are gone, and path style applies although PathStyle is
  // false, because an endpoint implies it.
  EXPECT_EQ((*Client::New("bk", o))->objectURL("x/y"), "http://127.0.0.1:9/bk/x/y");
  auto opened = Open("s3://bk//pre/fix/", o);
  ASSERT_TRUE(opened.ok());
  // The extra slash before the prefix and the one behind it are both removed.
  EXPECT_EQ(opened->second, "pre/fix");
  EXPECT_EQ(Client::New("", o).status().message(), "s3lite: empty bucket");
  // The refusal comes from ParseURI and reaches the caller unchanged; New is not called.
  EXPECT_EQ(Open("s3:///x", o).status().message(), "no bucket in \"s3:///x\"");
}

// Expiry texts of the metadata service. Each text is a string of its own whose buffer holds just
// its bytes and the closing NUL, so a read past them is caught by the address sanitizer.
TEST(Credentials, ExpiryTextsAreReadWithinTheirBytes) {
  using std::chrono::system_clock;
  const auto at = [](int64_t s) { return system_clock::time_point(std::chrono::seconds(s)); };
  // An offset is taken away from the written time: "+01:30" is 5400 seconds earlier in UTC and
  // "-02:00" is 7200 later. Incomplete offsets, trailing text, hour 24, a missing zone and a year
  // past the clock's range all give no time.
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", at(1767323045)},
      {"2026-01-02T03:04:05.123456Z", at(1767323045)},
      {"2026-01-02T03:04:05+01:30", at(1767323045 - 5400)},
      {"2026-01-02T03:04:05-02:00", at(1767323045 + 7200)},
      {"2026-01-02T03:04:05+1:2", std::nullopt},
      {"2026-01-02T03:04:05+01:2", std::nullopt},
      {"2026-01-02T03:04:05+", std::nullopt},
      {"2026-01-02T03:04:05-01", std::nullopt},
      {"2026-01-02T03:04:05+01:30x", std::nullopt},
      {"2026-01-02T03:04:05+24:00", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"5372-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text(c.text);
    EXPECT_EQ(ParseRFC3339(text), c.want) << c.text;
  }
}

// Walks through the sources in their order of precedence, disabling the earlier ones to reach the
// next. A new chain is made for each stage, because a chain that has found credentials without an
// expiry keeps returning them.
TEST(Credentials, ChainOfEnvironmentFileAndMetadataService) {
  auto dir = base::MakeTempDir("s3lite-creds");
  ASSERT_TRUE(dir.ok());
  // Home directory, credentials file and metadata endpoint all point at places that hold nothing,
  // so settings of the machine running the test cannot supply credentials.
  std::map<std::string, std::string> env{{"HOME", *dir},
                                         {"AWS_SHARED_CREDENTIALS_FILE", *dir + "/none"},
                                         {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}};
  // Refers to the map instead of copying it, so edits to env below are visible to chains made
  // earlier as well.
  EnvFunc get = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const auto bg = base::Context::Background();
  // Nothing answers.
  auto none = DefaultChain(get)(bg);
  ASSERT_FALSE(none.ok());
  // rfind with position 0 tests for a prefix; the reason in parentheses depends on how the
  // connection failed and is left out.
  EXPECT_EQ(none.status().message().rfind("no AWS credentials: not in the environment, no ~/.aws/credentials, and no instance role (", 0), 0u)
      << none.status().message();
  // The environment first, even without a secret; later changes are not seen.
  env["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  auto chain = DefaultChain(get);
  auto first = chain(bg);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->AccessKey, "ENVKEY");
  EXPECT_EQ(first->SecretKey, "");
  env["AWS_ACCESS_KEY_ID"] = "OTHER";
  // The variable has changed, but the chain answers from its cache, since credentials from the
  // environment have no expiry.
  EXPECT_EQ(chain(bg)->AccessKey, "ENVKEY");
  // Must be removed, or the environment would still win over the file.
  env.erase("AWS_ACCESS_KEY_ID");
  // Then the shared file.
  ASSERT_TRUE(base::WriteFile(*dir + "/creds", "[default]\naws_access_key_id=FILEKEY\naws_secret_access_key=fs\n").ok());
  env["AWS_SHARED_CREDENTIALS_FILE"] = *dir + "/creds";
  EXPECT_EQ(DefaultChain(get)(bg)->AccessKey, "FILEKEY");
  env["AWS_SHARED_CREDENTIALS_FILE"] = *dir + "/none";
  // Then the metadata service, renewed when fewer than 300 seconds remain.
  for (int offset : {200, 3600}) {
    SCOPED_TRACE(offset);
    // Belongs to the loop body, so each offset gets its own metadata service and its key numbering
    // starts again at KEY1.
    testing::Proc imds;
    const int port = imds.Start({"/usr/bin/python3", testing::SourceDir() + "/engine/s3lite/testdata/imds.py",
                                 "the-role", std::to_string(offset)});
    ASSERT_GT(port, 0);
    env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(port);
    auto meta = DefaultChain(get);
    auto a = meta(bg);
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->AccessKey, "KEY1");
    EXPECT_EQ(a->SecretKey, "imds-secret");
    EXPECT_EQ(a->SessionToken, "imds-session");
    // A default Expiry would count as no expiry, and the renewal below could not happen.
    EXPECT_NE(a->Expiry, std::chrono::system_clock::time_point{});
    auto b = meta(bg);
    ASSERT_TRUE(b.ok());
    // With 200 seconds left, below the 300 second margin, the second call fetches again and gets
    // KEY2; with 3600 left it is answered from the cache with KEY1.
    EXPECT_EQ(b->AccessKey, offset < 300 ? "KEY2" : "KEY1");
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace vexil::s3lite
