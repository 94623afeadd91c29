/*
 * Fits, stores, runs and scores linear softmax classifiers over embedding vectors. Training splits
 * the examples by a hash of their ids, fits weights on one part, uses the calibration part to pick
 * a weight decay and a temperature, and leaves the held-out part for scoring. A fitted head goes
 * to JSON and back through a parser that checks its shape before anything indexes into the rows.
 * Deciding, the decay choice and calibration share one routine for logits and probabilities, so
 * they break ties alike. Gradient sums run in a fixed order, which keeps the fitted weights
 * independent of the thread count.
 */
#include "decide/decide.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "decide/pmath.h"

namespace vexil::decide {

namespace {

constexpr int64_t kDefaultSteps = 400;
constexpr double kDefaultLR = 0.05;
// The inverse golden ratio: each step of fitTemperature keeps this share of its interval.
constexpr double kGolden = 0.6180339887498949;

// Shifts instead of copying memory, so the bytes are the same on any machine: 258 in 4 bytes gives
// 02 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Nothing is checked here: the caller must make sure that both arrays hold at least n values.
double dot(const double* a, const double* b, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    // The product is named before it is added, because a fused multiply-add would round once
    // instead of twice and could change the last bits.
    const double prod = a[i] * b[i];
    s += prod;
  }
  return s;
}

// Returns -1 for an unknown label, so a caller must test the result before using it as an index.
int labelIndex(const std::vector<std::string>& labels, const std::string& l) {
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == l) return static_cast<int>(i);
  }
  return -1;
}

std::string quoteList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Quote(v[i]);
  }
  return out + "]";
}

// One weight row and one bias per answer, both in label order.
struct WB {
  std::vector<std::vector<double>> W;
  std::vector<double> B;
};

// Probabilities of (W, B) at temperature t; returns the answer.
size_t probsOf(const WB& wb, double t, const std::vector<double>& v, std::vector<double>& z, std::vector<double>& p) {
  const size_t K = wb.B.size();
  z.resize(K);
  // The bias is divided along with the weights, so t changes how sure the answer is but not which
  // logit is largest. Logits 2 and 0 give the first answer 0.88 at t = 1 and 0.73 at t = 2.
  for (size_t c = 0; c < K; ++c) z[c] = (dot(wb.W[c].data(), v.data(), v.size()) + wb.B[c]) / t;
  return softmaxInto(z, p);
}

// One Adam step for a single parameter, updating its two running means in place. b1 and b2 are the
// powers 0.9^t and 0.999^t, not the rates, and must already be below 1. At step 1 with g = 2, m is
// 0.2 and v is 0.004; the corrections make them 2 and 4, so param moves by about lr.
void adam(double& param, double& m, double& v, double g, double b1, double b2, double lr) {
  const double g1 = 0.1 * g;
  const double m9 = 0.9 * m;
  m = g1 + m9;
  const double g2 = 0.001 * g;
  const double gg = g * g2;
  const double v9 = 0.999 * v;
  v = gg + v9;
  const double mhat = m / (1 - b1);
  const double num = mhat * lr;
  // The small term keeps the division defined for a parameter whose gradient has been zero so far;
  // its step is then 0.
  const double den = std::sqrt(v / (1 - b2)) + 1e-8;
  param = param - num / den;
}

