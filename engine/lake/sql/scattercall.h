// The state of one distributed query while it runs (scatter.cpp and recover.cpp).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lake/sql/assign.h"
#include "lake/tables/catalog.h"
#include "lake/sql/partial.h"
#include "lake/sql/scatter.h"

namespace vexil::lake {

struct job {
  participant* pt = nullptr;
  std::vector<sync::ViewSpec> views;
};

struct result {
  job j;
  std::string out;
  base::Status err;
  bool retryable = false;
  std::vector<std::string> logs;
  double secs = 0;
  std::vector<std::string> members;
  int64_t inRows = 0;
};

struct scatterCall {
  const ScatterEnv* env = nullptr;
  repo::Repo* r = nullptr;
  scatterState st;
  std::string query;  // what every executor runs
  std::string shape;
  std::vector<Table> tables;
  std::vector<sync::ViewSpec> broadcastSpecs;
  std::set<std::string> bviews;
  int partThreads = 0;
  int64_t baseLoad = 0;
  int64_t absorbCap = 0;
  int learned = 0;  // 0 unknown, above 0 learned, -1 nothing to learn
  int64_t evacBudget = 0;
  bool fetchOnDemand = true;
  std::vector<job> next;
};

// The views of a job for its assigned members, followed by the broadcast views.
std::vector<sync::ViewSpec> jobViews(const scatterCall& c, const std::map<std::string, std::vector<std::string>>& by,
                                     const std::map<std::string, std::string>& keys = {});

// Memory failure of a result: true when jobs were queued for the next round.
bool handleMemoryFailure(scatterCall& c, const result& res);
// Retryable failure of a peer: its members to the survivors, or the lost-member failure.
base::Status rescatter(scatterCall& c, const result& res);
// A bid of an executor for n members.
int64_t bidFor(scatterCall& c, participant& p, int64_t n, int64_t budgetMs);

}  // namespace vexil::lake
