/*
 * Checks the portable exp and log, then training, calibration, head files and scoring. The math
 * tests compare bit patterns with Node's results, both stored and freshly computed. The head tests
 * mostly build seeded clusters, train on them and look at the fitted fields, the error text or the
 * metrics. The last test hashes a whole scenario and expects one digest across worker counts, a
 * separately run program and a pinned constant.
 */
#include "decide/decide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "decide/golden/scenario.h"
#include "decide/pmath.h"

namespace vexil::decide {
namespace {

// Comparing bits is stricter than comparing doubles: it tells 0.0 from -0.0 and lets a NaN equal
// itself.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
double FromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

TEST(PortableMath, SpecialCases) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(pexp(std::nan(""))));
  EXPECT_EQ(pexp(inf), inf);
  EXPECT_EQ(pexp(-inf), 0.0);
  // This pair straddles the point, near -745.133, where the result rounds to 0 rather than to the
  // smallest subnormal.
  EXPECT_EQ(pexp(-745.14), 0.0);
  EXPECT_GT(pexp(-745.13), 0.0);
  // The largest finite double has a logarithm of about 709.7827, so these two lie on either side
  // of overflow.
  EXPECT_EQ(pexp(709.79), inf);
  EXPECT_LT(pexp(709.78), inf);
  // The next term of the series, about 5e-21, is far too small to show beside 1.
  EXPECT_EQ(pexp(1e-10), 1 + 1e-10);
  EXPECT_EQ(pexp(0), 1.0);
  EXPECT_TRUE(std::isnan(plog(std::nan(""))));
  EXPECT_EQ(plog(inf), inf);
  EXPECT_TRUE(std::isnan(plog(-1)));
  EXPECT_EQ(plog(0), -inf);
  EXPECT_EQ(plog(-0.0), -inf);
  EXPECT_EQ(plog(1), 0.0);
  EXPECT_EQ(plog(4.9406564584124654e-324), -744.4400719213812);  // the smallest subnormal
}

// Pairs node wrote once with its Math.exp and Math.log (fdlibm's algorithms).
TEST(PortableMath, EqualsNodeOnACommittedTable) {
  std::ifstream in(std::string(QF_DECIDE_TESTDATA) + "/node-exp-log.txt");
  ASSERT_TRUE(in);
  std::string a, e, l;
  int n = 0;
  // Each row holds the argument, its exp and the log of its absolute value, as hexadecimal bit
  // patterns.
  while (in >> a >> e >> l) {
    const double x = FromBits(std::stoull(a, nullptr, 16));
    EXPECT_EQ(Bits(pexp(x)), std::stoull(e, nullptr, 16)) << x;
    EXPECT_EQ(Bits(plog(std::fabs(x))), std::stoull(l, nullptr, 16)) << x;
    ++n;
  }
  // Catches a short or unreadable table, which would otherwise end the loop early and pass.
  EXPECT_EQ(n, 3000);
}