// Full-batch softmax regression from zero weights. Threads sum gradients per chunk, then one
// thread adds the chunks up and updates the weights. Needs at least one example, labels within 0
// to K - 1 and vectors of D values.
WB logistic(const std::vector<const std::vector<double>*>& x, const std::vector<int>& y, size_t K, size_t D,
            int64_t steps, double lr, double wd, int workersWanted) {
  const size_t n = x.size();
  WB wb{std::vector<std::vector<double>>(K, std::vector<double>(D, 0.0)), std::vector<double>(K, 0.0)};
  std::vector<std::vector<double>> mW(K, std::vector<double>(D, 0.0)), vW(K, std::vector<double>(D, 0.0));
  std::vector<double> mB(K, 0.0), vB(K, 0.0);
  // Rounds up: 600 examples make chunks of 256, 256 and 88. The chunk size must not depend on the
  // worker count, or the grouping of the sums, and so their rounding, would change with it.
  const size_t chunks = (n + kChunk - 1) / kChunk;
  // Per-chunk gradient buffers, made once: chunk c's rows k at gW[c][k*D ..].
  std::vector<std::vector<double>> cgW(chunks, std::vector<double>(K * D));
  std::vector<std::vector<double>> cgB(chunks, std::vector<double>(K));
  std::vector<double> gW(K * D), gB(K);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  size_t workers = workersWanted > 0 ? static_cast<size_t>(workersWanted)
                                     : std::max<size_t>(1, std::thread::hardware_concurrency());
  workers = std::min(workers, chunks);
  double b1 = 1, b2 = 1;
  for (int64_t t = 1; t <= steps; ++t) {
    std::atomic<size_t> next{0};
    // While workers run, the weights are only read; they change after the join.
    auto work = [&] {
      std::vector<double> z(K), p(K);
      for (;;) {
        // Hands a chunk to exactly one thread, so its gradient buffers need no lock.
        const size_t c = next.fetch_add(1);
        if (c >= chunks) return;
        std::fill(cgW[c].begin(), cgW[c].end(), 0.0);
        std::fill(cgB[c].begin(), cgB[c].end(), 0.0);
        const size_t end = std::min(n, (c + 1) * kChunk);
        for (size_t i = c * kChunk; i < end; ++i) {
          const double* xi = x[i]->data();
          for (size_t k = 0; k < K; ++k) z[k] = dot(xi, wb.W[k].data(), D) + wb.B[k];
          softmaxInto(z, p);
          // Probability minus one for the true answer is the gradient of the log loss by logit:
          // 0.7 and 0.3 with label 0 become -0.3 and 0.3.
          p[static_cast<size_t>(y[i])] -= 1;
          for (size_t k = 0; k < K; ++k) {
            double* row = cgW[c].data() + k * D;
            for (size_t d = 0; d < D; ++d) {
              const double prod = xi[d] * p[k];
              row[d] += prod;
            }
            cgB[c][k] += p[k];
          }
        }
      }
    };
    if (workers <= 1) {
      work();
    } else {
      std::vector<std::thread> ts;
      for (size_t w = 0; w < workers; ++w) ts.emplace_back(work);
      // All chunks must be complete before their buffers are added up and the weights move.
      for (auto& th : ts) th.join();
    }
    std::fill(gW.begin(), gW.end(), 0.0);
    std::fill(gB.begin(), gB.end(), 0.0);
    // Adds in chunk order, not in the order threads finished, because floating-point addition
    // depends on order.
    for (size_t c = 0; c < chunks; ++c) {
      for (size_t i = 0; i < K * D; ++i) gW[i] += cgW[c][i];
      for (size_t k = 0; k < K; ++k) gB[k] += cgB[c][k];
    }
    // Must come before the updates: at 1 the corrections in adam would divide by zero.
    b1 *= 0.9;
    b2 *= 0.999;
    const double dn = static_cast<double>(n);
    for (size_t k = 0; k < K; ++k) {
      for (size_t d = 0; d < D; ++d) {
        // The decay joins the gradient, so it passes through Adam's running means too. Biases get
        // none.
        const double decay = wd * wb.W[k][d];
        const double g = gW[k * D + d] / dn + decay;
        adam(wb.W[k][d], mW[k][d], vW[k][d], g, b1, b2, lr);
      }
      adam(wb.B[k], mB[k], vB[k], gB[k] / dn, b1, b2, lr);
    }
  }
  return wb;
}

