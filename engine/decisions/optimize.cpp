/*
 * Trains several heads for one decision, picks one on the calibration examples, and compares it
 * with the current champion on the held-out examples. Choosing and judging use different parts, so
 * the held-out result does not influence which candidate is put forward. Each run that reaches a
 * verdict is written to the decision's evals collection before anything is promoted. Promotion
 * then stores the head and points the definition at it, and happens only when the verdict is
 * favourable and the caller asked for it. signTest and thresholdFor supply the reported p value
 * and the abstain threshold.
 */
#include "decisions/optimize.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/docs/put.h"

namespace vexil::decisions {

namespace {

// The result must fit in 32 bytes with its terminator, as strftime leaves the buffer unspecified
// otherwise. The longer of the two formats used here takes 20 characters.
std::string utcNow(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// ok tells a head that could not decide from one that decided wrongly; the return value is false
// for both.
bool right(const decide::Head& h, const decide::Example& e, bool* ok) {
  auto d = h.Decide(e.Vector);
  *ok = d.ok();
  return d.ok() && d->Answer == e.Label;
}

}  // namespace

base::Json CandidateJSON(const Candidate& c) {
  base::Json j = base::Json::object();
  j["name"] = c.Name;
  j["kind"] = c.Kind;
  // Left out for prototype candidates and for the champion, whose Steps stay 0.
  if (c.Steps != 0) j["steps"] = c.Steps;
  j["examples"] = c.Examples;
  j["abstain_below"] = c.Abstain;
  j["calibration_right"] = c.CalRight;
  j["calibration_n"] = c.CalN;
  j["held_out"] = decide::MetricsJSON(c.Held);
  return j;
}

base::Json OptimizeResultJSON(const OptimizeResult& r) {
  base::Json j = base::Json::object();
  j["decision"] = r.Decision;
  j["run"] = r.Run;
  j["held_out"] = r.HeldOut;
  base::Json cs = base::Json::array();
  for (const auto& c : r.Candidates) cs.push_back(CandidateJSON(c));
  j["candidates"] = cs;
  j["chosen"] = r.Chosen;
  if (r.Champion) j["champion"] = CandidateJSON(*r.Champion);
  j["chosen_only_right"] = r.ChosenOnly;
  j["champion_only_right"] = r.ChampionOnly;
  j["p"] = r.P;
  j["promoted"] = r.Promoted;
  j["reason"] = r.Reason;
  if (!r.Head.empty()) j["head"] = r.Head;
  return j;
}

// One-sided sign test: the chance of a or more heads in a + b fair coin flips. For a = 5 and b = 1
// it sums 6/64 and 1/64, about 0.109. Without a lead for a it returns 1 straight away.
double signTest(int64_t a, int64_t b) {
  const int64_t n = a + b;
  if (n == 0 || b >= a) return 1;
  double sum = 0;
  const double dn = static_cast<double>(n);
  for (int64_t k = a; k <= n; ++k) {
    const double dk = static_cast<double>(k);
    // The binomial term is computed through logarithms, because the factorials themselves would
    // overflow a double for larger n.
    sum += std::exp(std::lgamma(dn + 1) - std::lgamma(dk + 1) - std::lgamma(dn - dk + 1) - dn * std::log(2.0));
  }
  return std::min(1.0, sum);
}

double thresholdFor(const decide::Head& h, const std::vector<decide::Example>& cal, double target, double fallback) {
  std::vector<std::pair<double, bool>> kept;
  for (const auto& e : cal) {
    auto d = h.Decide(e.Vector);
    if (d.ok()) kept.emplace_back(d->P, d->Answer == e.Label);
  }
  // The grid ascends, so the lowest threshold that reaches the target wins and the fewest answers
  // are withheld. With target 0.9 and answers at 0.5 (wrong), 0.7 and 0.9 (both right), thresholds
  // up to 0.50 keep 2 right of 3, short of 2.7; 0.55 keeps 2 of 2 and is returned.
  for (double t : thresholdGrid) {
    int64_t n = 0, ok = 0;
    for (const auto& [p, good] : kept) {
      if (p < t) continue;
      ++n;
      if (good) ++ok;
    }
    // Without n > 0, a threshold that keeps no answer would pass as 0 >= 0.
    if (n > 0 && static_cast<double>(ok) >= target * static_cast<double>(n)) return t;
  }
  return fallback;
}

base::Status recordOptimize(repo::Repo& r, const Spec& s, const OptimizeResult& res, const Candidate& chosen) {
  const std::string at = utcNow("%Y-%m-%dT%H:%M:%SZ");
  std::vector<base::Json> rows;
  auto row = [&](const Candidate& c, const std::string& role, bool promoted) {
    base::Json j = decide::MetricsJSON(c.Held);
    j["_id"] = "opt-" + res.Run + "-" + c.Name;
    j["decision"] = s.ID;
    j["at"] = at;
    j["optimize"] = res.Run;
    j["candidate"] = c.Name;
    j["kind"] = c.Kind;
    j["examples"] = c.Examples;
    j["role"] = role;
    j["abstain_below"] = c.Abstain;
    j["calibration_right"] = c.CalRight;
    j["calibration_n"] = c.CalN;
    j["promoted"] = promoted;
    rows.push_back(std::move(j));
  };
  for (const auto& c : res.Candidates) {
    // Names identify candidates within a run, since each combines kind, steps and example set.
    // They also form the row ids, so a new configuration needs a distinct name.
    const bool isChosen = c.Name == chosen.Name;
    row(c, isChosen ? "chosen" : "candidate", isChosen && res.Promoted);
  }
  if (res.Champion) row(*res.Champion, "champion", false);
  auto put = lake::DocPutTS(r, "decisions." + s.ID + ".evals", rows);
  return put.ok() ? base::Status() : put.status();
}

base::Result<OptimizeResult> Optimize(repo::Repo& r, std::string_view name, const Embedder* given, bool promote) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  const Embedder e = pick(*s, given);
  auto ex = Examples(r, *s, e);
  if (!ex.ok()) return ex.status();
  const auto parts = decide::Split(ex->examples);
  if (parts.cal.empty() || parts.held.empty()) {
    return base::Errorf("{}: {} calibration and {} held-out examples — optimize needs both (a fifth of the examples each, by id)",
                        name, parts.cal.size(), parts.held.size());
  }
  OptimizeResult res;
  res.Decision = s->ID;
  res.Run = utcNow("%Y%m%dT%H%M%SZ");
  res.HeldOut = static_cast<int64_t>(parts.held.size());
  const double defaultAbstain = s->Abstain();

