/*
 * Exercises document puts end to end: documents go in through DocPut, DocPutTS, DocPutRawTS or
 * prepareDelta, and the result is read back by running DuckDB over the Parquet files of the
 * collection's members. The fixture supplies the repository r_ and the directory dir_;
 * schemaCompatible and extrasFrom are checked as plain functions without it. Several cases replace
 * process-wide hooks (policy checks, the table commit, the manifest fetch) to make a put fail at a
 * chosen step. They then count members, blobs or ids to see what the failure left behind.
 */
#include "lake/docs/put.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include <unistd.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/group.h"
#include "lake/tables/catalog.h"
#include "lake/libfixture_test.h"
#include "lake/docs/members.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

class Put : public testing::LakeLib {
 protected:
  // Resets the member caches first, so that the list comes from the current manifests and not from
  // what an earlier put in the same test left cached. A missing collection and one without members
  // both give an empty list.
  std::vector<std::string> Members(const std::string& name) {
    ResetMemberCaches();
    auto cm = collectionMembers(*r_, name, false, true);
    EXPECT_TRUE(cm.ok());
    return cm.ok() && *cm ? (*cm)->Members : std::vector<std::string>{};
  }
  // Newest row per _id over every member: id -> [doc, _fv, _cd].
  std::map<std::string, std::vector<Json>> Docs(const std::string& name, bool withExtra = false) {
    std::map<std::string, std::vector<Json>> out;
    auto ms = Members(name);
    // Without members there is no file to read, so the query is skipped and the empty map stands
    // for no documents.
    if (ms.empty()) return out;
    std::string files;
    for (const auto& h : ms) files += (files.empty() ? "" : ", ") + sqlQuote(r_->BlobPath(h));
    std::string cols = withExtra ? ", _fv, _cd" : "";
    // The window numbers the rows of an id from the highest _ts down and keeps number 1. After a
    // put of id 7 with a=2 and a later one with a=3, two files hold a row for it and only a=3
    // comes back. union_by_name matches columns by name across the files.
    auto rows = duckJSON(kDuck, {},
                         "SELECT _id, doc" + cols + " FROM read_parquet([" + files +
                             "], union_by_name=true) QUALIFY row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) = 1");
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    if (!rows.ok()) return out;
    for (const auto& row : *rows) {
      std::vector<Json> v{row["doc"]};
      // Callers rely on the positions: 0 is the document text, 1 is _fv and 2 is _cd, the last two
      // only with withExtra.
      if (withExtra) v.insert(v.end(), {row["_fv"], row["_cd"]});
      out[row["_id"].get<std::string>()] = v;
    }
    return out;
  }
};

// Three documents come without an id, the empty object among them, and the fourth gives the number
// 7, so generated and converted ids are checked in one batch.
TEST_F(Put, IdsTimestampAndStoredDocuments) {
  auto p = DocPutTS(*r_, "orders", {Json{{"a", 1}}, Json{{"b", "x"}}, Json::object(), Json{{"_id", 7}, {"z", 1}, {"a", 2}}});
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_EQ(p->ids.size(), 4u);
  std::set<std::string> distinct(p->ids.begin(), p->ids.end());
  // The set drops duplicates, so a size of 4 shows that no id was handed out twice.
  EXPECT_EQ(distinct.size(), 4u);
  static const std::regex hex24("[0-9a-f]{24}");
  for (int i = 0; i < 3; i++) EXPECT_TRUE(std::regex_match(p->ids[i], hex24)) << p->ids[i];
  EXPECT_EQ(p->ids[3], "7");
  EXPECT_GT(p->ts, 0);
  auto docs = Docs("orders");
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs["7"][0], R"({"_id":"7","a":2,"z":1})");  // keys in byte order, id as text
  EXPECT_EQ(docs[p->ids[1]][0], R"({"_id":")" + p->ids[1] + R"(","b":"x"})");

  // A second put adds a member; the manifest keeps both, with statistics per member.
  auto q = DocPut(*r_, "orders", {Json{{"_id", "7"}, {"a", 3}}});
  ASSERT_TRUE(q.ok());
  auto ms = Members("orders");
  ASSERT_EQ(ms.size(), 2u);
  auto man = currentTable(*r_, CollectionName("orders"));
  ASSERT_TRUE(man.has_value());
  EXPECT_EQ(man->Stats.size(), 2u);
  // The schema stays at 4 columns although the documents have different fields: fields live inside
  // the doc text and add no columns of their own.
  EXPECT_EQ(man->Schema.size(), 4u);
  // Both rows of id 7 are stored now. The later document replaces the earlier one as a whole, so z
  // from the first put is gone and not merged in.
  docs = Docs("orders");
  EXPECT_EQ(docs["7"][0], R"({"_id":"7","a":3})");
}