// Each row becomes the mean vector of its answer, scaled to about unit length, and the biases stay
// 0. A mean of (3, 4) gives the row (0.6, 0.8).
WB prototype(const std::vector<const std::vector<double>*>& x, const std::vector<int>& y, size_t K, size_t D) {
  WB wb{std::vector<std::vector<double>>(K, std::vector<double>(D, 0.0)), std::vector<double>(K, 0.0)};
  std::vector<double> counts(K, 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    auto& row = wb.W[static_cast<size_t>(y[i])];
    for (size_t d = 0; d < D; ++d) row[d] += (*x[i])[d];
    counts[static_cast<size_t>(y[i])] += 1;
  }
  for (size_t c = 0; c < K; ++c) {
    // An answer without examples keeps its zero row, which avoids a division by zero and gives it
    // a logit of 0.
    if (counts[c] == 0) continue;
    for (double& v : wb.W[c]) v /= counts[c];
    double ss = 0;
    for (double v : wb.W[c]) {
      const double sq = v * v;
      ss += sq;
    }
    // The tiny term covers vectors that average to zero.
    const double norm = 1e-12 + std::sqrt(ss);
    for (double& v : wb.W[c]) v /= norm;
  }
  return wb;
}

// Finds the temperature with the lowest mean log loss on the calibration examples by
// golden-section search. The weights stay fixed. Needs a non-empty set whose labels are all known,
// which Train ensures.
double fitTemperature(const WB& wb, const std::vector<Example>& cal, const std::vector<std::string>& labels) {
  std::vector<std::vector<double>> logits;
  std::vector<int> ys;
  std::vector<double> z, p;
  for (const auto& e : cal) {
    // Logits are taken once at temperature 1; the search only divides them.
    probsOf(wb, 1.0, e.Vector, z, p);
    logits.push_back(z);
    ys.push_back(labelIndex(labels, e.Label));
  }
  auto loss = [&](double s) {
    const double t = pexp(s);
    double sum = 0;
    std::vector<double> zz, pp;
    for (size_t i = 0; i < logits.size(); ++i) {
      zz.resize(logits[i].size());
      for (size_t k = 0; k < zz.size(); ++k) zz[k] = logits[i][k] / t;
      softmaxInto(zz, pp);
      // The added term keeps the log finite when a probability underflows to 0, capping one
      // example's loss near 27.6.
      sum += -plog(pp[static_cast<size_t>(ys[i])] + 1e-12);
    }
    return sum / static_cast<double>(logits.size());
  };
  // The search runs over the logarithm of the temperature, so the result is positive: from about
  // 0.00034 to about 54.6.
  double a = -8, b = 4;
  double c = b - kGolden * (b - a), d = a + kGolden * (b - a);
  for (int i = 0; i < 60; ++i) {
    // Keeps the part of the interval around the better probe; on a tie the upper part stays.
    if (loss(c) < loss(d)) {
      b = d;
    } else {
      a = c;
    }
    c = b - kGolden * (b - a);
    d = a + kGolden * (b - a);
  }
  // After 60 steps the interval is about 3.5e-12 wide, so its midpoint will do.
  return pexp((a + b) / 2);
}

base::Json numberArray(const std::vector<double>& v) {
  base::Json a = base::Json::array();
  for (double x : v) a.push_back(x);
  return a;
}

}  // namespace

// p must not be the same vector as z, because z is still read while p is filled.
size_t softmaxInto(const std::vector<double>& z, std::vector<double>& p) {
  p.resize(z.size());
  size_t best = 0;
  for (size_t i = 1; i < z.size(); ++i) {
    if (z[i] > z[best]) best = i;
  }
  double sum = 0;
  for (size_t i = 0; i < z.size(); ++i) {
    // Subtracting the largest logit keeps every exponent at or below 0, so nothing overflows and
    // the sum is at least 1. Logits 1000 and 999 become 1 and about 0.37 before the division.
    p[i] = pexp(z[i] - z[best]);
    sum += p[i];
  }
  for (double& x : p) x /= sum;
  return best;
}

std::string Decision::Bits() const {
  std::string out;
  putLE(out, static_cast<uint32_t>(Index), 4);
  for (double p : Probs) putLE(out, bitsOf(p), 8);
  return out;
}

// Depends on the id alone, so adding or relabelling other examples never moves one between
// buckets. Of the five values, 0 is held out, 1 calibrates and 2 to 4 train. Changing the formula
// would let examples held out from an existing head land in training.
int Bucket(std::string_view id) {
  const std::string h = base::Sha256(id);
  uint64_t v = 0;
  // The cast stops bytes above 0x7f from sign-extending over the bits already gathered.
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(h[static_cast<size_t>(i)]);
  return static_cast<int>(v % 5);
}

