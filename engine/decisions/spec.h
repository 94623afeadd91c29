// Decisions: named text classifiers of one library. A decision's definition is one
// document of the library's reserved collection "_vexil_decisions", keyed by the decision's name;
// everything else that belongs to a decision is named from that name (HeadFile, the decision
// collections). This header holds the definition and result records, the answers and defaults a definition
// implies, its validation, and the operations that store, read and list definitions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::decisions {

// The reserved collection of decision definitions.
inline constexpr std::string_view kSpecCollection = "_vexil_decisions";

struct Source {
  std::string Collection;  // "collection"
  std::string Field;       // "field": the text field read and embedded on arrival
};

struct Escalate {
  std::string Channel;  // "channel"
  std::string To;       // "to": the node to send to
  std::string Model;    // "model", omitted when empty
  int64_t WaitMs = 0;   // "wait_ms", omitted when zero
};

struct Spec {
  std::string ID;            // "_id": the decision's name
  std::string Type;          // "noul", "choice" or "score"
  std::string Instructions;  // omitted when empty (so are the fields below)
  std::vector<std::string> Options;
  std::vector<std::string> Levels;
  std::string Head;          // "logistic" (also when empty) or "prototype"
  double AbstainBelow = 0;   // 0: the default 0.7
  std::string Champion;
  std::string Embedder;      // "bge-small" (also when empty), "potion-32m" or "node"
  std::optional<decisions::Source> Source;
  std::optional<decisions::Escalate> Escalate;
  std::string Log;           // empty or "none" (nothing), "all" or "abstained"
  double TargetPrecision = 0;

  // The first rule the definition breaks, or ok.
  base::Status Validate() const;
  // The answers, index 0 first: "false", "true" for noul; the levels for score; else the options.
  std::vector<std::string> Labels() const;
  // The abstain threshold: AbstainBelow when above 0, else 0.7.
  double Abstain() const;
  // The embedder name: Embedder, or "bge-small" when empty.
  std::string embedderName() const;
};

// The definition as its stored document: keys in declared order, the omitted ones absent.
base::Json SpecJSON(const Spec& s);
// Decodes a stored document; unknown keys are ignored, a value of the wrong type fails.
base::Result<Spec> SpecFromJSON(const base::Json& doc);

// The answer to one decision, returned to callers as JSON.
struct Result {
  std::string Decision;
  base::Json Value;  // a boolean for noul decisions, else the answer text
  double P = 0;
  std::map<std::string, double> Probabilities;  // every answer (keys in byte order in JSON)
  std::optional<double> Expected;                              // score decisions only
  bool Abstained = false;
  std::string Head;
  std::string Embedder;
  std::string Build;       // omitted when empty
  bool Stored = false;     // omitted when false
  double Micros = 0;
  std::string Escalation;  // omitted when empty (so are the three below)
  std::string AnsweredBy;
  std::optional<base::Json> HeadValue;
  std::string EscalationError;
};
base::Json ResultJSON(const Result& r);

// The library file that holds a decision's heads.
std::string HeadFile(std::string_view name);
// Whether a name passes the naming rule (the first rule of Validate).
bool ValidName(std::string_view name);

// Validates the definition (its error returned unchanged) and writes it as one document of
// "_vexil_decisions"; nothing is written when it is invalid.
base::Status Put(repo::Repo& r, const Spec& s);
// The definition named name: "no decision named …" when it cannot be read, "decision %q: …" when it does
// not decode, its validation error when it is invalid. Members of "_vexil_decisions" not held here
// are fetched once.
base::Result<Spec> Get(repo::Repo& r, std::string_view name);
// Every valid definition, sorted by name; documents that do not decode or validate are skipped. A
// library without "_vexil_decisions" lists nothing (and runs no DuckDB).
base::Result<std::vector<Spec>> List(repo::Repo& r);

}  // namespace vexil::decisions
