#include "sync/frames.h"

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "secure/test_conns.h"
#include "sync/replica.h"

namespace vexil::sync {
namespace {

// An operation whose JSON record is exactly json_len bytes long.
ops::Op OpOfJsonSize(size_t json_len, int64_t seq = 1) {
  ops::Op op;
  op.NodeID = std::string(64, 'a');
  op.Seq = seq;
  op.TS = 1700000000000;
  op.Type = "file_add";
  op.Sig = std::string(128, 'b');
  op.Pubkey = std::string(64, 'c');
  size_t base_len = ops::ToJson(op).size();
  EXPECT_GE(json_len, base_len);
  op.Body = std::string(json_len - base_len, 'x');
  EXPECT_EQ(ops::ToJson(op).size(), json_len);
  return op;
}

TEST(BatchOps, EmptyList) {
  OpsBatch b = batchOps({});
  EXPECT_TRUE(b.batch.empty());
  EXPECT_FALSE(b.more);
}

TEST(BatchOps, RunningSizeAccounting) {
  std::vector<ops::Op> three = {OpOfJsonSize(400, 1), OpOfJsonSize(400, 2), OpOfJsonSize(400, 3)};
  struct Case {
    size_t limit;
    size_t want_n;
    bool want_more;
  };
  // Running sizes: 2 + 401 = 403, 804, 1205.
  const Case cases[] = {
      {1205, 3, false},  // exactly at the limit: the whole list
      {1204, 2, true},   // one byte less: the last operation waits
      {804, 2, true},
      {803, 1, true},
      {403, 1, true},
      {402, 1, true},    // the first operation alone crosses: it goes alone
      {10, 1, true},
  };
  for (const auto& c : cases) {
    OpsBatch b = batchOps(three, c.limit);
    EXPECT_EQ(b.batch.size(), c.want_n) << c.limit;
    EXPECT_EQ(b.more, c.want_more) << c.limit;
    // What goes is the prefix, in order.
    for (size_t i = 0; i < b.batch.size(); ++i) EXPECT_EQ(b.batch[i], three[i]);
    // The JSON array of a batch that fits is one byte shorter than the running size.
    if (b.batch.size() > 1) {
      EXPECT_LE(OpsJSON(b.batch).size() + 1, c.limit);
    }
  }
  // A single operation past the limit: alone, and more only when others follow.
  OpsBatch one = batchOps({three[0]}, 10);
  EXPECT_EQ(one.batch.size(), 1u);
  EXPECT_FALSE(one.more);
}

// The cut over written records is batchOps's cut, and its JSON is OpsJSON of that batch.
TEST(BatchOps, CutOfWrittenRecordsMatchesTheCut) {
  std::vector<ops::Op> three = {OpOfJsonSize(400, 1), OpOfJsonSize(400, 2), OpOfJsonSize(400, 3)};
  for (size_t limit : {size_t{1205}, size_t{1204}, size_t{804}, size_t{803}, size_t{403}, size_t{402},
                       size_t{10}}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
      std::vector<ops::Op> list(three.begin(), three.begin() + static_cast<std::ptrdiff_t>(n));
      OpsBatch b = batchOps(list, limit);
      ops::Records records;
      for (const auto& op : list) records.Add(op);
      BatchCut cut = batchCut(records, limit);
      EXPECT_EQ(cut.count, b.batch.size()) << limit << " " << n;
      EXPECT_EQ(cut.more, b.more) << limit << " " << n;
      OpsBatchJSON j = batchOpsJSON(records, limit);
      EXPECT_EQ(j.count, b.batch.size()) << limit << " " << n;
      EXPECT_EQ(j.more, b.more) << limit << " " << n;
      EXPECT_EQ(j.json, OpsJSON(b.batch)) << limit << " " << n;
    }
  }
}

// The records' text is the array of their JSON, and an author's highest sequence number among the
// first n records is what a vector takes from a batch of n.
TEST(Records, TextAndVector) {
  auto op = [](std::string node, int64_t seq) {
    ops::Op o;
    o.NodeID = std::move(node);
    o.Seq = seq;
    o.Type = "tag_add";
    o.Body = R"({"tag":"<a&b>"})";
    return o;
  };
  const std::vector<ops::Op> list = {op("aa", 3), op("aa", 4), op("bb", 1), op("aa", 9)};
  ops::Records r;
  for (const auto& o : list) r.Add(o);
  EXPECT_EQ(r.Text + "]", OpsJSON(list));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(r.Record(i), ops::ToJson(list[i]));
  const std::vector<std::pair<std::string, size_t>> runs = {{"aa", 2}, {"bb", 1}, {"aa", 1}};
  EXPECT_EQ(r.Authors, runs);
  struct Case {
    size_t n;
    VersionVector want;
  } cases[] = {
      {0, {{"aa", 5}}},
      {1, {{"aa", 5}}},
      {2, {{"aa", 5}}},
      {3, {{"aa", 5}, {"bb", 1}}},
      {4, {{"aa", 9}, {"bb", 1}}},
  };
  for (const auto& c : cases) {
    VersionVector v = {{"aa", 5}};
    r.RaiseInto(v, c.n);
    EXPECT_EQ(v, c.want) << c.n;
  }
}

TEST(BatchOps, StandardLimitIsEightMiB) {
  // Two operations whose running size is exactly 8 MiB go whole; one byte more splits them.
  size_t half = (kBatchLimit - 2) / 2 - 1;  // each adds half + 1
  std::vector<ops::Op> two = {OpOfJsonSize(half, 1), OpOfJsonSize(half, 2)};
  ASSERT_EQ(2 + 2 * (half + 1), kBatchLimit);
  OpsBatch whole = batchOps(two);
  EXPECT_EQ(whole.batch.size(), 2u);
  EXPECT_FALSE(whole.more);
  two[1] = OpOfJsonSize(half + 1, 2);
  OpsBatch split = batchOps(two);
  EXPECT_EQ(split.batch.size(), 1u);
  EXPECT_TRUE(split.more);
}

TEST(OpsJSON, ArrayOfRecords) {
  EXPECT_EQ(OpsJSON({}), "[]");
  ops::Op a = OpOfJsonSize(400, 1);
  ops::Op b = OpOfJsonSize(401, 2);
  EXPECT_EQ(OpsJSON({a, b}), "[" + ops::ToJson(a) + "," + ops::ToJson(b) + "]");
}

// A batch holding one record whose body nests deeper than any node decodes is refused whole, so
// nothing of it reaches the replica.
TEST(DecodeOps, RefusesTheBatchOfABodyNestedTooDeep) {
  ops::Op ok = OpOfJsonSize(400, 1);
  ops::Op deep = OpOfJsonSize(400, 2);
  deep.Body = R"({"value":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  auto good = DecodeOps(OpsJSON({ok, ok}));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->size(), 2u);
  auto bad = DecodeOps(OpsJSON({ok, deep}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "op field body: nested too deep");
}

// The batch reading as a JSON value would give it: the verdict DecodeOps must match on every text.
base::Result<std::vector<ops::Op>> DecodeByValue(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.status();
  std::vector<ops::Op> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return base::Error("operations are not a JSON array");
  for (const auto& rec : *j) {
    if (rec.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!rec.is_object()) return base::Error("operation record is not a JSON object");
    auto op = ops::FromJsonValue(rec);
    if (!op.ok()) return op.status();
    out.push_back(std::move(*op));
  }
  return out;
}

TEST(DecodeOps, AgreesWithReadingTheValue) {
  const std::string rec = ops::ToJson(OpOfJsonSize(400, 7));
  const std::vector<std::string> texts = {
      "[]", "null", " [ ] ", "[null]", "[" + rec + ",null," + rec + "]",
      // unknown keys of every kind are skipped, nested ones included
      R"([{"x":{"seq":"no","a":[1,{"b":null}]},"seq":3,"y":[true,1.5,"s"],"z":false}])",
      // a repeated key: the last counts, null included
      R"([{"seq":4,"seq":5,"type":"a","type":"b","ts":9,"ts":null,"body":"x","body":null}])",
      R"([{"seq":"x","seq":2}])",
      // escapes, a lone surrogate, invalid UTF-8, "<" as the encoder writes it
      R"([{"body":"a\nb\tc\/d\be\ff\rg\u0000h\u20ac\u00e9\u0041","n\u006fde_id":"k"}])",
      "[{\"type\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}]",
      "[{\"type\":\"a\\\"b\\\\c\\u00e9\\ud800\\u003c\",\"body\":\"\xff{}\"}]",
      // the integer bounds and what lies past them
      R"([{"seq":9223372036854775807,"ts":-9223372036854775808}])",
      R"([{"seq":9223372036854775808}])", R"([{"seq":-0}])", R"([{"seq":1.0}])", R"([{"seq":1e3}])",
      R"([{"seq":true}])", R"([{"type":5}])", R"([{"type":["a"]}])", R"([{"body":{"a":1}}])",
      R"([{"seq":[]}])",
      // what is no batch of records
      "{}", "5", "\"s\"", "[5]", "[[]]", "[\"s\"]", "[true]", "[{}", "[{}]x", "", "[{\"seq\":}]",
      "[{\"body\":\"" + std::string(600, '[') + "\"}]",
      R"([{"body":"{\"a\":)" + std::string(600, '[') + std::string(600, ']') + R"(}"}])",
  };
  for (const std::string& t : texts) {
    auto want = DecodeByValue(t);
    auto got = DecodeOps(t);
    ASSERT_EQ(got.ok(), want.ok()) << t << "\n" << (got.ok() ? want.status() : got.status()).message();
    if (want.ok()) {
      EXPECT_EQ(*got, *want) << t;
    } else {
      EXPECT_EQ(got.status().message(), want.status().message()) << t;
    }
  }
}

