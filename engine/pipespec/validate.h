// The validator of pipeline definitions: every problem is an error (the pipeline is neither saved
// nor expanded) or a warning; it never fails and never changes the pipeline it reads.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pipespec/spec.h"

namespace vexil::pipespec {

Result Validate(const Spec& s);

struct routeRule {
  std::string name, field, op, value;
  bool isDefault = false;
  friend bool operator==(const routeRule&, const routeRule&) = default;
};
std::vector<routeRule> parseRoutes(const Node& n);
struct Condition {
  std::string field, op, value;
  friend bool operator==(const Condition&, const Condition&) = default;
};
Condition splitCondition(const std::string& cond);
std::vector<std::string> routeNames(const Node& n);
// Nodes reached from every node of rootType along the links (against them when reversed).
std::set<std::string> reach(const std::map<std::string, const Node*>& nodes,
                            const std::map<std::string, std::vector<std::string>>& adj, const std::string& rootType,
                            bool reversed);

// The first source node (none when there is none), its lane count, or the sharding error.
struct SourceShardsResult {
  const Node* source = nullptr;
  int count = 1;
};
base::Result<SourceShardsResult> SourceShards(const Spec& s);
// The partition field of the first source ("" = "_id").
base::Result<std::string> SourcePartition(const Spec& s);
base::Status validateGroup(const Spec& s);
std::vector<std::string> splitPatterns(const std::string& group);

struct modelAttrs {
  std::string model, version = "latest", prefix, onerror = "fail", dlq;
  std::map<std::string, std::string> inputs;
  int64_t batch = modelBatchDefault;
  std::chrono::nanoseconds timeout = modelTimeoutDefault;
};
std::pair<modelAttrs, std::vector<std::string>> parseModelAttrs(const Node& n);

struct decideAttrs {
  std::string decision, field, prefix, head, onabstain, dlq;
};
std::pair<decideAttrs, std::vector<std::string>> parseDecideAttrs(const Node& n);

}  // namespace vexil::pipespec
