// Pipeline specifications: the JSON graph the console's designer writes (typed nodes, links, a
// budget, run state, placement and per-lane overrides), read and checked here and executed by the
// pipeline serving daemon, a separate process. The attribute meanings are the contract with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace re2 {
class RE2;
}

namespace vexil::pipespec {

struct Node {
  std::string ID;                            // "id"
  std::string Type;                          // "type"
  double X = 0, Y = 0;                       // "x", "y": canvas position; 0, 0 = not placed
  std::map<std::string, std::string> Attrs;  // "attrs"; null when empty
  // The attribute, "" when absent.
  std::string Attr(const std::string& key) const;
  friend bool operator==(const Node&, const Node&) = default;
};

struct Link {
  std::string From, To;  // "from", "to"
  std::string Port;      // "port" (omitted when empty)
  friend bool operator==(const Link&, const Link&) = default;
};

struct Budget {
  int64_t Threads = 0;   // "threads"
  std::string RssMax;    // "rssMax"
  std::string Priority;  // "priority"
  std::string Window;    // "window"
  double Rate = 0;       // "rate"
  friend bool operator==(const Budget&, const Budget&) = default;
};

struct LanePlan {
  std::string Pin;                 // "pin"
  std::optional<bool> PinStrict;   // "pinStrict": absent inherits the workload's
  std::string State, StateBy;      // "state", "stateBy"
  int64_t StateAt = 0;             // "stateAt"
  bool Empty() const { return Pin.empty() && !PinStrict && State.empty() && StateBy.empty() && StateAt == 0; }
  friend bool operator==(const LanePlan&, const LanePlan&) = default;
};

// One lane of a sharded or grouped workload.
struct Lane {
  std::string Workload;    // "workload"
  std::string Collection;  // "collection"
  int Shard = 0;           // "shard"
  int Shards = 1;          // "shards"
  std::string Key;         // "key" (omitted when empty): the partition field, empty = "_id"
  // "workload#collection#shard/shards".
  std::string ID() const;
  // Whether the document with this id belongs to the lane.
  bool Keep(std::string_view id) const;
  // The same for a whole document (a JSON object).
  bool KeepDoc(const base::Json& doc) const;
  friend bool operator==(const Lane&, const Lane&) = default;
};

struct Spec {
  int64_t Version = 0;
  std::string Name;
  std::vector<Node> Nodes;
  std::vector<Link> Links;
  std::optional<pipespec::Budget> Budget;
  bool Realtime = false;
  std::string State, StateBy;
  int64_t StateAt = 0, RunAt = 0;
  std::string Pin;
  bool PinStrict = false;
  std::map<std::string, LanePlan> Lanes;
  std::optional<pipespec::Lane> Lane;
  std::map<std::string, int64_t> LaneShards;
  std::map<std::string, int64_t> LaneScaledAt;
  std::map<std::string, std::string> LaneNotes;

  // True when the state is exactly "paused".
  bool Paused() const { return State == "paused"; }
  friend bool operator==(const Spec&, const Spec&) = default;
};

// A missing spec is not paused.
inline bool Paused(const Spec* s) { return s != nullptr && s->Paused(); }

// The JSON form, keys in the declared order.
base::Json SpecJson(const Spec& s);
base::Json LanePlanJson(const LanePlan& p);
base::Json LanesJson(const std::map<std::string, LanePlan>& lanes);
// Decodes the JSON form; a key of the wrong type is an error naming it.
base::Result<Spec> SpecFromJson(const base::Json& j);

// The validator's answer. Both lists are empty lists when there is nothing to report.
struct Result {
  bool OK = true;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};

// Node types: whether each has an input and an output port.
struct Ports {
  bool in = false, out = false;
};
const std::map<std::string, Ports>& nodeTypes();

inline constexpr int MaxShards = 256;
inline constexpr int64_t modelBatchDefault = 10000;
inline constexpr std::chrono::seconds modelTimeoutDefault{60};

// Named values the serving daemon uses; nothing here reads them.
enum StepOutcome { keep = 0, dropDoc = 1, deadLetter = 2, failBatch = 3 };
enum Heartbeat { HeartbeatNone = 0, HeartbeatSeen = 1, HeartbeatUnreadable = 2 };
enum SourceKind { srcCollection = 0, srcTable = 1, srcStore = 2 };
inline constexpr int RateWindow = 30;
inline constexpr std::chrono::seconds TakeoverAfterDefault{90};
inline constexpr std::chrono::seconds GraceDefault{20};
inline constexpr std::chrono::seconds AgingStepDefault{60};
inline constexpr std::chrono::seconds GossipMaxAge{60};
inline constexpr std::chrono::seconds StrictPinHorizon{300};
inline constexpr std::chrono::seconds MemberRetry{10};
inline constexpr int64_t TakeoverFetchMaxDefault = 4294967296;

// The package's patterns (RE2, compiled once).
const re2::RE2& hash64Re();
const re2::RE2& rssMaxRe();
const re2::RE2& condRe();
const re2::RE2& exprRe();
const re2::RE2& jsNot();

// ---- Reading rules shared by the validator and lane expansion ------------------------------

std::string trim(std::string_view s);
// A Go duration text ("250ms", "1m30s", "-5s"); none when it does not parse.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
// A whole decimal number with an optional sign; none when it does not parse or overflows.
std::optional<int64_t> parseInt(std::string_view s);

}  // namespace vexil::pipespec