  std::vector<std::pair<std::string, std::vector<decide::Example>>> sets = {{"all", ex->examples}};
  std::vector<decide::Example> human;
  for (const auto& x : ex->examples) {
    if (x.Source != "llm") human.push_back(x);
  }
  // The second set is added only when some example came from "llm"; otherwise it would equal the
  // first and train the same candidates twice.
  if (human.size() < ex->examples.size()) sets.emplace_back("human", std::move(human));
  struct Config {
    const char* kind;
    int64_t steps;
  };
  for (const auto& [setName, set] : sets) {
    for (const Config& c : {Config{"prototype", 0}, Config{"logistic", 400}, Config{"logistic", 1000}}) {
      decide::Options o;
      o.Kind = c.kind;
      o.Steps = c.steps;
      auto h = decide::Train(s->ID, s->Type, e.Model, s->Labels(), set, o);
      // A configuration that cannot be trained is skipped, whereas a failed evaluation further
      // down ends the run.
      if (!h.ok()) continue;
      Candidate cand;
      cand.Name = (c.steps > 0 ? fmt::format("{}-{}", c.kind, c.steps) : std::string(c.kind)) + " " + setName;
      cand.Kind = c.kind;
      cand.Steps = c.steps;
      cand.Examples = setName;
      cand.Abstain = defaultAbstain;
      cand.CalN = static_cast<int64_t>(parts.cal.size());
      for (const auto& x : parts.cal) {
        bool ok = false;
        if (right(*h, x, &ok)) ++cand.CalRight;
      }
      if (s->TargetPrecision > 0) cand.Abstain = thresholdFor(*h, parts.cal, s->TargetPrecision, defaultAbstain);
      auto m = decide::EvalOn(*h, parts.held, cand.Abstain);
      if (!m.ok()) return m.status();
      cand.Held = *m;
      cand.Head = std::make_shared<const decide::Head>(std::move(*h));
      res.Candidates.push_back(std::move(cand));
    }
  }
  if (res.Candidates.empty()) return base::Errorf("{}: no candidate could be trained", name);
  size_t best = 0;
  for (size_t i = 1; i < res.Candidates.size(); ++i) {
    // The strict comparison leaves ties with the earlier candidate: "all" before "human", and
    // prototype before logistic within a set.
    if (res.Candidates[i].CalRight > res.Candidates[best].CalRight) best = i;
  }
  // A reference into the vector, so nothing may be added to Candidates from here on.
  const Candidate& chosen = res.Candidates[best];
  res.Chosen = chosen.Name;