// Batches of several megabytes are read in pieces on several threads: the same records as the
// value gives, and the same verdict when one record anywhere is wrong.
TEST(DecodeOps, LargeBatchesAgreeWithReadingTheValue) {
  std::vector<ops::Op> list;
  for (int i = 0; i < 12000; ++i) {
    ops::Op op = OpOfJsonSize(400, i + 1);
    if (i % 7 == 0) op.Body = R"({"note":"},{\"node_id\":\"x\"}","n":)" + std::to_string(i) + "}";
    list.push_back(op);
  }
  const std::string whole = OpsJSON(list);
  ASSERT_GT(whole.size(), size_t{4} << 20);
  // The joint between two records at about a fraction of the text.
  auto joint = [&](double f) { return whole.find("},{\"node_id\"", static_cast<size_t>(f * double(whole.size()))); };
  auto replaced = [&](size_t at, size_t n, const std::string& with) {
    std::string t = whole;
    t.replace(at, n, with);
    return t;
  };
  std::vector<ops::Op> deepList = list;
  deepList[6000].Body = R"({"value":)" + std::string(9000, '[') + std::string(9000, ']') + "}";
  const std::string texts[] = {
      whole,
      replaced(joint(0.5), 2, "} , null ,\n "),                          // a null element and white space
      replaced(whole.rfind("\"seq\":12000"), 11, "\"seq\":\"x\""),        // the last record is wrong
      replaced(joint(0.25), 3, "}{"),                                       // a missing comma
      replaced(joint(0.75) + 1, 0, "]"),                                    // the array ends early
      OpsJSON(deepList),                                                    // a body nested too deep
  };
  for (const std::string& t : texts) {
    auto want = DecodeByValue(t);
    auto got = DecodeOps(t);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.status() : got.status()).message();
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.status().message(), want.status().message());
    }
  }
}