Buckets Split(const std::vector<Example>& examples) {
  std::vector<Example> sorted = examples;
  // Sorting by id makes the buckets independent of the input order when ids are unique; equal ids
  // keep their input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Example& a, const Example& b) { return a.ID < b.ID; });
  Buckets out;
  for (auto& e : sorted) {
    const int b = Bucket(e.ID);
    if (b == BucketHeldOut) {
      out.held.push_back(std::move(e));
    } else if (b == BucketCalibration) {
      out.cal.push_back(std::move(e));
    } else {
      out.train.push_back(std::move(e));
    }
  }
  return out;
}

// Hashes ids, labels and exact vector bits, with a marker after each bucket so that moving an
// example between buckets changes the input. Source is left out.
std::string digest(const std::vector<const std::vector<Example>*>& buckets) {
  std::string data;
  for (const auto* bucket : buckets) {
    for (const auto& e : *bucket) {
      data += e.ID;
      data.push_back('\0');
      data += e.Label;
      data.push_back('\0');
      for (double x : e.Vector) putLE(data, bitsOf(x), 8);
    }
    data.push_back('\1');
  }
  // Half of the hash, 16 bytes, written as 32 hex digits.
  return base::HexEncode(base::Sha256(data).substr(0, 16));
}

base::Result<decide::Decision> Head::Decide(const std::vector<double>& v) const {
  // probsOf reads as many weights per row as v has values, so a longer vector would run past the
  // rows.
  if (static_cast<int64_t>(v.size()) != Dims) {
    return base::Errorf("a {}-dimension vector for a head over {} ({}): not this embedder's", v.size(), Dims, Embedder);
  }
  std::vector<double> z, p;
  const size_t c = probsOf(WB{W, B}, T, v, z, p);
  // Qualified because inside Head the plain name Decision is the string member.
  decide::Decision d;
  d.Answer = Labels[c];
  d.Index = static_cast<int64_t>(c);
  // Read before p is moved into Probs.
  d.P = p[c];
  d.Probs = std::move(p);
  return d;
}

// The mean answer position, counted from 1 in label order: 0.25 and 0.75 give 1.75.
double Head::Expected(const std::vector<double>& probs) const {
  double s = 0;
  for (size_t i = 0; i < probs.size(); ++i) {
    const double prod = probs[i] * static_cast<double>(i + 1);
    s += prod;
  }
  return s;
}

base::Result<std::string> Head::Marshal() const {
  base::Json j = base::Json::object();
  j["format"] = Format;
  j["decision"] = Decision;
  j["type"] = Type;
  j["kind"] = Kind;
  j["embedder"] = Embedder;
  j["labels"] = Labels;
  j["dims"] = Dims;
  base::Json w = base::Json::array();
  for (const auto& row : W) w.push_back(numberArray(row));
  j["w"] = w;
  j["b"] = numberArray(B);
  j["temperature"] = T;
  base::Json t = base::Json::object();
  t["examples"] = Train.Examples;
  t["calibration"] = Train.Calibration;
  t["digest"] = Train.Digest;
  // Zero settings are left out and ParseHead reads a missing one as 0, so a prototype head
  // survives the round trip.
  if (Train.Steps != 0) t["steps"] = Train.Steps;
  if (Train.LR != 0) t["lr"] = Train.LR;
  if (Train.WeightDecay != 0) t["weight_decay"] = Train.WeightDecay;
  j["train"] = t;
  base::JsonStyle style;
  style.indent = 1;
  return base::EncodeJson(j, style);
}

