// Deciding: binding a decision to its embedder, the vectors kept beside documents, a decision's
// labelled examples, training and storing heads as library files, loading the current head, and
// deciding a text or a row of the source collection, and evaluating.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "decide/decide.h"
#include "decisions/spec.h"
#include "lake/embed/embed.h"
#include "repo/repo.h"

namespace vexil::decisions {

using lake::Vector;

struct Embedder {
  std::string Model;
  std::string Build;
  std::string Field;  // key of this embedder's stored vectors; empty for the node embedder
  std::function<base::Result<Vector>(std::string_view)> Embed;
  std::function<base::Result<std::vector<Vector>>(const std::vector<std::string>&)> Batch;

  base::Result<std::vector<Vector>> all(const std::vector<std::string>& texts) const;
  base::Result<Vector> one(std::string_view text) const;
};

Embedder embedderNamed(std::string_view name);
Embedder EmbedderFor(const Spec& s);
Embedder pick(const Spec& s, const Embedder* given);

// The vector doc keeps for text under this embedder, if any.
std::optional<Vector> storedVector(const base::Json& doc, const Embedder& e, std::string_view text);
void setVector(base::Json& doc, const Embedder& e, std::string_view text, const Vector& v);

struct ExampleSet {
  std::vector<decide::Example> examples;
  int64_t embedded = 0;
};
std::string ExamplesCollection(std::string_view name);
base::Result<ExampleSet> Examples(repo::Repo& r, const Spec& s, const Embedder& e);

struct TrainResult {
  decide::Head Head;
  std::string Hash;
  int64_t Embedded = 0;
};
base::Result<TrainResult> Train(repo::Repo& r, std::string_view name, const Embedder* e, const decide::Options& opts);
base::Result<std::string> saveHead(repo::Repo& r, std::string_view name, const decide::Head& h);

struct LoadedHead {
  std::shared_ptr<const decide::Head> head;
  std::string hash;
};
base::Result<LoadedHead> LoadHead(repo::Repo& r, const Spec& s);
base::Result<LoadedHead> headFor(repo::Repo& r, const Spec& s, const Embedder& e);
base::Result<Result> decideVector(const Spec& s, const decide::Head& h, const std::string& hash, const Vector& v,
                                  std::chrono::steady_clock::time_point start);

base::Result<Result> Decide(repo::Repo& r, std::string_view name, std::string_view text, const Embedder* e = nullptr);
base::Result<Result> DecideSpec(repo::Repo& r, const Spec& s, std::string_view text, const Embedder* e = nullptr);
base::Result<Result> DecideRow(repo::Repo& r, std::string_view name, std::string_view row, const Embedder* e = nullptr);

struct EvalResult {
  decide::Metrics Metrics;
  std::string Decision, Head, Kind, Embedder, At;
};
base::Json EvalResultJSON(const EvalResult& e);
base::Result<EvalResult> Eval(repo::Repo& r, std::string_view name, const Embedder* e = nullptr);

// Passes a fresh result through the decision's escalation; a decision without escalation, or a
// result that did not abstain, passes unchanged.
using EscalateFunc = std::function<void(repo::Repo&, const Spec&, std::string_view text, Result&)>;
void SetEscalate(EscalateFunc f);
// Runs the installed escalation on a fresh result.
void escalateResult(repo::Repo& r, const Spec& s, std::string_view text, Result& res);

// Heads kept parsed (by content hash); the least recently used go beyond this many.
inline constexpr size_t kHeadCacheSize = 64;
void ResetHeadCacheForTest();
size_t HeadCacheSizeForTest();

}  // namespace vexil::decisions