TEST(OpsFrame, GzipOnlyAboveTheThresholdAndWhenAccepted) {
  struct Case {
    size_t len;
    bool gzip_ok;
    bool want_z;
  };
  const Case cases[] = {
      {1025, true, true}, {1025, false, false}, {1024, true, false}, {0, true, false},
  };
  for (const auto& c : cases) {
    std::string body(c.len, 'o');
    bencode::Dict f = opsFrame(body, c.gzip_ok);
    EXPECT_EQ(*bencode::GetString(f, "t"), "ops");
    EXPECT_EQ(f.count("z"), c.want_z ? 1u : 0u) << c.len << c.gzip_ok;
    EXPECT_EQ(f.count("ops"), c.want_z ? 0u : 1u) << c.len << c.gzip_ok;
    auto back = opsBody(f);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->view(), body);
  }
}

// A frame written with its gzip in pieces is the message of the joined frame, byte for byte, and
// the gzip it carries inflates to the body: one chunk, several chunks, and a body sent plain.
TEST(OpsFrame, WrittenInPiecesAsTheJoinedFrame) {
  std::mt19937 rng(7);
  std::string several;
  while (several.size() < (size_t{3} << 20) / 2) several += "{\"n\":" + std::to_string(rng()) + "},";
  for (const std::string& body : {std::string(1025, 'o'), several, std::string(300, 'p')}) {
    SCOPED_TRACE(body.size());
    OpsFrame f = opsFramePieces(body, true);
    EXPECT_EQ(f.z.has_value(), body.size() > 1024);
    f.head["more"] = 1;
    secure::testing::ScriptConn pieces(""), joined("");
    wire::Conn pc(pieces), jc(joined);
    ASSERT_TRUE(writeOpsFrame(pc, 7, f).ok());
    const bencode::Dict d = f.Joined();
    ASSERT_TRUE(jc.WriteExt(7, d).ok());
    EXPECT_TRUE(pieces.written == joined.written);
    auto back = opsBody(d);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(back->view() == body);
  }
}