// And live, over seeded arguments across the whole range.
TEST(PortableMath, EqualsNodeLive) {
  const std::string dir = *base::MakeTempDir("pmath");
  std::string args;
  // A fixed seed gives the same arguments on every run.
  uint64_t s = 2024;
  std::vector<double> xs;
  for (int i = 0; i < 30000; ++i) {
    double x;
    // Mixes the span where exp is finite, values near 0, values near 1 where log is close to 0,
    // and doubles built from bit patterns, which reach very different magnitudes.
    switch (i % 4) {
      case 0: x = (golden::Uniform(s) * 2 - 1) * 745; break;
      case 1: x = (golden::Uniform(s) * 2 - 1) * 1e-9; break;
      case 2: x = 1 + (golden::Uniform(s) * 2 - 1) * 1e-6; break;
      default: x = FromBits(static_cast<uint64_t>(golden::Uniform(s) * 9218868437227405312.0)); break;
    }
    xs.push_back(x);
    char buf[32];
    // Arguments travel as 16 hex digits of their bits, so no decimal conversion can alter them.
    std::snprintf(buf, sizeof buf, "%016llx\n", static_cast<unsigned long long>(Bits(x)));
    args += buf;
  }
  ASSERT_TRUE(base::WriteFile(dir + "/args", args, 0644).ok());
  const std::string script =
      "const fs=require('fs');const v=new DataView(new ArrayBuffer(8));"
      "const h=x=>{v.setFloat64(0,x);return v.getBigUint64(0).toString(16).padStart(16,'0')};"
      "const out=[];for(const l of fs.readFileSync(process.argv[2],'utf8').trim().split('\\n')){"
      "v.setBigUint64(0,BigInt('0x'+l));const x=v.getFloat64(0);out.push(h(Math.exp(x))+' '+h(Math.log(Math.abs(x))));}"
      "fs.writeFileSync(process.argv[3],out.join('\\n')+'\\n');";
  ASSERT_TRUE(base::WriteFile(dir + "/s.js", script, 0644).ok());
  // Needs node on the path; a script that fails gives a non-zero status and stops the test here.
  ASSERT_EQ(std::system(("node " + dir + "/s.js " + dir + "/args " + dir + "/out").c_str()), 0) << "node is installed by setup";
  std::ifstream in(dir + "/out");
  std::string e, l;
  size_t i = 0, expDiff = 0, logDiff = 0;
  while (in >> e >> l) {
    // Guards the index into xs should the output have more lines than there were arguments.
    ASSERT_LT(i, xs.size());
    // Differences are counted and reported once, not as up to 30000 separate failures.
    if (Bits(pexp(xs[i])) != std::stoull(e, nullptr, 16)) ++expDiff;
    if (Bits(plog(std::fabs(xs[i]))) != std::stoull(l, nullptr, 16)) ++logDiff;
    ++i;
  }
  // Fewer output lines than arguments would leave some values uncompared.
  EXPECT_EQ(i, xs.size());
  EXPECT_EQ(expDiff, 0u);
  EXPECT_EQ(logDiff, 0u);
  (void)base::RemoveAll(dir);
}

// Trains both kinds of head on small and large vectors and scores them on the held-out fifth. Zero
// steps asks for the default; the large logistic case sets 60 to do less work.
TEST(Heads, ClusteredVectorsAreLearned) {
  struct Case {
    size_t D;
    std::string kind;
    int64_t steps;
  };
  for (const auto& c : std::vector<Case>{{16, "logistic", 0}, {16, "prototype", 0}, {384, "logistic", 60},
                                         {384, "prototype", 0}}) {
    // The seed varies with the dimension: 21 for 16 and 389 for 384.
    auto ex = golden::Clusters(600, 3, c.D, 0.6, 5 + c.D);
    Options o;
    o.Kind = c.kind;
    o.Steps = c.steps;
    auto h = Train("d", "choice", "potion-32m", golden::Labels(3), ex, o);
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ(h->Kind, c.kind);
    auto m = Eval(*h, ex, 0.7);
    ASSERT_TRUE(m.ok());
    // A fifth of 600 is about 120; the lower bound allows for uneven hashing yet keeps the
    // accuracy meaningful.
    EXPECT_GT(m->N, 80);
    EXPECT_GE(m->Accuracy, 0.99) << c.D << " " << c.kind;
    EXPECT_GE(m->MacroF1, 0.99);
    if (c.kind == "logistic") {
      EXPECT_GT(h->T, 0.0);
      EXPECT_NE(h->T, 1.0) << "calibrated: at least 30 calibration examples";
      EXPECT_EQ(h->Train.Steps, c.steps == 0 ? 400 : c.steps);
      EXPECT_EQ(h->Train.LR, 0.05);
    } else {
      // The prototype branch leaves these at zero because it runs no gradient steps.
      EXPECT_EQ(h->Train.Steps, 0);
      EXPECT_EQ(h->Train.WeightDecay, 0.0);
    }
  }
}