// Checks the answers, splits the examples, checks the two buckets it uses, then fits and
// calibrates. The result does not depend on the order of examples with unique ids.
base::Result<Head> Train(const std::string& decision, const std::string& typ, const std::string& embedder,
                         const std::vector<std::string>& labels, const std::vector<Example>& examples,
                         const Options& opts) {
  if (labels.size() < 2) return base::Errorf("a decision needs at least two answers, got {}", labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // labelIndex returns the first match, so a repeated answer could never receive an example.
      if (labels[i] == labels[j]) return base::Errorf("answer {} listed twice", base::Quote(labels[i]));
    }
  }
  Buckets b = Split(examples);
  if (b.train.empty()) {
    return base::Errorf(
        "no examples in the training buckets ({} examples in all; a fifth are held out and a fifth calibrate)",
        examples.size());
  }
  // The first training example sets the dimension the others must match.
  const size_t D = b.train[0].Vector.size();
  if (D == 0) return base::Errorf("example {} has no vector", base::Quote(b.train[0].ID));
  // Held-out examples take no part in fitting, so they are not checked here.
  for (const auto* bucket : {&b.train, &b.cal}) {
    for (const auto& e : *bucket) {
      if (e.Vector.size() != D) {
        return base::Errorf("example {} has a {}-dimension vector, others {}: two embedders", base::Quote(e.ID),
                            e.Vector.size(), D);
      }
      if (labelIndex(labels, e.Label) < 0) {
        return base::Errorf("example {} is labelled {}, not one of the decision's answers {}", base::Quote(e.ID),
                            base::Quote(e.Label), quoteList(labels));
      }
    }
  }
  Head h;
  h.Format = 1;
  h.Decision = decision;
  h.Type = typ;
  h.Embedder = embedder;
  h.Labels = labels;
  h.Dims = static_cast<int64_t>(D);
  h.Train.Examples = static_cast<int64_t>(b.train.size());
  h.Train.Calibration = static_cast<int64_t>(b.cal.size());
  // Covers only the data that shapes the head; a new held-out example leaves the digest as it was.
  h.Train.Digest = digest({&b.train, &b.cal});
  std::vector<const std::vector<double>*> x;
  std::vector<int> y;
  for (const auto& e : b.train) {
    // Points into b.train, which must stay unchanged until fitting ends.
    x.push_back(&e.Vector);
    y.push_back(labelIndex(labels, e.Label));
  }
  const size_t K = labels.size();
  WB wb;
  if (opts.Kind.empty() || opts.Kind == "logistic") {
    h.Kind = "logistic";
    const int64_t steps = opts.Steps < 1 ? kDefaultSteps : opts.Steps;
    const double lr = opts.LR > 0 ? opts.LR : kDefaultLR;
    std::vector<double> decays = opts.WeightDecays.empty() ? DefaultWeightDecays : opts.WeightDecays;
    // With too few calibration examples to compare candidates, only the first decay is fitted.
    if (b.cal.size() < MinCalibration) decays.resize(1);
    // Starts below zero so that the first candidate is always taken, even with no calibration
    // example right.
    int64_t bestCount = -1;
    double bestDecay = 0;
    for (double wd : decays) {
      WB cand = logistic(x, y, K, D, steps, lr, wd, opts.Workers);
      int64_t right = 0;
      std::vector<double> z, p;
      for (const auto& e : b.cal) {
        if (static_cast<int>(probsOf(cand, 1.0, e.Vector, z, p)) == labelIndex(labels, e.Label)) ++right;
      }
      // Strictly more, so a tie keeps the decay listed earlier.
      if (right > bestCount) {
        bestCount = right;
        bestDecay = wd;
        wb = std::move(cand);
      }
    }
    h.Train.WeightDecay = bestDecay;
    h.Train.Steps = steps;
    h.Train.LR = lr;
  } else if (opts.Kind == "prototype") {
    h.Kind = "prototype";
    wb = prototype(x, y, K, D);
  } else {
    return base::Errorf("unknown head {} (prototype or logistic)", base::Quote(opts.Kind));
  }
  h.W = std::move(wb.W);
  h.B = std::move(wb.B);
  h.T = 1;
  // Applies to both kinds of head; below the minimum the temperature stays 1.
  if (b.cal.size() >= MinCalibration) h.T = fitTemperature(WB{h.W, h.B}, b.cal, labels);
  return h;
}