TEST(OpsBody, WhichFieldIsRead) {
  std::string gz = gzipBytes("[1]");
  struct Case {
    bencode::Dict frame;
    std::string want;
  };
  const Case cases[] = {
      {{{"t", "ops"}, {"z", gz}, {"ops", "[2]"}}, "[1]"},  // "z" wins
      {{{"t", "ops"}, {"z", ""}, {"ops", "[2]"}}, "[2]"},  // an empty "z" is no "z"
      {{{"t", "ops"}, {"z", 5}, {"ops", "[2]"}}, "[2]"},   // neither is a non-string one
      {{{"t", "ops"}, {"ops", 7}}, ""},
      {{{"t", "ops"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = opsBody(c.frame);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->view(), c.want);
  }
}

TEST(Gzip, HeaderHasNoNameAndNoTime) {
  std::string gz = gzipBytes("hello");
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);                         // deflate
  EXPECT_EQ(gz[3], 0);                         // no flags: no name, comment or extra
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // no modification time
  auto back = gunzipBytes(gz, 100);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->view(), "hello");
  // Empty input is one valid member too.
  auto empty = gunzipBytes(gzipBytes(""), 0);
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(empty->view(), "");
}

// Past one chunk the data is deflated in parts on several threads: the parts must make one member
// that any inflater reads, with references that reach back across the chunk seams.
TEST(Gzip, LargeDataIsOneMemberAcrossChunks) {
  std::mt19937 rng(7);
  std::string block(20 * 1024, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 26);
  std::string data;
  while (data.size() < 3 * 1024 * 1024 + 12345) data += block;
  const std::string gz = gzipBytes(data);
  // Each chunk finds the repeats of the one before it: the size is within a few hundred bytes a
  // seam of one stream's, where a chunk started afresh would store its first block again (some
  // 12 KB at each seam).
  z_stream one{};
  ASSERT_EQ(deflateInit2(&one, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string ref(deflateBound(&one, static_cast<uLong>(data.size())), '\0');
  one.next_in = reinterpret_cast<Bytef*>(data.data());
  one.avail_in = static_cast<uInt>(data.size());
  one.next_out = reinterpret_cast<Bytef*>(ref.data());
  one.avail_out = static_cast<uInt>(ref.size());
  ASSERT_EQ(deflate(&one, Z_FINISH), Z_STREAM_END);
  const size_t refSize = one.total_out;
  deflateEnd(&one);
  EXPECT_LT(gz.size(), refSize + refSize / 10);
  auto back = gunzipBytes(gz, data.size());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(back->view() == data);

  // zlib reads it as a single member, to the end of the input.
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(data.size() + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  EXPECT_EQ(zs.total_out, data.size());
  inflateEnd(&zs);
}

// Reads ops into records as the log read does, telling the watch.
void ReadInto(ops::Records& r, const std::vector<ops::Op>& list, ops::RecordsWatch& watch) {
  for (const ops::Op& op : list) r.Add(op, &watch);
}

TEST(GzipAhead, GivesGzipBytesWhereverTheTextIsCut) {
  std::mt19937 rng(11);
  auto op = [&](size_t body, int64_t seq) {
    ops::Op o = OpOfJsonSize(400, seq);
    o.Body.resize(body);
    for (char& c : o.Body) c = static_cast<char>('a' + rng() % 16);
    return o;
  };
  // About 5.5 MiB of records: the read begins five chunks, and a cut leaves those past it unusable.
  std::vector<ops::Op> list;
  for (int64_t seq = 1; seq <= 7000; ++seq) list.push_back(op(400 + rng() % 200, seq));

  struct Case {
    const char* name;
    size_t limit;      // the batch cut's
    bool reserve;      // the text reserved whole first, as the log read does (else it moves as it grows)
  } cases[] = {
      {"all of it", size_t{64} << 20, true},
      {"cut inside the third chunk", (size_t{5} << 19) + 777, true},
      {"cut late, the text moving as it grows", size_t{5} << 20, false},
  };
  // On the machine's cores, and on the reading thread alone, as on a machine of one core: the
  // reader then deflates every chunk itself, those begun before its text moves or is cut too.
  for (size_t threads : {size_t{0}, size_t{1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ops::Records r;
      if (c.reserve) r.Text.reserve(size_t{8} << 20);
      GzipAhead ahead(threads);
      ReadInto(r, list, ahead);
      OpsBatchJSON b = batchOpsJSON(std::move(r), c.limit);
      const std::string want = gzipBytes(b.json);
      EXPECT_EQ(ahead.Finish(b.json), want);
      auto back = gunzipBytes(want, b.json.size());
      ASSERT_TRUE(back.ok()) << back.status().message();
      EXPECT_TRUE(back->view() == b.json);
    }
  }

  // A read that failed hands out another text: nothing begun on the first is used.
  ops::Records r;
  r.Text.reserve(size_t{8} << 20);
  GzipAhead ahead;
  ReadInto(r, list, ahead);
  ahead.Settle();
  r = ops::Records{};
  EXPECT_EQ(ahead.Finish("[]"), gzipBytes("[]"));
}

TEST(Gzip, Errors) {
  std::string gz = gzipBytes(std::string(5000, 'q') + "tail");
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 6] ^= 1;  // inside the CRC-32 of the trailer
  std::string bad_data = gz;
  bad_data[10] = static_cast<char>(0xff);  // an invalid block type
  // The trailer's length (the last four bytes, little-endian) sizes the output: one that lies,
  // either way, must not pass nor let the data past the limit.
  auto withLength = [&](uint32_t n) {
    std::string out = gz;
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
  };
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"not gzip", "[{\"plain\":1}]", 1000, "gzip: invalid header"},
      {"short", "\x1f\x8b", 1000, "gzip: invalid header"},
      {"truncated", gz.substr(0, gz.size() / 2), 100000, "unexpected EOF"},
      {"bad checksum", bad_crc, 100000, "gzip: invalid checksum"},
      {"corrupt", bad_data, 100000, "gzip: invalid block type"},
      {"garbage after member", gz + "junkjunkjunk", 100000, "gzip: invalid header"},
      {"over the limit", gz, 5003, "gzip: data inflates beyond 5003 bytes"},
      {"length too small", withLength(100), 100000, "gzip: invalid checksum"},
      {"length too large", withLength(6000), 100000, "gzip: invalid checksum"},
      {"over the limit, length too small", withLength(100), 5003, "gzip: data inflates beyond 5003 bytes"},
  };
  for (const auto& c : cases) {
    auto r = gunzipBytes(c.in, c.limit);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.want) << c.name;
  }
  // Exactly at the limit is fine; two members are read as one stream.
  auto at = gunzipBytes(gz, 5004);
  ASSERT_TRUE(at.ok()) << at.status().message();
  EXPECT_EQ(at->size(), 5004u);
  auto two = gunzipBytes(gzipBytes("ab") + gzipBytes("cd"), 10);
  ASSERT_TRUE(two.ok()) << two.status().message();
  EXPECT_EQ(two->view(), "abcd");
}

