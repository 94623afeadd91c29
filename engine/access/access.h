// The access guard: decides, connection by connection, whether a remote address may open a TCP
// connection to a listener of the node, and whether a node id may be served. Its rules come from
// one JSON policy file (reloaded when it changes, at most every 2 seconds), applied with per-address
// connection caps, a per-minute limit on new connections with temporary bans, and statistics of
// what it refused. A Guard has exactly the shape of the sync server's admission interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/status.h"
#include "sync/server.h"

namespace vexil::access {

// The policy file. Lists hold entries: an IP address, a CIDR range, an alias ("loopback", "lan",
// "tailscale") or "node:" followed by a node id of at least eight characters.
struct Policy {
  std::vector<std::string> Allow;  // "allow": empty admits every address not denied
  std::vector<std::string> Deny;   // "deny"
  int MaxConnsPerIP = 0;           // "maxConnsPerIP": open connections per address; <= 0 means 64
  int RatePerMinute = 0;           // "ratePerMinute": new connections a minute before a ban; <= 0: 120
  int BanMinutes = 0;              // "banMinutes": <= 0 means 10
  std::string Note;                // "note": left out of the file when empty
  friend bool operator==(const Policy&, const Policy&) = default;
};

inline constexpr int kDefaultMaxConns = 64;
inline constexpr int kDefaultRate = 120;
inline constexpr int kDefaultBanMinutes = 10;
// How long a vouched address stays trusted.
inline constexpr std::chrono::hours kVouchFor{1};

// The file's form: keys in declared order, indented two blanks, lists never null.
base::Json PolicyJson(const Policy& p);
// Reads a policy file's bytes; unknown keys are ignored, absent or null ones stay zero.
base::Result<Policy> ParsePolicy(std::string_view text);

// What was refused for one address.
struct Denial {
  int Count = 0;        // "count"
  int64_t Last = 0;     // "last": Unix milliseconds of the latest refusal
  std::string Reason;   // "reason": of the latest refusal
  friend bool operator==(const Denial&, const Denial&) = default;
};

struct Stats {
  std::map<std::string, int> Open;       // "open"
  std::map<std::string, int64_t> Bans;   // "bans": running bans' ends, Unix milliseconds
  std::map<std::string, Denial> Denied;  // "denied"
  access::Policy Policy;                 // "policy"
  std::string Path;                      // "path"
};
// With "defaults": {"maxConnsPerIP": 64, "ratePerMinute": 120, "banMinutes": 10}.
base::Json StatsJson(const Stats& s);

// The canonical form of one policy entry.
base::Result<std::string> Normalize(std::string_view entry);
// The entries without repeats, in ascending byte order.
std::vector<std::string> Dedupe(std::vector<std::string> entries);
// Why p's address rules alone would refuse a connection from host (an address without a port), or
// "" when they let it through, as Admit words it: loopback always passes, and text that is not an IP
// address is never refused by them. Vouches, bans and connection caps play no part.
std::string RulesRefusal(const Policy& p, std::string_view host);
// The host part of a network address: "" for "", the text itself when it has no port, else the
// host without square brackets.
std::string HostOf(std::string_view addr);

class Guard : public sync::AccessGuard {
 public:
  // path: the policy file (it need not exist). Nothing is read until the first check.
  explicit Guard(std::string path, const base::Clock& clock = base::SystemClock());
  ~Guard() override;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Set before the guard is used; called with the guard's lock held, so they must not call back.
  base::Logger Logf;                                  // the guard's log lines
  std::function<bool(const std::string& host)> Trusted;  // extra test that marks an address trusted

  // Decides one incoming connection. On success Release must run when the connection ends (again
  // has no effect); on refusal Reason says why.
  Admission Admit(const std::string& remote_addr) override;
  // A listener whose Accept admits through the guard and closes refused connections at once.
  std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> inner) override;
  Verdict NodeOK(const std::string& node_id) override;

  // The current policy (after a reload check).
  access::Policy Policy();
  // Normalises and writes a new policy (a unique temporary file renamed into place, 0644) and
  // applies it at once. Saves run one after the other. An entry that does not normalise is
  // returned as the error and nothing is written.
  base::Status Save(access::Policy p);
  access::Stats Stats();
  // Ends the ban of exactly that address text.
  void Unban(const std::string& host);
  // Trusts an address for kVouchFor and ends its ban.
  void Vouch(const std::string& host);
  void VouchAddr(const std::string& remote_addr);

  const std::string& Path() const { return path_; }

  // How many addresses the new-connection windows and the refusal-log times track (tests).
  struct Tracked {
    size_t window = 0, logAt = 0;
  };
  Tracked TrackedForTest();

 private:
  struct State;
  std::string path_;
  const base::Clock& clock_;
  std::mutex saveMu_;
  std::shared_ptr<State> st_;  // shared with the release functions of admitted connections
};

// The guard's listener, or inner itself when there is no guard.
std::unique_ptr<base::Listener> GuardListener(Guard* g, std::unique_ptr<base::Listener> inner);

}  // namespace vexil::access
