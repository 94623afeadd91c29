// Batch questions: several classification questions about one text, each matched to the
// library's decision that was defined with the same question, answered in one request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "decisions/decide.h"
#include "decisions/spec.h"
#include "repo/repo.h"

namespace vexil::decisions {

// Either Decision names the decision directly, or Type, Instructions and the answers must match a
// stored one. Options are compared for most types, Levels for score, neither for noul.
struct SystemOneQuestion {
  std::string Type;
  std::string Instructions;
  std::vector<std::string> Options;
  std::vector<std::string> Levels;
  std::string Decision;
};

struct SystemOneRequest {
  std::string State;
  std::string Model;
  // Keyed by an id of the caller's choosing; the answers come back under the same ids.
  std::map<std::string, SystemOneQuestion> Questions;
};
base::Result<SystemOneRequest> SystemOneRequestFromJSON(const base::Json& j);

// Error is empty on success. When it is set the result fields keep their defaults, though Decision
// may already be filled in.
struct SystemOneAnswer {
  std::optional<base::Json> Value;
  std::map<std::string, double> Probabilities;
  std::optional<double> Expected;
  bool Abstained = false;
  std::string Decision, Head, Escalation, AnsweredBy, Error;
};

struct SystemOneResponse {
  std::string Model = "brelmont-decide";
  std::map<std::string, SystemOneAnswer> Answers;
  // Answered leaves out questions with errors, and Embeddings counts distinct embedder models, so
  // neither exceeds Questions.
  int64_t Questions = 0, Answered = 0, Embeddings = 0;
  double Micros = 0;
};
base::Json SystemOneResponseJSON(const SystemOneResponse& r);

base::Result<SystemOneResponse> SystemOne(repo::Repo& r, const SystemOneRequest& req, const Embedder* e = nullptr);
base::Result<Spec> match(const std::vector<Spec>& specs, const SystemOneQuestion& q);

}  // namespace vexil::decisions