// All or nothing: a bad item fails the put and nothing is written; an empty list writes nothing.
TEST_F(Put, BadDocumentsWriteNothing) {
  Declare("counted", {{"counters", R"(["n"])"}});
  struct Case {
    const char* name;
    std::string coll;
    std::vector<Json> docs;
    std::string err;
  } cases[] = {
      {"not an object", "plain", {Json{{"a", 1}}, Json::array({1})}, "document 1 is not a JSON object"},
      {"counter text", "counted", {Json{{"n", 1}}, Json{{"n", "two"}}},
       "counter field \"n\" needs a finite numeric value"},
  };
  // In both cases the first document is valid and the second is not, so an empty member list shows
  // that the valid one was not kept either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DocPutTS(*r_, c.coll, c.docs);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), c.err);
    EXPECT_TRUE(Members(c.coll).empty());
  }
  auto e = DocPutTS(*r_, "plain", {});
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->ids.empty());
  // Asks for the ref itself and not only for members: neither this empty put nor the failed first
  // case, which used the same name, may create the collection.
  EXPECT_FALSE(r_->ResolveRef(CollectionName("plain")).ok());
}

// With counters and field merge declared, a put splits a document. {"_id":"a","n":2,"x":1} is
// stored as the text {"_id":"a","x":1}, the counter n moves to _cd beside a "~n" entry of 12 hex
// digits, and _fv holds a timestamp for _id and x but none for n.
TEST_F(Put, CountersAndMergeByField) {
  Declare("tally", {{"counters", R"(["n"])"}, {"merge", R"("field")"}});
  auto p = DocPutTS(*r_, "tally", {Json{{"_id", "a"}, {"n", 2}, {"x", 1}}, Json{{"_id", "b"}, {"y", true}}});
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto docs = Docs("tally", true);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs["a"][0], R"({"_id":"a","x":1})");
  auto cd = Json::parse(docs["a"][2].get<std::string>());
  EXPECT_EQ(cd["n"], 2);
  EXPECT_TRUE(std::regex_match(cd["~n"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  // A document without counter fields stores an empty object here, not null.
  EXPECT_EQ(docs["b"][2], "{}");
  auto fv = Json::parse(docs["a"][1].get<std::string>());
  EXPECT_EQ(fv, (Json{{"_id", p->ts}, {"x", p->ts}}));
}

// Each text is the second of a batch whose first line is acceptable, so a fallback shows that the
// whole batch is given up. Accepted texts keep their key order and number spelling, 1.50 staying
// 1.50; whitespace goes and a missing top-level _id is put in front.
TEST_F(Put, RawLines) {
  struct Case {
    std::string text;
    bool fallback;
    std::string stored;  // "<id>" stands for the generated id
  } cases[] = {
      {"  {}  ", false, R"({"_id":"<id>"})"},
      {R"({ "b" : 1, "a" : 2 })", false, R"({"_id":"<id>","b":1,"a":2})"},
      {R"({"z":{"_id":"in"}})", false, R"({"_id":"<id>","z":{"_id":"in"}})"},
      {R"({"b":1,"_id":"k","a":[1, 2]})", false, R"({"b":1,"_id":"k","a":[1,2]})"},
      {R"({"_id":7})", true, ""},
      {R"({"_id":"a","_id":"b"})", true, ""},
      {R"({"n":1.50,"e":1E2,"s":"\u00e9"})", false, R"({"_id":"<id>","n":1.50,"e":1E2,"s":"\u00e9"})"},
      {"{\"a\":\"\xff\"}", true, ""},
      {"[1]", true, ""},
      {"{", true, ""},
  };
  // Five of the ten cases are accepted and add one member each, which gives the count of 5
  // expected after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = DocPutRawTS(*r_, "raw", {R"({"_id":"first"})", c.text});
    if (c.fallback) {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.status().Is(ErrRawFallback));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.status().message();
    // A generated id differs on each run, so the expected text is completed with the id returned
    // for the second document. Where the text brought its own id, as with "k", there is no marker
    // to replace.
    std::string id = p->ids[1];
    std::string want = std::regex_replace(c.stored, std::regex("<id>"), id);
    EXPECT_EQ(Docs("raw")[id][0], want);
  }
  // Only the successful batches were written.
  EXPECT_EQ(Members("raw").size(), 5u);

  // The collection alone can force the fallback: an empty object was accepted above, but is
  // declined once merge is set to "field".
  Declare("merged", {{"merge", R"("field")"}});
  auto f = DocPutRawTS(*r_, "merged", {"{}"});
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.status().Is(ErrRawFallback));
}