namespace {

// An integer of a head file: a JSON integer in the signed 64-bit range (a whole number written
// with a fraction or exponent counts when it is one exactly); anything else is refused rather than
// converted (a float like 1e300 has no 64-bit value).
int64_t headInt(const base::Json& o, const char* key) {
  // A missing key reads as 0. For format and dims the checks in ParseHead then decide whether that
  // is acceptable.
  auto it = o.find(key);
  if (it == o.end()) return 0;
  const base::Json& v = *it;
  if (v.is_number_unsigned()) {  // (is_number_integer holds for these too)
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper bound is exclusive because 2^63 itself does not fit. 2.0 is accepted, while 1.5
    // falls through to the error.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  } else if (!v.is_number()) {
    throw std::runtime_error(fmt::format("\"{}\" is not a number", key));
  }
  throw std::runtime_error(fmt::format("\"{}\" is {}, not a 64-bit integer", key, v.dump()));
}

}  // namespace

// Reads the fields first, turning exceptions into an error status, then checks the shape. Absent
// fields become zero or empty and are left to those checks.
base::Result<Head> ParseHead(std::string_view bytes) {
  auto j = base::ParseJson(bytes);
  if (!j.ok()) return base::WrapAs(j.status(), "head file: " + j.status().message());
  Head h;
  try {
    if (!j->is_object()) throw std::runtime_error("not a JSON object");
    const auto& o = *j;
    auto getText = [&](const char* k) { return o.contains(k) ? o.at(k).get<std::string>() : std::string(); };
    h.Format = headInt(o, "format");
    h.Decision = getText("decision");
    h.Type = getText("type");
    h.Kind = getText("kind");
    h.Embedder = getText("embedder");
    if (o.contains("labels")) h.Labels = o.at("labels").get<std::vector<std::string>>();
    h.Dims = headInt(o, "dims");
    if (o.contains("w")) {
      for (const auto& row : o.at("w")) h.W.push_back(row.get<std::vector<double>>());
    }
    if (o.contains("b")) h.B = o.at("b").get<std::vector<double>>();
    // A missing temperature becomes 0, not the default of 1, so the last check refuses the file.
    h.T = o.contains("temperature") ? o.at("temperature").get<double>() : 0;
    if (o.contains("train")) {
      const auto& t = o.at("train");
      if (!t.is_object()) throw std::runtime_error("\"train\" is not an object");
      h.Train.Examples = headInt(t, "examples");
      h.Train.Calibration = headInt(t, "calibration");
      h.Train.Digest = t.value("digest", std::string());
      h.Train.Steps = headInt(t, "steps");
      h.Train.LR = t.value("lr", 0.0);
      h.Train.WeightDecay = t.value("weight_decay", 0.0);
    }
  } catch (const std::exception& e) {
    return base::Errorf("head file: {}", e.what());
  }
  if (h.Format != 1) return base::Errorf("head file format {}; this build reads format 1", h.Format);
  // Decide indexes labels, rows and biases with the same number, so the three counts must agree.
  if (h.Labels.size() < 2 || h.W.size() != h.Labels.size() || h.B.size() != h.Labels.size()) {
    return base::Errorf("head file: {} labels, {} weight rows, {} biases", h.Labels.size(), h.W.size(), h.B.size());
  }
  // Head files are library files any member writes: bound what one can make a node hold.
  if (h.Labels.size() > kMaxLabels) return base::Errorf("head file: {} labels, more than {}", h.Labels.size(), kMaxLabels);
  for (const auto& l : h.Labels) {
    if (l.find('\0') != std::string::npos) return base::Error("head file: a label holds U+0000");
  }
  // Ties dims to real row lengths, which also rules out negative values and keeps the product
  // below from overflowing.
  for (const auto& row : h.W) {
    if (static_cast<int64_t>(row.size()) != h.Dims) return base::Errorf("head file: a weight row of {}, dims {}", row.size(), h.Dims);
  }
  if (static_cast<int64_t>(h.Labels.size()) * h.Dims > kMaxWeights) {
    return base::Errorf("head file: {} weights, more than {}", static_cast<int64_t>(h.Labels.size()) * h.Dims, kMaxWeights);
  }
  // Written as a negation so that NaN is refused too; Decide divides by this value.
  if (!(h.T > 0)) return base::Errorf("head file: temperature {}", base::FormatFloatGeneral(h.T));
  return h;
}

