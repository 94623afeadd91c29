// The executor cost model of the distributed query.
//
// Per query shape and per executor the timings of past partial runs are kept in "rates.json" in
// the library's root, decayed by one half at every later save, and a straight line
// seconds = a + b * members is fitted to them. The scatter seeds the executors of a query from the
// file before assignment and saves this query's timings after its last round.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lake/sql/participant.h"

namespace vexil::lake {

inline constexpr int maxShapesKept = 32;
inline constexpr int64_t defaultRateTTLh = 24;

// The first 16 lower-case hex digits of the SHA-256 of the query with white space collapsed.
std::string shapeKey(std::string_view query);

struct nodeRate {
  int64_t Members = 0;
  double Seconds = 0;
  int64_t At = 0;
  double N = 0, Sm = 0, Ss = 0, Smm = 0, Sms = 0, Lm = 0, Ls = 0;
  int64_t Runs = 0;

  struct fitted {
    double a = 0, b = 0;
    bool ok = false;
  };
  fitted fit() const;
  struct basis {
    double a = 0, b = 0;
    std::string text;
    bool ok = false;
  };
  basis perMemberBasis() const;
};

struct rateFile {
  std::map<std::string, std::map<std::string, nodeRate>> Shapes;  // shape -> executor -> rate
};

std::chrono::seconds rateTTL();  // 0: none
double longPartialSecs();
std::chrono::milliseconds bidTimeout();

rateFile loadRates(const std::string& root);
int seedRates(const std::string& root, std::string_view query, std::map<std::string, participant*>& executors);
void saveRates(const std::string& root, std::string_view query, const std::vector<participant*>& executors);

// The rate file's JSON text (compact, keys sorted, zero sums left out).
std::string encodeRates(const rateFile& f);

std::map<std::string, double> weightsByName();
double weightFor(std::string_view name, bool self);
bool takesNextMember(const participant& a, const participant& b);

}  // namespace vexil::lake
