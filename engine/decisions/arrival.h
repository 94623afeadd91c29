// Vectors on arrival: rows written to a decision's source or examples collection get the vector of
// their text before they are stored; back-fill for rows written before; warm-up of the embedders
// the library's decisions use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"
#include "decisions/decide.h"
#include "lake/hooks.h"
#include "repo/repo.h"

namespace vexil::decisions {

inline constexpr std::chrono::seconds arrivalTTL{15};

struct ArrivalSource {
  std::string Text;      // field whose text is embedded; empty: not served
  std::string Embedder;  // embedder name as in a spec
};

// The lake's arrival hook.
std::vector<lake::DeltaRow> arrive(repo::Repo& r, const std::string& collection, std::vector<lake::DeltaRow> rows);
ArrivalSource sourceField(repo::Repo& r, const std::string& collection);
void forgetSources(repo::Repo& r);
// The document text with the vector and its digest added (spliced in when the text allows).
std::string withVector(const std::string& raw, const base::Json& doc, const Embedder& e, std::string_view text,
                       const Vector& v);

struct BackfillCount {
  int64_t Embedded = 0;
  int64_t Had = 0;
};
using ProgressLogger = std::function<void(const std::string&)>;
base::Result<BackfillCount> EmbedSource(repo::Repo& r, std::string_view name, const ProgressLogger& log = nullptr);
base::Result<BackfillCount> embedSource(repo::Repo& r, std::string_view name, const Embedder* e,
                                        const ProgressLogger& log);

// Makes every embedder the library's decisions use ready, once each; ends early when ctx ends.
void Warm(const base::Context& ctx, repo::Repo& r, const base::Logger& log);

// How arrival finds an embedder by name (embedderNamed unless replaced).
using ArrivalEmbedderFunc = std::function<Embedder(const std::string& name)>;
void SetArrivalEmbedder(ArrivalEmbedderFunc f);

// Installs the package's hooks: arrival vectors and decide() in SQL. Called by the node's start and
// the host program.
void Install();

// Tests: the clock of the arrival warnings and where they go (nullptr: steady clock, standard error).
void SetArrivalClockForTest(std::function<std::chrono::steady_clock::time_point()> now);
void SetArrivalWarnForTest(std::function<void(const std::string&)> warn);
void ResetArrivalForTest();

}  // namespace vexil::decisions
