/*
 * Checks URI parsing, escaping, error text and masking, the credentials file and request signing.
 * The simpler tests compare results with fixed tables and literals, while the file test writes
 * credentials into a temporary directory and steers sharedFile through a map that takes the place
 * of the environment. The signing test hands its cases as JSON to a Python script, reads back one
 * Authorization value per line and compares them, in case order, with what Sign returns. That test
 * therefore needs the source directory in the environment and a working python3.
 */
#include "s3lite/s3lite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/json.h"

namespace vexil::s3lite {
namespace {

using base::Json;

// Leaves Code empty, because MakeError fills it from the body.
Error Answer(std::string op, std::string key, int status, std::string body) {
  Error e;
  e.Op = std::move(op);
  e.Key = std::move(key);
  e.Status = status;
  e.Body = std::move(body);
  return e;
}

TEST(ParseURI, Table) {
  struct Case {
    // A non-empty err marks a case that must fail; its bucket and prefix are then not looked at.
    std::string uri, bucket, prefix, err;
  };
  const Case cases[] = {
      {"s3://bucket", "bucket", "", ""},
      {"s3://bucket/", "bucket", "", ""},
      {"s3://b//a//b//", "b", "a//b", ""},
      {"s3://b/p/q", "b", "p/q", ""},
      {"s3:///p", "", "", "no bucket in \"s3:///p\""},
      {"s3://", "", "", "no bucket in \"s3://\""},
      {"S3://b/p", "", "", "not an s3:// URI: \"S3://b/p\""},
      {"s3:", "", "", "not an s3:// URI: \"s3:\""},
      {"https://b/p", "", "", "not an s3:// URI: \"https://b/p\""},
  };
  for (const auto& c : cases) {
    auto r = ParseURI(c.uri);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.uri;
      EXPECT_EQ(r.status().message(), c.err);
      continue;
    }
    // A failed parse has no value to read, so the test has to end here before r is dereferenced.
    ASSERT_TRUE(r.ok()) << c.uri << ": " << r.status().message();
    EXPECT_EQ(r->first, c.bucket) << c.uri;
    EXPECT_EQ(r->second, c.prefix) << c.uri;
  }
}

TEST(AwsEscape, Table) {
  // The accented letter is two bytes in UTF-8, C3 and A9, and each is escaped by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"\u00e9t\u00e9", "%C3%A9t%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(awsEscape(in), want) << in;
}

TEST(Error, TextUsesCodeOrTrimmedBodyAndMasksSecrets) {
  Credentials creds{"AKID", "s3cr3t-key", "tok-en", {}};
  base::Status withCode = MakeError(
      Answer("GET", "k", 403, "<Error><Code>SignatureDoesNotMatch</Code><CanonicalRequest>x-amz-security-token:tok-en</CanonicalRequest><Key>s3cr3t-key</Key></Error>"),
      creds);
  EXPECT_EQ(withCode.message(), "s3 GET k: HTTP 403 SignatureDoesNotMatch");
  const Error* e = withCode.As<Error>();
  ASSERT_NE(e, nullptr);
  // The token stands in the CanonicalRequest element and the secret key in the Key element;
  // neither may survive in the stored detail.
  EXPECT_EQ(e->Body.find("tok-en"), std::string::npos);
  EXPECT_EQ(e->Body.find("s3cr3t-key"), std::string::npos);
  EXPECT_FALSE(NotFound(withCode));

  // 304 bytes in all: trimming leaves 300 x's and the cut leaves 200. Cutting before trimming
  // would leave only 198.
  const std::string longBody = "  " + std::string(300, 'x') + "  ";
  base::Status noCode = MakeError(Answer("PUT", "key", 500, longBody), creds);
  EXPECT_EQ(noCode.message(), "s3 PUT key: HTTP 500 " + std::string(200, 'x'));
  // NotFound goes by the status number, so an empty body is enough, and it must still find the
  // Error beneath the added context.
  base::Status missing = base::Wrap(MakeError(Answer("GET", "k", 404, ""), creds), "fetching");
  EXPECT_TRUE(NotFound(missing));
  // Neither secret occurs in this body, so masking leaves its length alone and 4096 comes from the
  // cut.
  base::Status big = MakeError(Answer("GET", "k", 400, std::string(10000, 'b')), creds);
  EXPECT_EQ(big.As<Error>()->Body.size(), 4096u);
}

TEST(SharedFile, ProfilesAndSections) {
  auto dir = base::MakeTempDir("s3lite-test");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/credentials";
  // The lines probe one rule each: a key before the first heading is ignored, "[profile work]" is
  // not "[work]", spaces around names and values are dropped, "[half]" lacks a secret, and
  // "[default]" appears twice.
  ASSERT_TRUE(base::WriteFile(path,
                              "aws_access_key_id = OUTSIDE\n"
                              "[default]\n"
                              "aws_access_key_id = DEF\n"
                              "aws_secret_access_key=defsecret\n"
                              "[profile work]\n"
                              "aws_access_key_id = WRONG\n"
                              "aws_secret_access_key = wrong\n"
                              "[work]\n"
                              "  aws_access_key_id= WORK \n"
                              "aws_secret_access_key = worksecret\n"
                              "aws_session_token = worktoken\n"
                              "[half]\n"
                              "aws_access_key_id = HALF\n"
                              "[default]\n"
                              "aws_secret_access_key = later\n")
                  .ok());
  std::map<std::string, std::string> env{{"AWS_SHARED_CREDENTIALS_FILE", path}};
  // Captures env by reference, so the changes made to the map below show up in the next sharedFile
  // call.
  EnvFunc get = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto def = sharedFile(get);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->AccessKey, "DEF");
  // The second [default] section replaces only the secret; the access key stays as the first one
  // set it.
  EXPECT_EQ(def->SecretKey, "later");
  env["AWS_PROFILE"] = "work";
  auto work = sharedFile(get);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->AccessKey, "WORK");
  EXPECT_EQ(work->SecretKey, "worksecret");
  EXPECT_EQ(work->SessionToken, "worktoken");
  env["AWS_PROFILE"] = "half";
  // The secret that follows [half] in the file sits under [default], so it must not complete this
  // profile.
  EXPECT_FALSE(sharedFile(get));
  env["AWS_PROFILE"] = "none";
  EXPECT_FALSE(sharedFile(get));
  // The home directory's file when no path is given.
  env.erase("AWS_SHARED_CREDENTIALS_FILE");
  // An empty name counts as unset, which selects "default" again.
  env["AWS_PROFILE"] = "";
  env["HOME"] = *dir;
  // There is no .aws directory yet, so the file cannot be opened and the result is none.
  EXPECT_FALSE(sharedFile(get));
  ASSERT_TRUE(base::MakeDirs(*dir + "/.aws", 0700).ok());
  ASSERT_TRUE(base::WriteFile(*dir + "/.aws/credentials", "[default]\naws_access_key_id=H\naws_secret_access_key=S\n").ok());
  auto home = sharedFile(get);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->AccessKey, "H");
  (void)base::RemoveAll(*dir);
}

