// Classifier heads: one weight row and bias per answer and a temperature, turning an embedding
// into a probability per answer. Training (softmax regression by Adam, or class prototypes),
// calibration, deciding and evaluation. Pure computation; the arithmetic is bit-exact across
// builds (products rounded before they are added, sums in index order, portable exp and log).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::decide {

struct Example {
  std::string ID;
  std::vector<double> Vector;
  std::string Label;
  std::string Source;
};

struct Options {
  std::string Kind;                  // "", "logistic" or "prototype"
  int64_t Steps = 0;                 // below 1: 400
  double LR = 0;                     // not above 0: 0.05
  std::vector<double> WeightDecays;  // empty: DefaultWeightDecays
  int Workers = 0;                   // gradient threads; 0: the usable processors (the result is the same)
};

struct Decision {
  std::string Answer;
  int64_t Index = 0;
  double P = 0;
  std::vector<double> Probs;
  // Index as 4 little-endian bytes, then each probability as 8 little-endian bytes.
  std::string Bits() const;
};

struct TrainInfo {
  int64_t Examples = 0;
  int64_t Calibration = 0;
  std::string Digest;
  int64_t Steps = 0;
  double LR = 0;
  double WeightDecay = 0;
};

struct Head {
  int64_t Format = 1;
  std::string Decision;
  std::string Type;
  std::string Kind;
  std::string Embedder;
  std::vector<std::string> Labels;
  int64_t Dims = 0;
  std::vector<std::vector<double>> W;
  std::vector<double> B;
  double T = 1;
  TrainInfo Train;

  base::Result<decide::Decision> Decide(const std::vector<double>& v) const;
  double Expected(const std::vector<double>& probs) const;
  base::Result<std::string> Marshal() const;
};

struct Metrics {
  int64_t N = 0;
  double Accuracy = 0, MacroF1 = 0, ECE = 0, Brier = 0, AbstainAt = 0, Answered = 0, AnsweredAccuracy = 0;
};
base::Json MetricsJSON(const Metrics& m);

inline const std::vector<double> DefaultWeightDecays = {1e-4, 1e-5, 4e-6, 1e-6};
inline constexpr int BucketHeldOut = 0;
inline constexpr int BucketCalibration = 1;
inline constexpr size_t MinCalibration = 30;
inline constexpr size_t kChunk = 256;
inline constexpr size_t kMaxLabels = 255;
inline constexpr int64_t kMaxWeights = int64_t{1} << 20;

int Bucket(std::string_view id);
struct Buckets {
  std::vector<Example> train, cal, held;
};
Buckets Split(const std::vector<Example>& examples);
std::string digest(const std::vector<const std::vector<Example>*>& buckets);

base::Result<Head> Train(const std::string& decision, const std::string& typ, const std::string& embedder,
                         const std::vector<std::string>& labels, const std::vector<Example>& examples,
                         const Options& opts);
base::Result<Head> ParseHead(std::string_view bytes);
base::Result<Metrics> EvalOn(const Head& h, const std::vector<Example>& examples, double threshold);
base::Result<Metrics> Eval(const Head& h, const std::vector<Example>& examples, double threshold);

// The first index of the largest logit; p holds the probabilities.
size_t softmaxInto(const std::vector<double>& z, std::vector<double>& p);

}  // namespace vexil::decide
