// Decision optimisation: candidate heads trained on a decision's examples, the best on calibration
// compared with the champion on held-out examples, and promoted when it wins and promotion was asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "decide/decide.h"
#include "decisions/decide.h"
#include "decisions/spec.h"
#include "repo/repo.h"

namespace vexil::decisions {

inline const std::vector<double> thresholdGrid = {0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60,
                                                  0.65, 0.70, 0.75, 0.80, 0.85, 0.90, 0.95};
inline constexpr int64_t minHeldOut = 30;

struct Candidate {
  std::string Name, Kind;
  int64_t Steps = 0;
  std::string Examples;
  double Abstain = 0;
  int64_t CalRight = 0, CalN = 0;
  decide::Metrics Held;
  std::shared_ptr<const decide::Head> Head;
};
base::Json CandidateJSON(const Candidate& c);

struct OptimizeResult {
  std::string Decision, Run;
  int64_t HeldOut = 0;
  std::vector<Candidate> Candidates;
  std::string Chosen;
  std::optional<Candidate> Champion;
  int64_t ChosenOnly = 0, ChampionOnly = 0;
  double P = 0;
  bool Promoted = false;
  std::string Reason, Head;
};
base::Json OptimizeResultJSON(const OptimizeResult& r);

base::Result<OptimizeResult> Optimize(repo::Repo& r, std::string_view name, const Embedder* e, bool promote);
double thresholdFor(const decide::Head& h, const std::vector<decide::Example>& cal, double target, double fallback);
double signTest(int64_t a, int64_t b);
base::Status recordOptimize(repo::Repo& r, const Spec& s, const OptimizeResult& res, const Candidate& chosen);

}  // namespace vexil::decisions
