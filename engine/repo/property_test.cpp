// Order independence: every node that holds the same operations holds the same catalog, whatever
// order and whatever batches the operations arrived in.
#include <algorithm>
#include <random>

#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::DumpCatalog;
using testing::MustInit;
using testing::TempDir;

class OpGen {
 public:
  // noRemovalInTxn: transactions carry no file_rm (so the batched path takes them); layers: some
  // file_add bodies carry a piece layer.
  explicit OpGen(uint32_t seed, bool noRemovalInTxn = false, bool layers = false)
      : rng_(seed), noRemovalInTxn_(noRemovalInTxn), layers_(layers) {
    for (char c : {'1', '2', '3', '4'}) hashes_.push_back(testing::Hex64(c));
  }

  // Operations of three authors whose timestamps often collide.
  std::vector<ops::Op> Make(const std::vector<const Author*>& authors, int perAuthor) {
    std::vector<ops::Op> out;
    for (const Author* a : authors) {
      int64_t ts = 1000;
      for (int seq = 1; seq <= perAuthor; ++seq) {
        ts += Pick(2) + 1;
        if (Pick(6) == 0) {
          Json list = Json::array();
          const int n = 2 + Pick(4);
          for (int i = 0; i < n; ++i) {
            auto [type, body] = One(/*inTxn=*/true);
            list.push_back(Json{{"type", type}, {"body", body}});
          }
          out.push_back(a->Make(seq, ts, "txn", Json{{"ops", list}}));
        } else {
          auto [type, body] = One(false);
          out.push_back(a->Make(seq, ts, type, body));
        }
      }
    }
    return out;
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937& rng() { return rng_; }

 private:
  const std::string& Hash() { return hashes_[static_cast<size_t>(Pick(static_cast<int>(hashes_.size())))]; }

  Json Value() {
    switch (Pick(5)) {
      case 0: return Json("v" + std::to_string(Pick(3)));
      case 1: return Json(Pick(4));
      case 2: return Json{{"n", Pick(3)}, {"s", "x"}};
      case 3: return Json();
      default: return Json::array({Pick(2), "a"});
    }
  }

  std::pair<std::string, Json> One(bool inTxn) {
    static const char* kNames[] = {"a.txt", "b.txt", "c.json"};
    static const char* kTags[] = {"red", "blue", "green"};
    static const char* kKeys[] = {"k1", "k2", "k3"};
    static const char* kRels[] = {"cites", "prev-version"};
    int kind = Pick(inTxn ? 11 : 10);
    if (kind == 2 && inTxn && noRemovalInTxn_) kind = 0;
    switch (kind) {
      case 0:
      case 1: {
        Json body{{"hash", Hash()}, {"name", kNames[Pick(3)]}, {"length", 10 + Pick(3)},
                  {"piece_length", 1048576}, {"mime", "text/plain"}};
        // A blob has one piece layer, so the layer follows from the hash.
        if (layers_ && Pick(2) == 0) {
          body["layer_b64"] = base::Base64Encode("layer-" + body["hash"].get<std::string>());
        }
        return {"file_add", body};
      }
      case 2: return {"file_rm", Json{{"hash", Hash()}}};
      case 3: return {"tag_add", Json{{"hash", Hash()}, {"tag", kTags[Pick(3)]}}};
      case 4: return {"tag_rm", Json{{"hash", Hash()}, {"tag", kTags[Pick(3)]}}};
      case 5: return {"meta_set", Json{{"hash", Hash()}, {"key", kKeys[Pick(3)]}, {"value", Value()}}};
      case 6: return {"meta_del", Json{{"hash", Hash()}, {"key", kKeys[Pick(3)]}}};
      case 7: return {"rel_add", Json{{"from", Hash()}, {"to", Hash()}, {"rel", kRels[Pick(2)]}}};
      case 8: return {"rel_rm", Json{{"from", Hash()}, {"to", Hash()}, {"rel", kRels[Pick(2)]}}};
      case 9: return {"file_add", Json{{"hash", Hash()}, {"name", "renamed-" + std::to_string(Pick(3))},
                                       {"length", 10}, {"piece_length", 1048576}, {"mime", "text/plain"}}};
      default: return {"txn", Json{{"ops", Json::array()}}};  // not allowed inside a txn: skipped
    }
  }

  std::mt19937 rng_;
  bool noRemovalInTxn_ = false;
  bool layers_ = false;
  std::vector<std::string> hashes_;
};

// Ingests list in arrival order, cut into calls of random sizes.
std::string IngestInBatches(const std::string& dir, const std::vector<ops::Op>& list, OpGen& gen,
                            Options opts = {}) {
  auto r = MustInit(dir, opts);
  size_t i = 0;
  while (i < list.size()) {
    size_t n = 1 + static_cast<size_t>(gen.Pick(12));
    std::vector<ops::Op> batch(list.begin() + static_cast<long>(i),
                               list.begin() + static_cast<long>(std::min(list.size(), i + n)));
    auto res = r->IngestOps(batch);
    EXPECT_TRUE(res.Err.ok()) << res.Err.message();
    EXPECT_EQ(res.Added, static_cast<int64_t>(batch.size()));
    i += n;
  }
  const std::string catalog = DumpCatalog(*r);
  std::string dump = catalog +
                     testing::DumpRows(*r, "SELECT hash, hex(layer) FROM piece_layers ORDER BY hash") +
                     testing::DumpRows(*r, "SELECT node_id, hash FROM peer_blobs ORDER BY node_id, hash");
  // The rebuild from the log (authors in id order) lands on the same catalog too.
  EXPECT_TRUE(r->ReplayOps().ok());
  EXPECT_EQ(DumpCatalog(*r), catalog);
  return dump;
}

TEST(OrderIndependence, RandomOperationsAnyArrivalOrder) {
  Author a('a'), b('b'), c('c');
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    OpGen gen(seed);
    std::vector<ops::Op> list = gen.Make({&a, &b, &c}, 25);
    TempDir d;
    const std::string want = IngestInBatches(d.Sub("ref"), list, gen);
    ASSERT_FALSE(want.empty());
    for (int order = 0; order < 6; ++order) {
      std::vector<ops::Op> shuffled = list;
      if (order == 0) {
        std::reverse(shuffled.begin(), shuffled.end());
      } else {
        std::shuffle(shuffled.begin(), shuffled.end(), gen.rng());
      }
      EXPECT_EQ(IngestInBatches(d.Sub("o" + std::to_string(order)), shuffled, gen), want)
          << "arrival order " << order;
    }
  }
}

// The batched application of transactions leaves the catalog exactly as one by one, in any arrival
// order: tombstones that came first, equal timestamps, repeated keys in one transaction, and a
// piece layer carried by the second file_add of a hash.
TEST(OrderIndependence, BatchedTransactionsMatchSequential) {
  Author a('a'), b('b'), c('c');
  for (uint32_t seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    OpGen gen(seed, /*noRemovalInTxn=*/true, /*layers=*/true);
    std::vector<ops::Op> list = gen.Make({&a, &b, &c}, 30);
    TempDir d;
    Options seq;
    seq.txn_batch = false;
    Options batch;
    batch.txn_batch = true;
    const std::string want = IngestInBatches(d.Sub("seq"), list, gen, seq);
    EXPECT_EQ(IngestInBatches(d.Sub("batch"), list, gen, batch), want);
    std::vector<ops::Op> shuffled = list;
    std::shuffle(shuffled.begin(), shuffled.end(), gen.rng());
    EXPECT_EQ(IngestInBatches(d.Sub("batch-shuffled"), shuffled, gen, batch), want);
  }
}

}  // namespace
}  // namespace vexil::repo