// Each case breaks one rule of Train and expects its message. The rest shows what training leaves
// unchecked and how scoring and deciding then treat it.
TEST(Heads, TrainingRefusals) {
  auto ex = golden::Clusters(40, 2, 4, 0.3, 1);
  struct Case {
    std::vector<std::string> labels;
    std::vector<Example> ex;
    std::string kind;
    std::string want;
  };
  // Bucket depends only on the id, so trying numbered ids finds one in the wanted bucket; about
  // one in five fits.
  auto held = [](const std::string& label) {
    // An id in the held-out bucket and one in the calibration bucket.
    for (int i = 0;; ++i) {
      Example e{"h" + std::to_string(i), {1, 2, 3, 4}, label, ""};
      if (Bucket(e.ID) == BucketHeldOut) return e;
    }
  };
  auto cal = [](const std::string& label, std::vector<double> v) {
    for (int i = 0;; ++i) {
      Example e{"c" + std::to_string(i), v, label, ""};
      if (Bucket(e.ID) == BucketCalibration) return e;
    }
  };
  auto withEx = [&](std::vector<Example> extra) {
    // Works on a copy, so the cases do not affect one another.
    auto v = ex;
    for (auto& e : extra) v.push_back(e);
    return v;
  };
  std::vector<Example> onlyHeld;
  for (int i = 0; onlyHeld.size() < 5; ++i) {
    Example e{"x" + std::to_string(i), {1}, "l0", ""};
    // Keeps only ids from the held-out and calibration buckets, which leaves nothing to train on.
    // The one-value vectors do not matter, since the empty bucket is refused first.
    if (Bucket(e.ID) < 2) onlyHeld.push_back(e);
  }
  std::vector<Example> firstEmpty = ex;
  // Clears every vector, so the test need not know which example sorts first in training.
  for (auto& e : firstEmpty) e.Vector.clear();
  for (const auto& c : std::vector<Case>{
           {{"l0"}, ex, "", "a decision needs at least two answers, got 1"},
           {{"l0", "l1", "l0"}, ex, "", "answer \"l0\" listed twice"},
           {{"l0", "l1"}, onlyHeld, "", "no examples in the training buckets (5 examples in all; a fifth are held out and a fifth calibrate)"},
           {{"l0", "l1"}, firstEmpty, "", "has no vector"},
           {{"l0", "l1"}, withEx({cal("l0", {1, 2})}), "", "has a 2-dimension vector, others 4: two embedders"},
           {{"l0", "l1"}, withEx({cal("zz", {1, 2, 3, 4})}), "", "is labelled \"zz\", not one of the decision's answers [\"l0\" \"l1\"]"},
           {{"l0", "l1"}, ex, "forest", "unknown head \"forest\" (prototype or logistic)"},
       }) {
    Options o;
    o.Kind = c.kind;
    o.Steps = 2;
    auto h = Train("d", "noul", "e", c.labels, c.ex, o);
    ASSERT_FALSE(h.ok()) << c.want;
    // Looks for a part of the message, because some messages also name an example id.
    EXPECT_NE(h.status().message().find(c.want), std::string::npos) << h.status().message();
  }
  // A held-out example with an unknown label or a short vector is not checked at training.
  Options o;
  o.Steps = 2;
  auto h = Train("d", "noul", "e", {"l0", "l1"}, withEx({held("zz")}), o);
  ASSERT_TRUE(h.ok()) << h.status().message();
  // EvalOn does not split, so the id "a" may fall in any bucket.
  auto m = EvalOn(*h, {held("zz"), Example{"a", ex[0].Vector, ex[0].Label, ""}}, 0.5);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->N, 2);
  // The unknown label counts in N but can never be right, so at best one of two is.
  EXPECT_LE(m->Accuracy, 0.5);
  auto bad = h->Decide({1, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "a 2-dimension vector for a head over 4 (e): not this embedder's");
}