TEST(OpsBody, RefusesABombInsteadOfInflatingIt) {
  // Zeros compress about a thousandfold; a frame that inflates past one message is refused.
  std::string big(kMaxOpsBody + 1, '\0');
  std::string gz = gzipBytes(big);
  big.clear();
  big.shrink_to_fit();
  ASSERT_LT(gz.size(), 1u << 20);
  auto r = opsBody(bencode::Dict{{"t", "ops"}, {"z", gz}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "gzip: data inflates beyond 33554432 bytes");
  // The bad header of a "z" that is not gzip comes back as the error.
  auto nz = opsBody(bencode::Dict{{"t", "ops"}, {"z", "[]"}});
  ASSERT_FALSE(nz.ok());
  EXPECT_EQ(nz.status().message(), "gzip: invalid header");
}

TEST(OpsBody, LargestBodyInflates) {
  std::string body(kMaxOpsBody, '[');
  auto r = opsBody(opsFrame(body, true));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->size(), kMaxOpsBody);
}

TEST(BlobDigest, OrderFreeAndPinned) {
  const std::string empty_sha =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(BlobDigest({}), empty_sha);
  std::vector<std::string> ba = {"b", "a"};
  EXPECT_EQ(BlobDigest(ba), BlobDigest({"a", "b"}));
  EXPECT_EQ(ba, (std::vector<std::string>{"b", "a"}));  // caller's list untouched
  EXPECT_EQ(BlobDigest({"a", "b"}), base::Sha256Hex(std::string("a\0b\0", 4)));
  // Duplicates count.
  EXPECT_NE(BlobDigest({"a", "a"}), BlobDigest({"a"}));
  // The zero byte keeps boundaries: "ab" is not "a" then "b".
  EXPECT_NE(BlobDigest({"ab"}), BlobDigest({"a", "b"}));
}