// Known answers: every signature equals what botocore, an independent signer, computes for the
// same request at the same pinned time and key.
TEST(Sign, MatchesAnIndependentSigner) {
  const char* src = std::getenv("QF_SOURCE_DIR");
  // Must end the test when the variable is unset, as the next line builds a string from the
  // pointer.
  ASSERT_NE(src, nullptr) << "QF_SOURCE_DIR is set by ctest";
  const std::string script = std::string(src) + "/engine/s3lite/testdata/sigv4_ref.py";
  // 2026-01-02T03:04:05Z
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  const Credentials plain{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  // The secret and token contain '/', '+' and '=', which have to enter the signature unescaped.
  const Credentials withToken{"ASIAEXAMPLE", "c2VjcmV0/key+", "FwoGZXIvYXdzE//token=", {}};
  const std::string emptyHash = hexSHA("");
  struct Case {
    SignInput in;
    Credentials creds;
  };
  const std::string host = "127.0.0.1:9000";
  // Escapes a key segment by segment, since awsEscape would also escape the slashes. "dir/a b+c"
  // becomes "/bucket/dir/a%20b%2Bc".
  auto path = [](const std::string& key) {
    std::string out = "/bucket";
    size_t start = 0;
    for (;;) {
      size_t slash = key.find('/', start);
      out += "/" + awsEscape(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return out;
  };
  // The cases vary what enters the signature: with and without a token, hashed and unsigned
  // payloads, a query given out of sorted order, a key with spaces and non-ASCII letters, and a
  // bucket path alone. A content length of "0" is a non-empty string, so it is signed.
  const std::vector<Case> cases = {
      {{"PUT", host, path("p/blobs/abc"), {}, "application/octet-stream", "11", hexSHA("hello world")}, withToken},
      {{"GET", host, path("p/blobs/abc"), {}, "", "", std::string(kUnsignedPayload)}, plain},
      {{"HEAD", host, path("p/probe"), {}, "", "", std::string(kUnsignedPayload)}, plain},
      {{"DELETE", host, path("p/blobs/abc"), {}, "", "", std::string(kUnsignedPayload)}, withToken},
      {{"GET", host, "/bucket/", {{"list-type", "2"}, {"prefix", "p/blobs/"}, {"continuation-token", "1/a+b=="}}, "", "", std::string(kUnsignedPayload)}, plain},
      {{"PUT", host, path("dir/a b+c/\u00e9t\u00e9.txt"), {}, "", "0", emptyHash}, plain},
      {{"PUT", host, "/bucket", {}, "", "", emptyHash}, withToken},
  };
  Json list = Json::array();
  for (const auto& c : cases) {
    Json headers = Json::object();
    for (const auto& [k, v] : Sign(c.in, c.creds, "eu-west-1", at)) {
      // Only these three are passed on as headers; the token, payload hash and time travel in
      // fields of their own. The signature from Sign is left out, so the script's answer cannot be
      // copied from it.
      if (k == "Host" || k == "Content-Type" || k == "Content-Length") headers[k] = v;
    }
    std::string query;
    // Keeps the order of the case, unsorted, so the sorting in CanonicalRequest is put to the test
    // as well.
    for (const auto& [k, v] : c.in.Query) query += (query.empty() ? "?" : "&") + awsEscape(k) + "=" + awsEscape(v);
    list.push_back(Json{{"method", c.in.Method}, {"url", "http://" + host + c.in.Path + query},
                        {"headers", headers}, {"payload", c.in.PayloadHash},
                        {"access", c.creds.AccessKey}, {"secret", c.creds.SecretKey},
                        {"token", c.creds.SessionToken}, {"region", "eu-west-1"},
                        {"timestamp", "20260102T030405Z"}});
  }
  auto dir = base::MakeTempDir("s3lite-sign");
  ASSERT_TRUE(dir.ok());
  const std::string in = *dir + "/cases.json";
  ASSERT_TRUE(base::WriteFile(in, base::CanonicalJson(list)).ok());
  const std::string cmd = "/usr/bin/python3 " + script + " < " + in;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output is read to its end before this call, so the script is not left writing to a closed
  // pipe. A non-zero exit status ends the test before the output is compared.
  ASSERT_EQ(::pclose(p), 0) << "python3-botocore is installed by scripts/setup; output: " << out;
  (void)base::RemoveAll(*dir);
  // Line i of the output belongs to case i, and start moves past each newline as the lines are
  // consumed. Too few lines end the test with the output shown.
  size_t start = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << out;
    const std::string want = out.substr(start, nl - start);
    start = nl + 1;
    // Stays empty if Sign returns no Authorization header, which then shows up as a mismatch.
    std::string got;
    for (const auto& [k, v] : Sign(cases[i].in, cases[i].creds, "eu-west-1", at)) {
      if (k == "Authorization") got = v;
    }
    // On a mismatch the canonical request is printed, as a wrong signature alone does not tell
    // which part differs. The time literal has to match the pinned second in at.
    EXPECT_EQ(got, want) << "case " << i << "\n"
                         << CanonicalRequest(cases[i].in, "20260102T030405Z", true, cases[i].creds.SessionToken);
  }
  // The date header is the pinned time in the basic form.
  for (const auto& [k, v] : Sign(cases[1].in, plain, "eu-west-1", at)) {
    if (k == "X-Amz-Date") {
      EXPECT_EQ(v, "20260102T030405Z");
    }
  }
}

}  // namespace
}  // namespace vexil::s3lite