TEST(Heads, CalibrationNeedsThirtyExamples) {
  // Count the calibration bucket of growing sets until it holds 29, then 30.
  auto all = golden::Clusters(400, 2, 6, 0.5, 3);
  // Caps only the calibration bucket and keeps all other examples, so both heads see the same
  // training data.
  auto upTo = [&](size_t calWanted) {
    std::vector<Example> v;
    size_t cal = 0;
    for (const auto& e : all) {
      if (Bucket(e.ID) == BucketCalibration) {
        if (cal == calWanted) continue;
        ++cal;
      }
      v.push_back(e);
    }
    return v;
  };
  Options o;
  o.Steps = 20;
  // The large decay comes first so that the recorded value shows which candidate was kept.
  o.WeightDecays = {0.5, 1e-6};
  auto h29 = Train("d", "noul", "e", golden::Labels(2), upTo(29), o);
  ASSERT_TRUE(h29.ok());
  EXPECT_EQ(h29->Train.Calibration, 29);
  // Exact equality holds because the temperature is not fitted at all below 30.
  EXPECT_EQ(h29->T, 1.0);
  EXPECT_EQ(h29->Train.WeightDecay, 0.5) << "only the first decay is tried";
  auto h30 = Train("d", "noul", "e", golden::Labels(2), upTo(30), o);
  ASSERT_TRUE(h30.ok());
  EXPECT_EQ(h30->Train.Calibration, 30);
  EXPECT_NE(h30->T, 1.0);
}

TEST(Heads, SplitDigestAndDecisions) {
  auto ex = golden::Clusters(50, 2, 3, 0.5, 9);
  auto rev = ex;
  // Reversing the input must not change the digest, since Split sorts by id.
  std::reverse(rev.begin(), rev.end());
  auto a = Split(ex), b = Split(rev);
  EXPECT_EQ(digest({&a.train, &a.cal}), digest({&b.train, &b.cal}));
  EXPECT_EQ(digest({&a.train, &a.cal}).size(), 32u);
  EXPECT_EQ(a.train.size() + a.cal.size() + a.held.size(), 50u);
  // Strictly increasing ids show both the sorting and that no id repeats.
  for (size_t i = 1; i < a.train.size(); ++i) EXPECT_LT(a.train[i - 1].ID, a.train[i].ID);
  EXPECT_EQ(Bucket("ex1"), Bucket(std::string("ex1")));

  Head h;
  h.Labels = {"no", "yes"};
  h.Dims = 2;
  // Equal rows give both answers the logit 3 for the vector (3, 4). The tie goes to the first
  // label, with 0.5 each.
  h.W = {{1, 0}, {1, 0}};
  h.B = {0, 0};
  h.Embedder = "e";
  auto d = h.Decide({3, 4});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Answer, "no");
  EXPECT_EQ(d->P, 0.5);
  // The explicit length of 20 is needed because the text holds zero bytes: 4 for the index, then 8
  // for each 0.5.
  EXPECT_EQ(d->Bits(), std::string("\0\0\0\0\0\0\0\0\0\0\xe0\x3f\0\0\0\0\0\0\xe0\x3f", 20));
  // 0.25 times 1 plus 0.75 times 2.
  EXPECT_EQ(h.Expected({0.25, 0.75}), 1.75);

  // P at the threshold is answered; P = 1 is bin 14, P = 1/15 bin 0.
  auto m = EvalOn(h, {{"a", {1, 1}, "no", ""}}, 0.5);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Answered, 1.0);
  EXPECT_EQ(m->Accuracy, 1.0);
  // One right answer at confidence 0.5 leaves a gap of 0.5 in the only filled bin.
  EXPECT_EQ(m->ECE, 0.5);
  // Both answers are off by 0.5, and 0.25 twice makes 0.5.
  EXPECT_EQ(m->Brier, 0.5);
  // An empty set returns before any division and still reports the threshold.
  auto zero = EvalOn(h, {}, 0.7);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->N, 0);
  EXPECT_EQ(zero->AbstainAt, 0.7);
  EXPECT_EQ(MetricsJSON(*zero).dump(), R"({"n":0,"accuracy":0.0,"macro_f1":0.0,"ece":0.0,"brier":0.0,"abstain_at":0.7,"answered":0.0,"answered_accuracy":0.0})");

  // A prototype answer without training rows keeps a zero row.
  std::vector<Example> one;
  for (const auto& e : golden::Clusters(60, 2, 3, 0.5, 4)) {
    // Only "l0" examples remain, so "l1" and "l2" have no rows to average.
    if (e.Label == "l0") one.push_back(e);
  }
  Options o;
  o.Kind = "prototype";
  auto p = Train("d", "choice", "e", {"l0", "l1", "l2"}, one, o);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->W[1], std::vector<double>(3, 0.0));
  EXPECT_EQ(p->B, std::vector<double>(3, 0.0));
}