// A prepared entry is guarded on the head it was built from: committed at once it lands with its
// member's file record; after another commit moved the head it is refused, not applied.
TEST_F(Put, PreparedEntryIsGuarded) {
  auto e = prepareDelta(*r_, "prep", {{"a", 1, false, R"({"_id":"a"})", "", ""}}, {});
  ASSERT_TRUE(e.ok()) << e.status().message();
  ASSERT_TRUE(r_->CommitTables({*e}).ok());
  EXPECT_EQ(Docs("prep").count("a"), 1u);
  auto files = r_->ListFilesNamed("prep.collection.delta.parquet");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 1u);

  auto stale = prepareDelta(*r_, "prep", {{"b", 2, false, R"({"_id":"b"})", "", ""}}, {});
  ASSERT_TRUE(stale.ok());
  // This put moves the head away from the one the entry for b was built on, so the commit below
  // must fail. Nothing retries it here: rebuilding a prepared entry is left to whoever commits it.
  ASSERT_TRUE(DocPut(*r_, "prep", {Json{{"_id", "c"}}}).ok());
  auto res = r_->CommitTables({*stale});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.status().Is(repo::ErrStaleBase)) << res.status().message();
  auto docs = Docs("prep");
  EXPECT_EQ(docs.count("b"), 0u);
  EXPECT_EQ(docs.count("c"), 1u);
}

// Messages are compared in full, so a change of wording breaks this test. The column count is
// checked first: the batch of four fails on its number of columns and not on the unknown column d.
TEST(SchemaCompatible, Messages) {
  using S = std::vector<SchemaCol>;
  S table = {{"a", "BIGINT"}, {"price", "BIGINT"}, {"c", "VARCHAR"}};
  struct Case {
    S got;
    std::string err;
  } cases[] = {
      {{{"c", "VARCHAR"}, {"a", "BIGINT"}, {"price", "BIGINT"}}, ""},
      {{{"a", "BIGINT"}, {"price", "BIGINT"}, {"c", "VARCHAR"}, {"d", "INT"}},
       "batch has 4 column(s), table has 3 — schema drift; the record does not match the table it is landing in"},
      {{{"a", "BIGINT"}, {"price", "DOUBLE"}, {"c", "VARCHAR"}}, "batch column \"price\" is DOUBLE but the table has BIGINT"},
      {{{"a", "BIGINT"}, {"x", "BIGINT"}, {"c", "VARCHAR"}}, "batch has column \"x\" which the table does not"},
  };
  for (const auto& c : cases) {
    auto st = schemaCompatible(table, c.got);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.err);
  }
}

TEST(ExtrasFrom, KeepsUntypedKeys) {
  Json raw = {{"vexilTable", 1}, {"name", "x"}, {"members", Json::array()}, {"merge", "field"},
              {"counters", Json::array({"n"})}, {"indexes", Json::array({"p"})}, {"ixArr", Json::array({"t"})}};
  // vexilTable, name, members and indexes are left out, and the other three keys come back as raw
  // JSON text, which is why "field" keeps its quotes.
  auto ex = extrasFrom(raw);
  EXPECT_EQ(ex, (std::map<std::string, std::string>{
                    {"counters", R"(["n"])"}, {"ixArr", R"(["t"])"}, {"merge", R"("field")"}}));
}