  // Only a decision that was never trained has no champion; a head that fails to load stops the
  // run rather than being replaced unseen.
  auto champ = LoadHead(r, *s);
  // The case is recognised by its message text, so this string must stay in step with the wording
  // LoadHead returns.
  if (!champ.ok() && champ.status().message().find("has no trained head yet") == std::string::npos) {
    return champ.status();
  }
  // A champion made for another embedder cannot read these vectors. It is left out of the
  // comparison, and the verdict below treats the decision as having no champion.
  if (champ.ok() && champ->head->Embedder == e.Model) {
    auto m = decide::EvalOn(*champ->head, parts.held, defaultAbstain);
    if (!m.ok()) return m.status();
    Candidate c;
    c.Name = "champion " + champ->hash.substr(0, std::min<size_t>(12, champ->hash.size()));
    c.Kind = champ->head->Kind;
    c.Examples = std::to_string(champ->head->Train.Examples);
    c.Abstain = defaultAbstain;
    c.Held = *m;
    c.Head = champ->head;
    for (const auto& x : parts.held) {
      bool okA = false, okB = false;
      const bool a = right(*chosen.Head, x, &okA);
      const bool b = right(*champ->head, x, &okB);
      // An item that either head fails on counts for neither side.
      if (!okA || !okB) continue;
      if (a && !b) ++res.ChosenOnly;
      if (b && !a) ++res.ChampionOnly;
    }
    res.P = signTest(res.ChosenOnly, res.ChampionOnly);
    res.Champion = std::move(c);
  }
  bool verdict = false;
  // Comes before the size check, so without a comparable champion even a small held-out part gives
  // a favourable verdict.
  if (!res.Champion) {
    verdict = true;
    res.Reason = "no champion reads " + e.Model + " vectors";
  } else if (res.HeldOut < minHeldOut) {
    res.Reason = fmt::format("too few held-out items to tell ({} < {}): add examples", res.HeldOut, minHeldOut);
  } else if (res.ChosenOnly > res.ChampionOnly) {
    verdict = true;
    res.Reason = fmt::format(
        "{:.4f} > {:.4f} held-out accuracy: {} items right only for it, {} only for the champion (sign test p = {})",
        chosen.Held.Accuracy, res.Champion->Held.Accuracy, res.ChosenOnly, res.ChampionOnly,
        fmt::format("{:.3g}", res.P));
  } else {
    res.Reason = fmt::format(
        "the champion is not beaten: held-out accuracy {:.4f} against its {:.4f} ({} items right only for the chosen, {} "
        "only for the champion)",
        chosen.Held.Accuracy, res.Champion->Held.Accuracy, res.ChosenOnly, res.ChampionOnly);
  }
  if (verdict && !promote) {
    res.Promoted = false;
    res.Reason = "would promote: " + res.Reason + " (run with --promote)";
  } else {
    res.Promoted = verdict;
  }
  // Saved for rejected candidates as well. If this fails, the run ends before the head or the
  // definition is touched.
  if (auto st = recordOptimize(r, *s, res, chosen); !st.ok()) return st;
  if (res.Promoted) {
    // The head is stored first, so the definition does not name a hash that has nothing behind it.
    auto hash = saveHead(r, s->ID, *chosen.Head);
    if (!hash.ok()) return hash.status();
    // The definition as it is now (it may have changed during the run), with the two keys set.
    auto now = Get(r, s->ID);
    if (!now.ok()) return now.status();
    now->Champion = *hash;
    now->AbstainBelow = chosen.Abstain;
    if (auto st = Put(r, *now); !st.ok()) return st;
    res.Head = *hash;
  }
  return res;
}

}  // namespace vexil::decisions