// Writes a trained head, reads it back and compares, then feeds the parser files that each break
// one rule, and ends with whole-number floats and the weight limit.
TEST(Heads, FilesRoundTripAndBadFilesAreRefused) {
  auto ex = golden::Clusters(120, 2, 3, 0.5, 11);
  Options o;
  o.Steps = 5;
  for (auto& e : ex) e.Label = e.Label == "l0" ? "false" : "true";
  auto h = Train("d", "noul", "potion-32m", {"false", "true"}, ex, o);
  ASSERT_TRUE(h.ok());
  auto file = h->Marshal();
  ASSERT_TRUE(file.ok());
  // Pins the key order and the one-space indent of the file.
  EXPECT_EQ(file->rfind("{\n \"format\": 1,\n \"decision\": \"d\",\n \"type\": \"noul\",\n \"kind\": \"logistic\",", 0), 0u) << *file;
  auto back = ParseHead(*file);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Exact comparison: the doubles must survive the trip through text unchanged.
  EXPECT_EQ(back->W, h->W);
  EXPECT_EQ(back->B, h->B);
  EXPECT_EQ(back->T, h->T);
  EXPECT_EQ(*back->Marshal(), *file);

  // Fills in a two-dimension head file; rest has to begin with a comma because it follows the
  // biases.
  auto head = [](const std::string& labels, const std::string& w, const std::string& b, const std::string& rest) {
    return R"({"format":1,"labels":)" + labels + R"(,"dims":2,"w":)" + w + R"(,"b":)" + b + rest + "}";
  };
  std::string many = "[";
  std::string manyW = "[";
  std::string manyB = "[";
  // 256 labels is one over the limit. Rows and biases match in number, so the earlier count check
  // passes and the label limit is what refuses the file.
  for (int i = 0; i < 256; ++i) {
    many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    manyW += i ? ",[0,0]" : "[0,0]";
    manyB += i ? ",0" : "0";
  }
  many += "]";
  manyW += "]";
  manyB += "]";
  struct Case {
    std::string file;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"{", "head file: invalid json"},
           {R"({"format":2})", "head file format 2; this build reads format 1"},
           {head(R"(["a","b","c"])", "[[1,2],[3,4]]", "[0,0,0]", R"(,"temperature":1)"), "head file: 3 labels, 2 weight rows, 3 biases"},
           {head(R"(["a"])", "[[1,2]]", "[0]", R"(,"temperature":1)"), "head file: 1 labels, 1 weight rows, 1 biases"},
           {head(R"(["a","b"])", "[[1,2],[3]]", "[0,0]", R"(,"temperature":1)"), "head file: a weight row of 1, dims 2"},
           {head(R"(["a","b"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":0)"), "head file: temperature 0"},
           {head(R"(["a","b"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":-1.5)"), "head file: temperature -1.5"},
           {head(R"(["a","b\u0000"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":1)"), "head file: a label holds U+0000"},
           {head(many, manyW, manyB, R"(,"temperature":1)"), "head file: 256 labels, more than 255"},
           {head(R"(["a","b"])", R"("x")", "[0,0]", R"(,"temperature":1)"), "head file: "},
           // Integers that are no 64-bit integer are refused, never converted.
           {R"({"format":1e300})", "head file: \"format\" is 1e+300, not a 64-bit integer"},
           {R"({"format":1.5})", "head file: \"format\" is 1.5, not a 64-bit integer"},
           {R"({"format":18446744073709551615})",
            "head file: \"format\" is 18446744073709551615, not a 64-bit integer"},
           {R"({"format":1,"labels":["a","b"],"dims":-1e300})", "head file: \"dims\" is -1e+300, not a 64-bit integer"},
           {R"({"format":1,"labels":["a","b"],"dims":"2"})", "head file: \"dims\" is not a number"},
           {head(R"(["a","b"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":1,"train":{"examples":1e300})"),
            "head file: \"examples\" is 1e+300, not a 64-bit integer"},
           {head(R"(["a","b"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":1,"train":{"steps":-9.3e18})"),
            "head file: \"steps\" is -9.3e+18, not a 64-bit integer"},
           {head(R"(["a","b"])", "[[1,2],[3,4]]", "[0,0]", R"(,"temperature":1,"train":{"calibration":9.3e18})"),
            "head file: \"calibration\" is 9.3e+18, not a 64-bit integer"},
       }) {
    auto r = ParseHead(c.file);
    ASSERT_FALSE(r.ok()) << c.want;
    // Compares only the start, since a case may list just the prefix of a message.
    EXPECT_EQ(r.status().message().substr(0, c.want.size()), c.want) << r.status().message();
  }
  // A whole number written as a float is that integer.
  auto whole = ParseHead(R"({"format":1.0,"labels":["a","b"],"dims":2e0,"w":[[1,2],[3,4]],"b":[0,0],)"
                         R"("temperature":1,"train":{"examples":3.0,"steps":4}})");
  ASSERT_TRUE(whole.ok()) << whole.status().message();
  EXPECT_EQ(whole->Dims, 2);
  EXPECT_EQ(whole->Train.Examples, 3);
  EXPECT_EQ(whole->Train.Steps, 4);
  // Two rows of 524289 make 1048578 weights, two over the limit. The rows must really have that
  // length, because the row check runs before the limit.
  std::string big = R"({"format":1,"labels":["a","b"],"dims":524289,"w":[)";
  for (int r = 0; r < 2; ++r) {
    big += r ? ",[" : "[";
    for (int i = 0; i < 524289; ++i) big += i ? ",0" : "0";
    big += "]";
  }
  big += R"(],"b":[0,0],"temperature":1})";
  auto r = ParseHead(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "head file: 1048578 weights, more than 1048576");
}

// SHA-256 of the seeded scenario (heads, 2,000 decisions, exp and log) in every build.
constexpr const char* kScenarioDigest = "9e095979fefaee6484f55f60690d73971cf8ba278f38778ea32a5e65e0ba1294";

// Runs the scenario in this process with 1 and 8 workers, then through the separate program with
// the same counts. All must give the same digest.
TEST(Heads, SameBitsOnAnyWorkerCountAndBuild) {
  const std::string one = base::Sha256Hex(golden::ScenarioBytes(1));
  EXPECT_EQ(one, base::Sha256Hex(golden::ScenarioBytes(8)));
  for (const char* w : {"1", "8"}) {
    FILE* p = ::popen((std::string(QF_DECIDE_GOLDEN) + " " + w).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Room for the 64 hex digits of the digest and the newline, which is stripped below.
    char buf[128] = {0};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    // A program that prints a digest but exits with an error still fails.
    ASSERT_EQ(::pclose(p), 0);
    std::string theirs(buf);
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(one, theirs) << "workers " << w;
  }
  // The pinned value catches a change in the arithmetic that all builds share and the comparisons
  // above would miss.
  EXPECT_EQ(one, kScenarioDigest);
}

}  // namespace
}  // namespace vexil::decide