// Writers racing on one collection: each commit is rebuilt on the moved head, none is lost.
TEST_F(Put, ConcurrentPutsAllLand) {
  constexpr int kThreads = 6, kPuts = 3;
  std::vector<std::thread> ts;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // ids need no lock. The failure count is shared and therefore atomic.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPuts; i++) {
        auto p = DocPut(*r_, "busy", {Json{{"t", t}, {"i", i}}});
        if (!p.ok()) {
          failures++;
          continue;
        }
        ids[t].push_back((*p)[0]);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with three puts each must give 18 documents; the loop below also looks up each
  // returned id, so that a put reported as done is known to be stored.
  auto docs = Docs("busy");
  EXPECT_EQ(docs.size(), size_t(kThreads * kPuts));
  for (const auto& v : ids)
    for (const auto& id : v) EXPECT_EQ(docs.count(id), 1u) << id;
}

// The policy checks run before anything is written; a refusal leaves the collection untouched.
TEST_F(Put, PolicyChecksRefuseBeforeWriting) {
  // Records the hook calls in order. The list expected at the end shows that assertWritable runs
  // before enforceUnique, and that a refused collection does not reach the second check.
  std::vector<std::string> asked;
  PolicyHooks h;
  h.assertWritable = [&](repo::Repo&, std::string_view name) -> base::Status {
    asked.push_back("writable " + std::string(name));
    if (name == "elsewhere") return base::Error("primary is another node");
    return base::OkStatus();
  };
  h.enforceUnique = [&](repo::Repo&, std::string_view name, const std::vector<Json>& docs) -> base::Status {
    asked.push_back("unique " + std::string(name) + " " + std::to_string(docs.size()));
    for (const auto& d : docs)
      if (d.contains("dup")) return base::Error("duplicate");
    return base::OkStatus();
  };
  SetPolicyHooks(h);
  auto a = DocPut(*r_, "elsewhere", {Json{{"a", 1}}});
  auto b = DocPut(*r_, "mine", {Json{{"a", 1}}, Json{{"dup", 1}}});
  // The raw road asks the same check and passes its error on unchanged, not as ErrRawFallback, so
  // the caller has no cause to try again with decoded documents.
  auto raw = DocPutRawTS(*r_, "elsewhere", {R"({"a":1})"});
  auto ok = DocPut(*r_, "mine", {Json{{"a", 1}}});
  // The hooks are process-wide and refer to locals of this test, so they are cleared before an
  // assertion can leave the function early.
  SetPolicyHooks({});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "primary is another node");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "duplicate");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.status().message(), "primary is another node");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(Members("elsewhere").empty());
  EXPECT_EQ(Members("mine").size(), 1u);
  EXPECT_EQ(asked, (std::vector<std::string>{"writable elsewhere", "writable mine", "unique mine 2",
                                             "writable elsewhere", "writable mine", "unique mine 1"}));
}