base::Json MetricsJSON(const Metrics& m) {
  base::Json j = base::Json::object();
  j["n"] = m.N;
  j["accuracy"] = m.Accuracy;
  j["macro_f1"] = m.MacroF1;
  j["ece"] = m.ECE;
  j["brier"] = m.Brier;
  j["abstain_at"] = m.AbstainAt;
  j["answered"] = m.Answered;
  j["answered_accuracy"] = m.AnsweredAccuracy;
  return j;
}

// Scores the head on exactly the examples given, without splitting them. An example with an
// unknown label counts in N but adds to no tally, so it lowers accuracy. The first failing Decide
// ends the run with its error.
base::Result<Metrics> EvalOn(const Head& h, const std::vector<Example>& examples, double threshold) {
  Metrics m;
  m.AbstainAt = threshold;
  const size_t N = examples.size();
  m.N = static_cast<int64_t>(N);
  if (N == 0) return m;
  const size_t K = h.Labels.size();
  std::vector<double> tp(K, 0), fp(K, 0), fn(K, 0);
  double right = 0, brier = 0, answered = 0, answeredRight = 0;
  double binCount[15] = {0}, binConf[15] = {0}, binRight[15] = {0};
  for (const auto& e : examples) {
    const int y = labelIndex(h.Labels, e.Label);
    if (y < 0) continue;
    auto d = h.Decide(e.Vector);
    if (!d.ok()) {
      Metrics partial;
      partial.N = m.N;
      partial.AbstainAt = threshold;
      return d.status();
    }
    const bool ok = d->Index == y;
    if (ok) {
      right += 1;
      tp[static_cast<size_t>(y)] += 1;
    } else {
      // A wrong answer is a false positive for the answer given and a false negative for the true
      // one.
      fp[static_cast<size_t>(d->Index)] += 1;
      fn[static_cast<size_t>(y)] += 1;
    }
    for (size_t c = 0; c < K; ++c) {
      const double diff = d->Probs[c] - (static_cast<int>(c) == y ? 1.0 : 0.0);
      const double sq = diff * diff;
      brier += sq;
    }
    const double scaled = 15 * d->P;
    // Bins are open below and closed above: P = 0.5 scales to 7.5, rounds up to 8 and lands in bin
    // 7. The clamp covers P = 0 and rounding at the top.
    int bin = static_cast<int>(std::ceil(scaled)) - 1;
    bin = std::clamp(bin, 0, 14);
    binCount[bin] += 1;
    binConf[bin] += d->P;
    if (ok) binRight[bin] += 1;
    if (d->P >= threshold) {
      answered += 1;
      if (ok) answeredRight += 1;
    }
  }
  const double dn = static_cast<double>(N);
  m.Accuracy = right / dn;
  double f1 = 0, classes = 0;
  for (size_t c = 0; c < K; ++c) {
    // An answer neither expected nor given has no F1 and stays out of the average.
    if (tp[c] + fp[c] + fn[c] == 0) continue;
    const double twoTP = 2 * tp[c];
    f1 += twoTP / (twoTP + fp[c] + fn[c]);
    classes += 1;
  }
  m.MacroF1 = classes > 0 ? f1 / classes : 0;
  double ece = 0;
  for (int b = 0; b < 15; ++b) {
    if (binCount[b] == 0) continue;
    const double w = binCount[b] / dn;
    // The distance between the bin's accuracy and its mean confidence, weighted by the bin's share
    // of the examples.
    const double gap = std::fabs(binRight[b] / binCount[b] - binConf[b] / binCount[b]);
    const double prod = w * gap;
    ece += prod;
  }
  m.ECE = ece;
  m.Brier = brier / dn;
  m.Answered = answered / dn;
  m.AnsweredAccuracy = answered > 0 ? answeredRight / answered : 0;
  return m;
}

// Splits by id again, so passing the training set scores only examples that neither fitted nor
// calibrated the head.
base::Result<Metrics> Eval(const Head& h, const std::vector<Example>& examples, double threshold) {
  return EvalOn(h, Split(examples).held, threshold);
}

}  // namespace vexil::decide
