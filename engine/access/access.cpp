/*
 * Decides which remote addresses and nodes may connect, following a JSON policy file that is read
 * again while the program runs. Text entries become address ranges or node-id prefixes. Admit
 * tests an address against the deny list, the allow list, bans, the connection rate and the
 * connection cap, in that order, while NodeOK tests a node id separately. The compiled rules,
 * counts and bans sit in one shared State under a mutex. An admission raises a count that only its
 * Release lowers, so the listener wrapper ties Release to the life of the connection.
 */
#include "access/access.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <optional>

#include "base/files.h"
#include "base/format.h"

namespace vexil::access {

namespace {

using Clock = std::chrono::system_clock;
using base::WallTime;

// ---- Addresses and networks ------------------------------------------------------------------

// An IP address; IPv4 (and IPv4-mapped IPv6) addresses use the first four bytes.
struct IP {
  // Contains compares this first, so an IPv4 address never matches an IPv6 range, nor the other
  // way round.
  bool v4 = false;
  std::array<uint8_t, 16> b{};
};

struct Net {
  IP ip;       // the network address, host bits cleared
  int bits = 0;
};

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.find('%') != std::string_view::npos) return std::nullopt;
  std::string t(s);
  IP ip;
  if (t.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, t.c_str(), ip.b.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, ip.b.begin())) {
    std::copy(ip.b.begin() + 12, ip.b.end(), ip.b.begin());
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

// The words fe80, six zeros and 1 give best = 1 and bestLen = 6, hence "fe80::1". A single zero
// word stays "0".
std::string FormatIP(const IP& ip) {
  if (ip.v4) return fmt::format("{}.{}.{}.{}", ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(ip.b[2 * i] << 8 | ip.b[2 * i + 1]);
  // The longest run of zero words (two or more, the first among equals) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

bool Contains(const Net& n, const IP& ip) {
  if (n.ip.v4 != ip.v4) return false;
  int full = n.bits / 8, rest = n.bits % 8;
  if (!std::equal(n.ip.b.begin(), n.ip.b.begin() + full, ip.b.begin())) return false;
  // Needed for more than speed: with a /128 range, full is 16 and the lines below would read past
  // the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (n.ip.b[full] & mask) == (ip.b[full] & mask);
}

std::optional<Net> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), len = s.substr(slash + 1);
  // Digits only, at most three, so from_chars meets no sign and cannot overflow.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = 0;
  std::from_chars(len.data(), len.data() + len.size(), bits);
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  bool v6Text = addr.find(':') != std::string_view::npos;
  int maxBits = v6Text ? 128 : 32;
  if (bits > maxBits) return std::nullopt;
  if (v6Text && ip->v4) {
    // An IPv4-mapped address in IPv6 form: a range over the mapped block is an IPv4 range.
    if (bits < 96) {
      // Such a mask reaches into the mapped prefix itself, so the 16-byte form is put back
      // together from the prefix and the four address bytes.
      IP six;
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::copy(kMapped, kMapped + 12, six.b.begin());
      std::copy(ip->b.begin(), ip->b.begin() + 4, six.b.begin() + 12);
      ip = six;
    } else {
      bits -= 96;
    }
  }
  Net n{*ip, bits};
  int width = n.ip.v4 ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    n.ip.b[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

std::string FormatNet(const Net& n) { return FormatIP(n.ip) + "/" + std::to_string(n.bits); }

// Mapped loopback addresses need no case of their own, since ParseIP has already turned them into
// IPv4.
bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (ip.b[i] != 0) return false;
  return ip.b[15] == 1;
}

struct Alias {
  const char* name;
  std::vector<const char*> ranges;
};
// The names must be in lower case, because Normalize compares them with lowered text.
const std::vector<Alias>& Aliases() {
  static const std::vector<Alias> aliases = {
      {"loopback", {"127.0.0.0/8", "::1/128"}},
      {"lan", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"}},
      {"tailscale", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}},
  };
  return aliases;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// ---- Rules -------------------------------------------------------------------------------------

struct Rule {
  std::string raw;        // the normalised entry
  std::vector<Net> nets;  // empty for a node entry
  std::string node;       // lower-case node-id prefix; empty for an address entry
};

// Entries are normalised here again, because ParsePolicy takes the texts of the file as they are
// written. An alias becomes one rule with several ranges, and its name stays in raw for the
// refusal message.
std::vector<Rule> Compile(const std::vector<std::string>& entries) {
  std::vector<Rule> out;
  for (const auto& e : entries) {
    auto norm = Normalize(e);
    if (!norm.ok()) continue;
    Rule r;
    r.raw = *norm;
    if (r.raw.rfind("node:", 0) == 0) {
      r.node = r.raw.substr(5);
      out.push_back(std::move(r));
      continue;
    }
    std::vector<std::string> texts;
    bool alias = false;
    for (const auto& a : Aliases())
      if (r.raw == a.name) {
        alias = true;
        for (const char* range : a.ranges) texts.emplace_back(range);
      }
    if (!alias) texts.push_back(r.raw);
    for (auto t : texts) {
      // A bare address becomes a range of one, with /32 or /128, so that Contains is the only
      // comparison needed.
      if (t.find('/') == std::string::npos) t += t.find(':') == std::string::npos ? "/32" : "/128";
      if (auto n = ParseCIDR(t)) r.nets.push_back(*n);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Why the address rules refuse ip, or "" when they let it through; onAllow tells whether it is on
// the allow list (a vouched address counts as on it).
std::string RulesRefuse(const std::vector<Rule>& deny, const std::vector<Rule>& allow, const IP& ip, bool vouched,
                        bool& onAllow) {
  // Deny comes first and wins over both the allow list and a vouch. onAllow is not set on this
  // return.
  for (const auto& r : deny)
    for (const auto& n : r.nets)
      if (Contains(n, ip)) return "denied by " + r.raw;
  // Only the allow list can be met by a vouch. With an empty allow list each address not denied
  // passes, but onAllow stays false unless the address is vouched for.
  onAllow = vouched;
  for (const auto& r : allow)
    for (const auto& n : r.nets)
      if (Contains(n, ip)) onAllow = true;
  if (!allow.empty() && !onAllow) return "not on the allow list";
  return "";
}

// For this and the two limits below, zero or a negative number in the policy means the default.
int MaxConns(const Policy& p) { return p.MaxConnsPerIP > 0 ? p.MaxConnsPerIP : kDefaultMaxConns; }
int Rate(const Policy& p) { return p.RatePerMinute > 0 ? p.RatePerMinute : kDefaultRate; }
std::chrono::minutes Ban(const Policy& p) {
  return std::chrono::minutes(p.BanMinutes > 0 ? p.BanMinutes : kDefaultBanMinutes);
}

int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string LocalClock(WallTime t) {
  // The cast gives to_time_t the duration it takes, whatever unit WallTime counts in.
  std::time_t tt = Clock::to_time_t(std::chrono::time_point_cast<Clock::duration>(t));
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The file's modification time in nanoseconds, or nullopt when it cannot be looked at.
std::optional<int64_t> FileMtime(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
}

base::Status PolicyError(std::string why) { return base::Error(std::move(why)); }

// A missing key or null leaves the list as it was; one element that is not a string fails the
// whole list.
base::Status ReadList(const base::Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::OkStatus();
  if (!it->is_array()) return PolicyError(fmt::format("\"{}\" is not a list of texts", key));
  for (const auto& e : *it) {
    if (!e.is_string()) return PolicyError(fmt::format("\"{}\" is not a list of texts", key));
    out.push_back(e.get<std::string>());
  }
  return base::OkStatus();
}

base::Status ReadInt(const base::Json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::OkStatus();
  if (it->is_number_integer()) {
    // An unsigned value is compared as uint64_t, since a huge one such as 18446744073709551615
    // would turn into -1 as int64_t and pass the range test.
    if (it->is_number_unsigned() ? it->get<uint64_t>() <= INT32_MAX
                                 : (it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX)) {
      out = static_cast<int>(it->get<int64_t>());
      return base::OkStatus();
    }
  }
  return PolicyError(fmt::format("\"{}\" is not an integer", key));
}

}  // namespace

// ---- Package functions -------------------------------------------------------------------------

base::Result<std::string> Normalize(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.empty()) return base::Error("empty entry");
  std::string lower = Lower(e);
  for (const auto& a : Aliases())
    if (lower == a.name) return lower;
  if (e.rfind("node:", 0) == 0) {
    // Lowered because NodeOK compares it with a lowered id. A prefix is enough, but one under
    // eight characters is refused.
    std::string id = Lower(e.substr(5));
    if (id.size() < 8) return base::Error("node id too short: give at least eight hex characters");
    return "node:" + id;
  }
  if (auto n = ParseCIDR(e)) return FormatNet(*n);
  if (auto ip = ParseIP(e)) return FormatIP(*ip);
  return base::Errorf("not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: {}", base::Quote(e));
}

// Sorting brings equal entries together, which std::unique needs, so the caller's order is lost.
std::vector<std::string> Dedupe(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

// Text that does not split into host and port is taken as the host itself. The result is the key
// of the guard's maps.
std::string HostOf(std::string_view addr) {
  if (addr.empty()) return "";
  auto hp = base::SplitHostPortText(addr);
  if (!hp.ok()) return std::string(addr);
  return hp->first;
}

// Empty lists are written as [], and the note only when there is one; ParsePolicy reads the result
// back.
base::Json PolicyJson(const Policy& p) {
  base::Json j = base::Json::object();
  j["allow"] = base::Json::array();
  for (const auto& a : p.Allow) j["allow"].push_back(a);
  j["deny"] = base::Json::array();
  for (const auto& d : p.Deny) j["deny"].push_back(d);
  j["maxConnsPerIP"] = p.MaxConnsPerIP;
  j["ratePerMinute"] = p.RatePerMinute;
  j["banMinutes"] = p.BanMinutes;
  if (!p.Note.empty()) j["note"] = p.Note;
  return j;
}

// Checks the JSON types only. Whether an entry is a proper address or node id is left to
// Normalize, which Save and Compile call. Unknown keys are ignored.
base::Result<Policy> ParsePolicy(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  const base::Json& j = *parsed;
  if (!j.is_object()) return PolicyError("a policy is a JSON object");
  Policy p;
  RETURN_IF_ERROR(ReadList(j, "allow", p.Allow));
  RETURN_IF_ERROR(ReadList(j, "deny", p.Deny));
  RETURN_IF_ERROR(ReadInt(j, "maxConnsPerIP", p.MaxConnsPerIP));
  RETURN_IF_ERROR(ReadInt(j, "ratePerMinute", p.RatePerMinute));
  RETURN_IF_ERROR(ReadInt(j, "banMinutes", p.BanMinutes));
  if (auto it = j.find("note"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return PolicyError("\"note\" is not a text");
    p.Note = it->get<std::string>();
  }
  return p;
}

base::Json StatsJson(const Stats& s) {
  base::Json j = base::Json::object();
  j["open"] = base::Json::object();
  for (const auto& [a, n] : s.Open) j["open"][a] = n;
  j["bans"] = base::Json::object();
  for (const auto& [a, ms] : s.Bans) j["bans"][a] = ms;
  j["denied"] = base::Json::object();
  for (const auto& [a, d] : s.Denied) {
    base::Json dj = base::Json::object();
    dj["count"] = d.Count;
    dj["last"] = d.Last;
    dj["reason"] = d.Reason;
    j["denied"][a] = std::move(dj);
  }
  j["policy"] = PolicyJson(s.Policy);
  j["path"] = s.Path;
  // The policy above may hold 0 for a limit, meaning the default, so the defaults are sent along
  // for the reader to fill in.
  base::Json defs = base::Json::object();
  defs["maxConnsPerIP"] = kDefaultMaxConns;
  defs["ratePerMinute"] = kDefaultRate;
  defs["banMinutes"] = kDefaultBanMinutes;
  j["defaults"] = std::move(defs);
  return j;
}

// ---- The guard -----------------------------------------------------------------------------------

struct Guard::State {
  std::mutex mu;
  // Qualified because inside Guard the plain name Policy is a method.
  access::Policy policy;
  std::vector<Rule> allow, deny;
  int64_t mtime = 0;  // nanoseconds of the file as last loaded; 0: nothing loaded
  WallTime checked{};
  // Makes the first MaybeReload look at the file whatever the clock says.
  bool everChecked = false;
  std::map<std::string, int> conns;
  struct Window {
    WallTime start;
    int n = 0;
  };
  std::map<std::string, Window> window;
  std::map<std::string, WallTime> bans;
  std::map<std::string, Denial> denied;
  std::map<std::string, WallTime> logAt;
  // When each vouch ends, by host.
  std::map<std::string, WallTime> vouched;
  WallTime swept{};

  // Called with mu held. The function it returns takes mu itself, so it must not run under the
  // lock. It holds the State by shared_ptr, so it still works after the Guard is gone.
  std::function<void()> Count(const std::string& host, const std::shared_ptr<State>& self) {
    ++conns[host];
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [self, host, done] {
      // Copies of the function share this flag, so the count drops once however many copies are
      // called.
      if (done->exchange(true)) return;
      std::lock_guard<std::mutex> lock(self->mu);
      auto it = self->conns.find(host);
      if (it == self->conns.end()) return;
      // Removing the entry at zero keeps the map to hosts with open connections, which is also
      // what Stats reports.
      if (--it->second < 1) self->conns.erase(it);
    };
  }

  // A vouch that has run out is removed when its host is next looked up.
  bool VouchedNow(const std::string& host, WallTime now) {
    auto it = vouched.find(host);
    if (it == vouched.end()) return false;
    if (now > it->second) {
      vouched.erase(it);
      return false;
    }
    return true;
  }

  bool AllowsAnyAddress() const {
    return std::any_of(allow.begin(), allow.end(), [](const Rule& r) { return r.node.empty(); });
  }

  // Called with mu held. A missing file resets everything to the default policy, while one that
  // cannot be read or parsed leaves the rules in force.
  void Reload(const std::string& path, const base::Logger& logf) {
    auto mt = FileMtime(path);
    if (!mt) {
      if (mtime == 0 && allow.empty() && deny.empty()) return;
      policy = access::Policy();
      allow.clear();
      deny.clear();
      mtime = 0;
      return;
    }
    if (*mt == mtime) return;
    auto data = base::ReadFile(path);
    if (!data.ok()) return;
    auto p = ParsePolicy(*data);
    if (!p.ok()) {
      // mtime is not moved on here, so the file is tried again at the next check even if nobody
      // touches it.
      if (logf) logf(fmt::format("access: {} does not parse ({}); keeping the previous policy", path, p.status().message()));
      return;
    }
    // The rules and the policy change only after parsing succeeded, and under mu, so no caller
    // sees a mix of two policies.
    allow = Compile(p->Allow);
    deny = Compile(p->Deny);
    policy = std::move(*p);
    mtime = *mt;
  }

  // Looks at the file at most once in two seconds, so a burst of connections does not cost a stat
  // each. An edit made by hand may take that long to be noticed.
  void MaybeReload(WallTime now, const std::string& path, const base::Logger& logf) {
    if (everChecked && now - checked < std::chrono::seconds(2)) return;
    everChecked = true;
    checked = now;
    Reload(path, logf);
  }

  std::string Refuse(const std::string& host, std::string reason, WallTime now, const base::Logger& logf) {
    Denial& d = denied[host];
    d.Count++;
    d.Last = UnixMillis(now);
    d.Reason = reason;
    // The 501st host pushes out the one refused longest ago, so refusals from many addresses
    // cannot grow the map without end.
    if (denied.size() > 500) {
      auto oldest = denied.begin();
      for (auto it = denied.begin(); it != denied.end(); ++it)
        if (it->second.Last < oldest->second.Last) oldest = it;
      denied.erase(oldest);
    }
    if (logf) {
      auto it = logAt.find(host);
      // One line a minute for each host; refusals in between are still counted in denied.
      if (it == logAt.end() || now - it->second > std::chrono::minutes(1)) {
        logAt[host] = now;
        logf(fmt::format("access: refused {}: {}", host, reason));
      }
    }
    return reason;
  }

  // Entries of window and logAt whose minute has passed decide nothing any more.
  void Sweep(WallTime now) {
    // Admit calls this for each connection, but the maps are walked at most about once a minute.
    if (now - swept < std::chrono::minutes(1)) return;
    swept = now;
    std::erase_if(window, [&](const auto& kv) { return now - kv.second.start > std::chrono::minutes(1); });
    std::erase_if(logAt, [&](const auto& kv) { return now - kv.second > std::chrono::minutes(1); });
  }
};

Guard::Guard(std::string path, const base::Clock& clock)
    : path_(std::move(path)), clock_(clock), st_(std::make_shared<State>()) {}

Guard::~Guard() = default;

// Tests a policy's address rules without a guard, so bans, vouches and limits play no part. An
// empty result means no refusal, which is also the answer for loopback and for text that is not an
// IP address.
std::string RulesRefusal(const Policy& p, std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip || IsLoopback(*ip)) return "";
  bool onAllow = false;
  return RulesRefuse(Compile(p.Deny), Compile(p.Allow), *ip, false, onAllow);
}

// Runs under mu from start to end, so the count read and the count raised belong together and two
// connections cannot both take the last place. The caller must run Release when the connection
// ends.
sync::AccessGuard::Admission Guard::Admit(const std::string& remote_addr) {
  std::string host = HostOf(remote_addr);
  auto ip = ParseIP(host);
  State& s = *st_;
  std::lock_guard<std::mutex> lock(s.mu);
  WallTime now = clock_.Now();
  s.MaybeReload(now, path_, Logf);
  s.Sweep(now);
  Admission a;
  auto refuse = [&](std::string reason) {
    a.Reason = s.Refuse(host, std::move(reason), now, Logf);
    return a;
  };
  auto admit = [&] {
    a.Release = s.Count(host, st_);
    a.Admitted = true;
    return a;
  };
  // Loopback skips the rules, bans and limits, but is still counted, so it shows in Stats.
  if (ip && IsLoopback(*ip)) return admit();

  bool trusted = false;
  if (ip) {
    bool onAllow = false;
    if (std::string why = RulesRefuse(s.deny, s.allow, *ip, s.VouchedNow(host, now), onAllow); !why.empty())
      return refuse(std::move(why));
    trusted = onAllow;
    // Trusted is called with mu held, so it must not call back into this guard: the mutex is not
    // recursive. It is asked only when the allow list did not settle the matter.
    if (!onAllow && Trusted) trusted = Trusted(host);
    auto ban = s.bans.find(host);
    if (trusted) {
      // Becoming trusted lifts an earlier ban at once.
      if (ban != s.bans.end()) s.bans.erase(ban);
    } else if (ban != s.bans.end()) {
      // Refused before the rate is counted, so attempts made during a ban do not lengthen it.
      if (now < ban->second) return refuse("banned until " + LocalClock(ban->second));
      s.bans.erase(ban);
    }
  }

  int open = 0;
  if (auto it = s.conns.find(host); it != s.conns.end()) open = it->second;
  const int maxConns = MaxConns(s.policy);
  if (trusted) {
    // Trusted hosts skip the rate limit, not the cap. With a cap of 4, the fifth open connection
    // is refused.
    if (open >= maxConns) return refuse(fmt::format("already holds {} connections", open));
    return admit();
  }
  // The minute starts at a host's first connection, and a new one begins with the first connection
  // after it has passed.
  auto w = s.window.find(host);
  if (w == s.window.end() || now - w->second.start > std::chrono::minutes(1))
    w = s.window.insert_or_assign(host, State::Window{now, 0}).first;
  w->second.n++;
  const int rate = Rate(s.policy);
  // With ratePerMinute 3, the fourth connection within the minute is refused and starts the ban.
  if (w->second.n > rate) {
    auto ban = Ban(s.policy);
    s.bans[host] = now + ban;
    return refuse(fmt::format("over {} new connections a minute, banned for {}", rate, base::FormatDuration(ban)));
  }
  if (open >= maxConns) return refuse(fmt::format("already holds {} connections", open));
  return admit();
}

// Entries match as prefixes: "node:abcdef01" covers each id that begins with abcdef01. Deny
// entries are tried first, so they win over allow entries.
sync::AccessGuard::Verdict Guard::NodeOK(const std::string& node_id) {
  std::string id = Lower(node_id);
  State& s = *st_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.MaybeReload(clock_.Now(), path_, Logf);
  for (const auto& r : s.deny)
    if (!r.node.empty() && id.rfind(r.node, 0) == 0) return {false, "node denied by " + r.raw, false, {}};
  bool anyNode = false;
  for (const auto& r : s.allow) {
    if (r.node.empty()) continue;
    anyNode = true;
    if (id.rfind(r.node, 0) == 0) return {true, "", false, {}};
  }
  // An unlisted node is refused only when the allow list names nodes and nothing else. If it also
  // holds address entries, the node passes here.
  if (anyNode && !s.AllowsAnyAddress()) return {false, "node not on the allow list", false, {}};
  return {true, "", false, {}};
}

Policy Guard::Policy() {
  State& s = *st_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.MaybeReload(clock_.Now(), path_, Logf);
  return s.policy;
}

// All entries are normalised before anything is written, so one bad entry returns its error and
// leaves the file and the rules in force untouched.
base::Status Guard::Save(access::Policy p) {
  for (auto* list : {&p.Allow, &p.Deny})
    for (auto& e : *list) {
      auto n = Normalize(e);
      if (!n.ok()) return n.status();
      e = *n;
    }
  p.Allow = Dedupe(std::move(p.Allow));
  p.Deny = Dedupe(std::move(p.Deny));
  base::JsonStyle style;
  style.indent = 2;
  style.escape_html = true;
  auto text = base::EncodeJson(PolicyJson(p), style);
  if (!text.ok()) return text.status();
  // Keeps saves in order without holding mu during the write, so Admit need not wait for the disk.
  // Where both locks are needed, this one is taken first.
  std::lock_guard<std::mutex> saving(saveMu_);
  // A unique temporary file renamed into place: a reload never reads half a policy, and a crash
  // never leaves a torn one.
  RETURN_IF_ERROR(base::WriteFileAtomic(path_, *text + "\n", 0644));
  State& s = *st_;
  std::lock_guard<std::mutex> lock(s.mu);
  // Forces the load even if the new file has the same modification time as the one before, and the
  // direct Reload skips the two-second wait.
  s.mtime = 0;
  s.Reload(path_, Logf);
  return base::OkStatus();
}

Stats Guard::Stats() {
  State& s = *st_;
  std::lock_guard<std::mutex> lock(s.mu);
  WallTime now = clock_.Now();
  s.MaybeReload(now, path_, Logf);
  access::Stats out;
  out.Open = s.conns;
  // A ban that is over stays in the map until its host connects again, so such bans are left out
  // here.
  for (const auto& [host, end] : s.bans)
    if (end > now) out.Bans[host] = UnixMillis(end);
  out.Denied = s.denied;
  out.Policy = s.policy;
  out.Path = path_;
  return out;
}

void Guard::Unban(const std::string& host) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->bans.erase(host);
}

// Lasts for kVouchFor from now; a repeated call starts the span again. It also lifts a ban, but a
// deny rule still refuses the host. The text must be spelled as HostOf gives it, since the maps
// compare strings.
void Guard::Vouch(const std::string& host) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->vouched[host] = clock_.Now() + kVouchFor;
  st_->bans.erase(host);
}

// Gives the sizes of the two maps that Sweep trims, so a test can see that they shrink.
Guard::Tracked Guard::TrackedForTest() {
  std::lock_guard<std::mutex> lock(st_->mu);
  return {st_->window.size(), st_->logAt.size()};
}

// Drops the port first, so the key is the one Admit will look up.
void Guard::VouchAddr(const std::string& remote_addr) { Vouch(HostOf(remote_addr)); }

namespace {

// A connection admitted by the guard: closing it (or dropping it) releases its count once.
class GuardedConn : public base::ConnWrapper {
 public:
  GuardedConn(std::unique_ptr<base::Conn> inner, std::function<void()> release)
      : ConnWrapper(std::move(inner)), release_(std::move(release)) {}
  // After Close this is a second call, which the shared flag in Count turns into nothing.
  ~GuardedConn() override {
    if (release_) release_();
  }
  base::Status Close() override {
    // The place is given back before the inner connection closes, whatever the result of closing
    // is.
    if (release_) release_();
    return inner_->Close();
  }

 private:
  std::function<void()> release_;  // runs its work once, however often it is called
};

class GuardedListener : public base::Listener {
 public:
  GuardedListener(std::unique_ptr<base::Listener> inner, Guard& g) : inner_(std::move(inner)), g_(g) {}
  base::Result<std::unique_ptr<base::Conn>> Accept() override {
    // A refused connection is closed and the wait goes on, so the caller sees only admitted
    // connections and errors of the inner listener.
    for (;;) {
      auto c = inner_->Accept();
      if (!c.ok()) return c.status();
      auto a = g_.Admit((*c)->RemoteAddr());
      if (!a.Admitted) {
        (void)(*c)->Close();  // refused: nothing is read or written
        continue;
      }
      return std::unique_ptr<base::Conn>(std::make_unique<GuardedConn>(std::move(*c), std::move(a.Release)));
    }
  }
  base::Status Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  int Port() const override { return inner_->Port(); }

 private:
  std::unique_ptr<base::Listener> inner_;
  // A plain reference, so the guard must outlive the listener. Accepted connections may outlive
  // both, as their release function holds the State.
  Guard& g_;
};

}  // namespace

std::unique_ptr<base::Listener> Guard::Listener(std::unique_ptr<base::Listener> inner) {
  return std::make_unique<GuardedListener>(std::move(inner), *this);
}

std::unique_ptr<base::Listener> GuardListener(Guard* g, std::unique_ptr<base::Listener> inner) {
  // Without a guard the listener is handed back unwrapped, and nothing is checked or counted.
  if (g == nullptr) return inner;
  return g->Listener(std::move(inner));
}

}  // namespace vexil::access