// A failed commit takes back the member it imported, unless a catalog row names that blob.
TEST_F(Put, FailedCommitRemovesItsUnnamedMember) {
  // Counts the files under the repository root except those with ".db" or "lake-write" in their
  // path, so that the number follows the stored blobs. A failed query gives -1, which the check on
  // the first count catches.
  auto blobs = [&] {
    auto n = duckJSON(kDuck, {}, "SELECT count(*) AS n FROM glob(" + sqlQuote(r_->Root() + "/**") +
                                     ") WHERE file NOT LIKE '%.db%' AND file NOT LIKE '%lake-write%'");
    return n.ok() && n->size() == 1 ? (*n)[0]["n"].get<int>() : -1;
  };
  ASSERT_TRUE(DocPut(*r_, "c", {Json{{"_id", "kept"}}}).ok());
  const int before = blobs();
  ASSERT_GT(before, 0);
  // Only the commit step is replaced, so the next put still writes and imports its member and then
  // fails at the end.
  SetTableCommitForTest([](repo::Repo&, const std::vector<repo::TableEntry>&)
                            -> base::Result<std::vector<repo::TableResult>> { return base::Error("disk full"); });
  auto p = DocPut(*r_, "c", {Json{{"_id", "lost"}, {"v", 1}}});
  SetTableCommitForTest(nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "disk full");
  EXPECT_EQ(blobs(), before);
  EXPECT_EQ(Members("c").size(), 1u);
  // The failure must leave nothing behind that blocks the collection: the next put adds the second
  // member.
  auto q = DocPut(*r_, "c", {Json{{"_id", "next"}}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(Members("c").size(), 2u);
}

// A writer that cannot read the newest manifest cannot tell that the collection is encrypted: it
// refuses rather than write the document in the clear, and writes encrypted once it has it.
TEST_F(Put, EncryptedCollectionWithoutItsManifestRefuses) {
  ASSERT_TRUE(r_->SetEncryptionKey(base::Base64Encode(base::RandomBytes(24)), {}).ok());
  repo::TableEntry e;
  e.Name = CollectionName("vault");
  e.Members = std::vector<std::string>{};
  e.Encrypted = Json(true);
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();
  auto head = r_->ResolveRef(CollectionName("vault"));
  ASSERT_TRUE(head.ok());
  const std::string saved = dir_ + "/manifest";
  // The ref still names the head while its manifest blob is moved away, as on a node that knows of
  // a version but does not hold it.
  ASSERT_EQ(std::rename(r_->BlobPath(*head).c_str(), saved.c_str()), 0);

  int fetches = 0;
  // The comma expression counts the call and reports a failed fetch; the count checked below shows
  // that the put tried to get the manifest before it refused.
  SetFetchManifestFn([&](repo::Repo&, const std::string&) { return ++fetches, false; });
  auto refused = DocPut(*r_, "vault", {Json{{"_id", "a"}, {"pin", "4711"}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("not held here"), std::string::npos) << refused.status().message();
  EXPECT_GT(fetches, 0);
  EXPECT_TRUE(Members("vault").empty());

  // Now the fetch succeeds, by importing the file set aside under the hash that is asked for.
  SetFetchManifestFn([&](repo::Repo& r, const std::string& h) { return r.ImportBlob(h, saved).ok(); });
  auto put = DocPut(*r_, "vault", {Json{{"_id", "a"}, {"pin", "4711"}}});
  ASSERT_TRUE(put.ok()) << put.status().message();
  auto ms = Members("vault");
  ASSERT_EQ(ms.size(), 1u);
  auto member = base::ReadFile(r_->BlobPath(ms[0]));
  ASSERT_TRUE(member.ok());
  // Searches the raw bytes of the member file, where a value written in the clear could be found
  // without a key.
  EXPECT_EQ(member->find("4711"), std::string::npos);
  auto raw = latestManifestRaw(*r_, "vault");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->contains("encrypted"));
}

// The put trace: one preflight, one prepare-and-commit and one group-commit line per put when
// VEXIL_PUT_PHASES is on, none when it is off. The setting is read once per process, so each case
// runs in a fresh copy of this test program.
TEST_F(Put, PhaseTraceLines) {
  // The threadsafe style executes the program anew instead of only forking, so the child inherits
  // no setting that the parent has already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    int lines;
  } cases[] = {{"1", 3}, {"yes", 3}, {"off", 0}, {"0", 0}};
  for (const auto& c : cases) {
    // The child sends descriptor 2 to a file during the put, restores it and counts the trace
    // lines. The result travels in the exit code: 0 only when the put worked and the count
    // matches. The text printed before leaving helps to explain a failure.
    EXPECT_EXIT(
        {
          SetEnvLookup([&c](const std::string& n) -> std::optional<std::string> {
            if (n == "VEXIL_DUCKDB") return kDuck;
            if (n == "VEXIL_PUT_PHASES") return std::string(c.value);
            return std::nullopt;
          });
          const std::string log = dir_ + "/stderr.txt";
          std::fflush(stderr);
          const int saved = ::dup(2);
          std::FILE* f = std::fopen(log.c_str(), "w");
          ::dup2(::fileno(f), 2);
          auto ids = DocPut(*r_, "traced", {Json{{"a", 1}}});
          std::fflush(stderr);
          ::dup2(saved, 2);
          std::fclose(f);
          auto text = base::ReadFile(log);
          int n = 0;
          std::string_view t = text.ok() ? std::string_view(*text) : std::string_view();
          for (size_t at = 0; at < t.size();) {
            size_t nl = t.find('\n', at);
            std::string_view line = t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
            if (line.starts_with("put-phases ") || line.starts_with("group-commit ")) n++;
            at = nl == std::string_view::npos ? t.size() : nl + 1;
          }
          std::fprintf(stderr, "put %s, %d trace line(s):\n%s", ids.ok() ? "ok" : "failed", n,
                       text.ok() ? text->c_str() : "");
          std::fflush(stderr);
          std::_Exit(ids.ok() && n == c.lines ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "VEXIL_PUT_PHASES=" << c.value;
  }
}

}  // namespace
}  // namespace vexil::lake