TEST(Shards, HashAndDocuments) {
  EXPECT_EQ(ShardHash(""), 2166136261u);
  EXPECT_EQ(ShardHash("a"), 3826002220u);
  EXPECT_EQ(ShardHash("foobar"), 0xbf9cf968u);
  struct Case {
    std::string doc;
    std::string key;
    int n;
    int want;
  };
  const Case cases[] = {
      {R"({"_id":"a"})", "", 4, 0},
      {R"({"_id":"doc-1"})", "", 4, 3},
      {R"({"_id":7})", "", 4, 0},  // not a string: no id
      {R"({"_id":7})", "_id", 4, static_cast<int>(ShardHash("7") % 4)},
      {R"({"_id":7.0})", "_id", 4, static_cast<int>(ShardHash("7") % 4)},
      {R"({"_id":"doc-1"})", "", 1, 0},
      {R"({"_id":"doc-1"})", "", 0, 0},
      {R"({"_id":""})", "", 4, 0},
      {R"(not json)", "", 4, 0},
      {R"(["_id","doc-1"])", "", 4, 0},
      {R"({"k":null})", "k", 4, 0},
      {R"({"k":{"b":1,"a":[true,"<"]}})", "k", 7,
       static_cast<int>(ShardHash(R"({"a":[true,"\u003c"],"b":1})") % 7)},
      {R"({"k":"doc-1"})", "k", 4, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardOfDoc(c.doc, c.key, c.n), c.want) << c.doc << c.key;
}

TEST(KeyText, Forms) {
  EXPECT_EQ(KeyText(base::Json()), "");
  EXPECT_EQ(KeyText(base::Json("text")), "text");
  EXPECT_EQ(KeyText(base::Json(42)), "42");
  EXPECT_EQ(KeyText(base::Json(0.5)), "0.5");
  EXPECT_EQ(KeyText(base::Json(1e21)), "1e+21");
  EXPECT_EQ(KeyText(base::Json(false)), "false");
  EXPECT_EQ(KeyText(*base::ParseJson(R"({"z":1,"a":{"y":2,"b":3}})")), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(VersionAtLeast, Table) {
  struct Case {
    std::string v;
    bool want;
  };
  const Case cases[] = {
      {"", true},       {"dev", true},     {"  v2.171.0 ", true}, {"2.171", true},
      {"2.170.9", false}, {"3.0", true},   {"1.999", false},      {"2", true},
      {"2.x", true},    {"v2.172", true},  {"x.1", true},         {"2.", true},
      {"v1.0", false},  {"vdev", true},    {"+2.171", true},      {"2.+170", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.v, 2, 171), c.want) << c.v;
}

}  // namespace
}  // namespace vexil::sync
