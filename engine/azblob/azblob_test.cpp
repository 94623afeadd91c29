// The Blob service client against azurite (the Azure Storage emulator), which checks every
// Shared Key signature, and its pieces on fixed inputs.
#include "azblob/azblob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "azblob/azfixture_test.h"
#include "base/encoding.h"
#include "base/files.h"

namespace vexil::azblob {
namespace {

using testing::Azurite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Together with the process id this gives each test its own container name, even when several test
// processes share one emulator.
std::atomic<int> gContainer{0};

std::unique_ptr<Client> NewContainer(Options o = Azurite::Get().ClientOptions()) {
  auto c = Client::New("box" + std::to_string(::getpid()) + "-" + std::to_string(gContainer++), o);
  // EXPECT is used because the fatal ASSERT macros need a function that returns void.
  EXPECT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE((*c)->CreateContainer(base::Context::Background()).ok());
  return std::move(*c);
}

// Computes the digest directly with OpenSSL, so the MD5 of a listing is checked against a value
// that did not pass through the client's parser.
std::string md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

TEST(AzblobEmulator, ListsByPageGetsRangesPutsAndDeletes) {
  REQUIRE_AZURITE();
  const auto& ctx = base::Context::Background();
  Options o = Azurite::Get().ClientOptions();
  o.ListPageSize = 2;  // five blobs under the prefix: three pages joined by markers
  auto c = NewContainer(o);
  // The space, the "+" and the nested slash make the signed path depend on Escape: a mismatch
  // between the address and the signature would be refused.
  for (const char* n : {"data/a.parquet", "data/b c.parquet", "data/d/e.parquet", "data/f", "data/g+h"})
    ASSERT_TRUE(c->Put(ctx, n, std::string("body of ") + n, "application/octet-stream").ok()) << n;
  // This name shares "data" but not "data/", so it must not show up in the listing below. The
  // empty content type also covers a Put without that header.
  ASSERT_TRUE(c->Put(ctx, "data2/x", "sibling", "").ok());
  std::string dir = *base::MakeTempDir("azblob");
  ASSERT_TRUE(base::WriteFile(dir + "/f", std::string(100000, 'z')).ok());
  ASSERT_TRUE(c->PutFile(ctx, "big/file", dir + "/f", "application/octet-stream").ok());
  (void)base::RemoveAll(dir);

  std::vector<std::string> names;
  std::vector<BlobInfo> infos;
  ASSERT_TRUE(c->List(ctx, "data/", [&](const BlobInfo& b) {
                 names.push_back(b.Name);
                 infos.push_back(b);
                 return base::OkStatus();
               }).ok());
  // ElementsAre checks order as well as content, so a page lost, repeated or swapped at a marker
  // would fail here.
  EXPECT_THAT(names, ElementsAre("data/a.parquet", "data/b c.parquet", "data/d/e.parquet", "data/f", "data/g+h"));
  EXPECT_EQ(infos[1].Size, static_cast<int64_t>(std::string("body of data/b c.parquet").size()));
  EXPECT_EQ(infos[1].MD5, md5Hex("body of data/b c.parquet"));
  EXPECT_FALSE(infos[1].ETag.empty());

  std::string got;
  auto sink = [&](std::string_view chunk) {
    got.append(chunk);
    return base::OkStatus();
  };
  auto whole = c->Get(ctx, "data/b c.parquet", sink);
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(got, "body of data/b c.parquet");
  // One ETag comes from a response header and the other from the listing XML; they match only if
  // both lose their quotes.
  EXPECT_EQ(whole->ETag, infos[1].ETag);
  got.clear();
  // The request asks for bytes 99990 to 100009, but the last byte of the file is 99999, so ten
  // bytes come back.
  ASSERT_TRUE(c->Get(ctx, "big/file", sink, 99990, 20).ok());
  EXPECT_EQ(got, std::string(10, 'z'));  // a range past the end is cut at the end
  got.clear();
  // In "body of data/g+h" the four bytes from index 3 are "y", a space, "o" and "f".
  ASSERT_TRUE(c->Get(ctx, "data/g+h", sink, 3, 4).ok());
  EXPECT_EQ(got, "y of");

  ASSERT_TRUE(c->Delete(ctx, "data/f").ok());
  ASSERT_TRUE(c->Delete(ctx, "data/f").ok());  // gone already: no error
  auto missing = c->Get(ctx, "data/f", sink);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(NotFound(missing.status()));
  // The code in the message shows that the error body was read, not only the status.
  EXPECT_THAT(missing.status().message(), HasSubstr("azure GET data/f: HTTP 404 BlobNotFound"));

  // A request signed with another key is refused, and the error names why.
  Options wrong = Azurite::Get().ClientOptions();
  // The key is valid Base64, so New accepts it and the refusal has to come from the service.
  wrong.Key = base::Base64Encode("not the account's key at all....");
  auto bad = Client::New(c->Container(), wrong);
  ASSERT_TRUE(bad.ok());
  auto refused = (*bad)->List(ctx, "", [](const BlobInfo&) { return base::OkStatus(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("HTTP 403"));
  // The error text must not carry the key, since such messages may end up in logs.
  EXPECT_THAT(refused.message(), ::testing::Not(HasSubstr(wrong.Key)));
}

// The rows cover a full answer behind a byte-order mark, an empty last page, a size with trailing
// letters and a body that is not XML. For failing rows only the failure itself is checked.
TEST(AzblobPieces, ListingAnswers) {
  struct Case {
    const char* body;
    bool ok;
    size_t blobs;
    const char* marker;
  } cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><EnumerationResults><Blobs><Blob><Name>a/b</Name><Properties>"
       "<Content-Length>12</Content-Length><Etag>\"0x8D\"</Etag><Content-MD5>1B2M2Y8AsgTpgAmY7PhCfg==</Content-MD5>"
       "</Properties></Blob></Blobs><NextMarker>m2</NextMarker></EnumerationResults>",
       true, 1, "m2"},
      {"<EnumerationResults><Blobs/><NextMarker/></EnumerationResults>", true, 0, ""},
      {"<EnumerationResults><Blobs><Blob><Name>x</Name><Properties><Content-Length>12x</Content-Length>"
       "</Properties></Blob></Blobs></EnumerationResults>",
       false, 0, ""},
      {"not xml", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseListing(c.body);
    ASSERT_EQ(p.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(p->Blobs.size(), c.blobs);
    EXPECT_EQ(p->NextMarker, c.marker);
  }
  auto p = ParseListing(cases[0].body);
  EXPECT_EQ(p->Blobs[0].Name, "a/b");
  EXPECT_EQ(p->Blobs[0].Size, 12);
  EXPECT_EQ(p->Blobs[0].ETag, "0x8D");
  // This is the MD5 of empty input: the same 16 bytes that the listing carries in Base64, written
  // as lower-case hex.
  EXPECT_EQ(p->Blobs[0].MD5, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(AzblobPieces, ConnectionStringAndStringToSign) {
  // The input mixes spaces around fields, an empty piece between two semicolons and a piece
  // without "=", and only the three named fields may remain.
  auto f = ParseConnectionString(" AccountName=acct; AccountKey=a2V5==;BlobEndpoint=http://h:1/acct;;junk ");
  EXPECT_EQ(f["AccountName"], "acct");
  EXPECT_EQ(f["AccountKey"], "a2V5==");  // "=" inside a value stays
  EXPECT_EQ(f["BlobEndpoint"], "http://h:1/acct");
  EXPECT_EQ(f.size(), 3u);

  SignInput in;
  in.Method = "GET";
  in.Path = "/acct/box/a%20b";
  // "Comp" and "X-Ms-Date" are spelled with capitals and the entries are out of order, so the
  // expected text shows both the lower-casing and the sorting.
  in.Query = {{"restype", "container"}, {"Comp", "list"}, {"prefix", "p/q"}};
  in.Headers = {{"x-ms-version", "2021-08-06"}, {"X-Ms-Date", "Thu, 17 Dec 2026 01:00:00 GMT"},
                {"Content-Length", "0"}, {"x-ms-range", "bytes=0-9"}};
  // Twelve newlines follow GET: one ends the method and eleven stand for empty header slots, the
  // zero Content-Length among them. The account appears twice because the path already begins with
  // it.
  EXPECT_EQ(StringToSign(in, "acct"),
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Thu, 17 Dec 2026 01:00:00 GMT\nx-ms-range:bytes=0-9\n"
            "x-ms-version:2021-08-06\n/acct/acct/box/a%20b\ncomp:list\nprefix:p/q\nrestype:container");
  EXPECT_FALSE(Authorization(in, "acct", "not base64!").ok());
  EXPECT_EQ(HTTPDate(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace vexil::azblob
