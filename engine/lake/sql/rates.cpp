/*
 * Estimates how many seconds an executor needs per member of a query, so that work can be shared
 * out by predicted finish time. Measurements are kept per query shape in rates.json: seedRates
 * copies stored history into participants, observe adds the current run's timings, and saveRates
 * folds those back into the file. The estimate comes from running sums, which give either a
 * straight-line fit or a plain ratio. Until there is enough data, configured weights decide
 * instead.
 */
#include "lake/sql/rates.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "lake/sql/settings.h"

namespace vexil::lake {

namespace {

std::atomic<const base::Clock*> g_clock{nullptr};

// One lock per rate file: concurrent saves of one library read, change and write it in turn.
std::mutex& fileLock(const std::string& path) {
  // mu guards only the map lookup; the caller locks the returned mutex itself. Entries are never
  // erased, so the reference stays valid after this guard is released.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> l(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Absent or non-numeric fields read as 0, which seedRates and saveRates treat as "not recorded".
int64_t inum(const base::Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return settings::saturate(it->get<double>());
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(scatterClock().Now().time_since_epoch()).count();
}

}  // namespace

// Only the pointer is stored, so the clock must outlive its use here. Null goes back to the system
// clock. Both the saved timestamps and the expiry check follow this clock.
void SetScatterClock(const base::Clock* c) { g_clock = c; }
const base::Clock& scatterClock() {
  const base::Clock* c = g_clock.load();
  return c ? *c : base::SystemClock();
}

std::string executorName(const repo::PeerInfo& p) {
  if (!p.Name.empty()) return p.Name;
  return fmt::format("{}:{}", p.Host, p.Port);
}

// Runs of whitespace collapse to one space and the ends are dropped, so "  SELECT  a\n" and
// "SELECT a" share a key. Letter case still matters. The key indexes the rate file, so changing
// this rule orphans the rates already saved.
std::string shapeKey(std::string_view query) {
  std::string words;
  bool blank = false;
  for (char c : query) {
    if (isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // The space is added only once another character follows, which is what drops trailing
    // whitespace.
    if (blank && !words.empty()) words += ' ';
    blank = false;
    words += c;
  }
  return base::Sha256Hex(words).substr(0, 16);
}

// Zero is accepted and means that rates never expire, as seedRates applies the cutoff only to a
// positive TTL. The upper bound keeps the conversion to seconds well inside 64 bits.
std::chrono::seconds rateTTL() {
  auto h = settings::intTrimmed("VEXIL_RATE_TTL_HOURS");
  if (!h || *h < 0 || *h > 1'000'000'000) return std::chrono::hours(defaultRateTTLh);
  return std::chrono::hours(*h);
}

double longPartialSecs() {
  auto v = settings::floatTrimmed("VEXIL_RATE_MIN_SECS");
  // Written as !(v > 0) so that NaN is rejected along with zero and negatives.
  if (!v || !(*v > 0) || std::isinf(*v)) return 0.5;
  return *v;
}

std::chrono::milliseconds bidTimeout() {
  auto v = settings::intTrimmed("VEXIL_BID_TIMEOUT_MS");
  if (!v || *v <= 0) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(*v);
}

// ---- The fit ----------------------------------------------------------------------------------

nodeRate::fitted nodeRate::fit() const {
  fitted f;
  double den = N * Smm - Sm * Sm;
  // den is zero when there are no points or all have the same member count, since no slope can be
  // told from them. The tolerance is relative, so rounding noise in large sums is not taken for
  // spread.
  if (den <= 1e-9 * (N * Smm + Sm * Sm)) return f;
  double b = (N * Sms - Sm * Ss) / den;
  if (!(b > 0)) return f;
  double a = (Ss - b * Sm) / N;
  // A negative fixed cost makes no sense, so the line keeps its slope and starts at zero.
  if (a < 0) a = 0;
  f.a = a;
  f.b = b;
  f.ok = true;
  return f;
}

// Chooses between the fit and the ratio of seconds to members over long partials only. The fit
// wins when its slope is no steeper than that ratio, or when there is no ratio: with Ls=20 and
// Lm=10 the ratio is 2, so a slope of 2.5 is passed over for a=0, b=2.
nodeRate::basis nodeRate::perMemberBasis() const {
  fitted f = fit();
  bool ratio = Lm > 0 && Ls > 0;
  double rb = ratio ? Ls / Lm : 0;
  basis out;
  if (f.ok && (!ratio || f.b <= rb)) {
    out = {f.a, f.b, "fit", true};
  } else if (ratio) {
    out = {0, rb, "ratio", true};
  }
  return out;
}

// ---- Participants -----------------------------------------------------------------------------

namespace {
// Each sum is additive, so adding history to the current run gives the same fit as pooling all
// their points, with history at its stored weight.
nodeRate summed(const participant& p) {
  nodeRate r;
  r.N = p.histN + p.obsN;
  r.Sm = p.histSm + p.obsSm;
  r.Ss = p.histSs + p.obsSs;
  r.Smm = p.histSmm + p.obsSmm;
  r.Sms = p.histSms + p.obsSms;
  r.Lm = p.histLm + p.obsLm;
  r.Ls = p.histLs + p.obsLs;
  return r;
}
}  // namespace

void participant::observe(int64_t members, double secs) {
  if (members <= 0 || secs <= 0) return;
  double m = static_cast<double>(members);
  obsMembers += members;
  obsSeconds += secs;
  obsN += 1;
  obsSm += m;
  obsSs += secs;
  obsSmm += m * m;
  obsSms += m * secs;
  // Short partials still feed the fit, but stay out of the ratio, where a fixed start-up cost
  // would inflate the time per member.
  if (secs >= longPartialSecs()) {
    obsLm += m;
    obsLs += secs;
  }
}

// Members per second, the inverse of the cost model's unit.
double participant::rate() const {
  double m = static_cast<double>(obsMembers + histMembers);
  double s = obsSeconds + histSeconds;
  if (m != 0 && s > 0) return m / s;
  return 0;
}

participant::line participant::costModel() const {
  // History alone counts only from two recorded runs on; a single observation in this run is
  // enough to use whatever is there. costBasis repeats this condition and must change with it.
  if (obsN == 0 && histRuns < 2) return {};
  auto b = summed(*this).perMemberBasis();
  return {b.a, b.b, b.ok};
}

std::optional<double> participant::predictedSecs(int64_t n) const {
  auto m = costModel();
  if (!m.ok) return std::nullopt;
  // Covers the whole queue, not just the new members: with a=1, b=2, load 3 and n=1 the answer is
  // 9 seconds.
  return m.a + m.b * static_cast<double>(load + n);
}

// The result is in seconds only when a rate is known. Otherwise it is load over weight, or the
// bare member count, and serves only for relative comparison.
double participant::etaFor(int64_t n) const {
  double r = rate();
  double k = static_cast<double>(load + n);
  if (r > 0) return k / r;
  if (weight > 0) return k / weight;
  return k;
}

std::string participant::costBasis() const {
  if (obsN != 0 || histRuns > 1) {
    auto b = summed(*this).perMemberBasis();
    if (b.ok) {
      // For a=1.5 and b=0.25 from the fit, this gives "250ms/m+1.5s fit".
      if (b.a > 0) return fmt::format("{:.0f}ms/m+{:.1f}s {}", 1000 * b.b, b.a, b.text);
      return fmt::format("{:.0f}ms/m {}", 1000 * b.b, b.text);
    }
  }
  return "weight";
}

// ---- Weights ----------------------------------------------------------------------------------

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Parses name=weight pairs separated by commas. "a=2, B=0.5,c,d=-1" yields a=2 and b=0.5; pieces
// without "=" or with a weight that is not positive are skipped, and a repeated name keeps its
// last valid weight.
std::map<std::string, double> weightsByName() {
  std::map<std::string, double> out;
  std::string list = settings::raw("VEXIL_SCATTER_WEIGHTS");
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string piece = settings::trimmed(std::string_view(list).substr(start, end - start));
    start = end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = lower(settings::trimmed(piece.substr(0, eq)));
    auto w = settings::parseFloat(settings::trimmed(piece.substr(eq + 1)));
    if (!w || !(*w > 0)) continue;
    out[name] = *w;
  }
  return out;
}

// An entry for the exact name comes first. Only the local node then falls back to the "local"
// entry and to its own setting, before the default of 1.
double weightFor(std::string_view name, bool self) {
  auto ws = weightsByName();
  if (auto it = ws.find(lower(settings::trimmed(name))); it != ws.end()) return it->second;
  if (self) {
    if (auto it = ws.find("local"); it != ws.end()) return it->second;
    auto w = settings::floatTrimmed("VEXIL_SCATTER_WEIGHT");
    if (w && *w > 0) return *w;
  }
  return 1;
}

bool takesNextMember(const participant& a, const participant& b) {
  auto pa = a.predictedSecs(1), pb = b.predictedSecs(1);
  // Predictions are compared only if both sides have one, as seconds cannot be set against
  // weighted load. Otherwise load 4 at weight 2 (2.0) beats load 3 at weight 1 (3.0). Ties return
  // false.
  if (pa && pb) return *pa < *pb;
  double wa = a.weight > 0 ? a.weight : 1, wb = b.weight > 0 ? b.weight : 1;
  return static_cast<double>(a.load) / wa < static_cast<double>(b.load) / wb;
}

// ---- The rate file ----------------------------------------------------------------------------

rateFile loadRates(const std::string& root) {
  rateFile f;
  auto text = base::ReadFile(base::JoinPath(root, "rates.json"));
  if (!text.ok()) return f;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return f;
  auto shapes = j->find("shapes");
  if (shapes == j->end() || !shapes->is_object()) return f;
  for (const auto& [key, execs] : shapes->items()) {
    if (!execs.is_object()) continue;
    auto& m = f.Shapes[key];
    for (const auto& [name, e] : execs.items()) {
      if (!e.is_object()) continue;
      nodeRate r;
      r.Members = inum(e, "m");
      r.Seconds = base::JsonNumber(e, "s");
      r.At = inum(e, "t");
      r.N = base::JsonNumber(e, "n");
      r.Sm = base::JsonNumber(e, "sm");
      r.Ss = base::JsonNumber(e, "ss");
      r.Smm = base::JsonNumber(e, "smm");
      r.Sms = base::JsonNumber(e, "sms");
      r.Lm = base::JsonNumber(e, "lm");
      r.Ls = base::JsonNumber(e, "ls");
      r.Runs = inum(e, "runs");
      m[name] = r;
    }
  }
  return f;
}

std::string encodeRates(const rateFile& f) {
  base::Json shapes = base::Json::object();
  for (const auto& [key, execs] : f.Shapes) {
    base::Json m = base::Json::object();
    for (const auto& [name, r] : execs) {
      base::Json e = base::Json::object();
      e["m"] = r.Members;
      e["s"] = r.Seconds;
      e["t"] = r.At;
      auto put = [&](const char* k, double v) {
        // Zero sums are left out of the file to keep it small.
        if (v != 0) e[k] = v;
      };
      put("n", r.N);
      put("sm", r.Sm);
      put("ss", r.Ss);
      put("smm", r.Smm);
      put("sms", r.Sms);
      put("lm", r.Lm);
      put("ls", r.Ls);
      if (r.Runs != 0) e["runs"] = r.Runs;
      m[name] = std::move(e);
    }
    shapes[key] = std::move(m);
  }
  base::Json doc = base::Json::object();
  doc["shapes"] = std::move(shapes);
  base::JsonStyle st;
  st.sort_keys = true;
  auto out = base::EncodeJson(doc, st);
  return out.ok() ? *out : std::string();
}

int seedRates(const std::string& root, std::string_view query, std::map<std::string, participant*>& executors) {
  rateFile f = loadRates(root);
  auto it = f.Shapes.find(shapeKey(query));
  if (it == f.Shapes.end()) return 0;
  auto ttl = rateTTL();
  int64_t cutoff = nowUnix() - ttl.count();
  int n = 0;
  for (const auto& [name, r] : it->second) {
    // An entry exactly at the cutoff is still used.
    if (ttl.count() > 0 && r.At < cutoff) continue;
    auto e = executors.find(name);
    if (e == executors.end() || e->second == nullptr) continue;
    if (r.Members <= 0 || r.Seconds <= 0) continue;
    participant& p = *e->second;
    p.histMembers = r.Members;
    p.histSeconds = r.Seconds;
    p.histN = r.N;
    p.histSm = r.Sm;
    p.histSs = r.Ss;
    p.histSmm = r.Smm;
    p.histSms = r.Sms;
    p.histLm = r.Lm;
    p.histLs = r.Ls;
    p.histRuns = r.Runs == 0 ? 1 : r.Runs;
    // Entries holding only totals become a single point: 10 members in 5s gives Smm=100 and
    // Sms=50. One point has no slope, but it can join later observations in a fit.
    if (r.N == 0) {
      double m = static_cast<double>(r.Members);
      p.histN = 1;
      p.histSm = m;
      p.histSs = r.Seconds;
      p.histSmm = m * m;
      p.histSms = m * r.Seconds;
    }
    n++;
  }
  return n;
}

void saveRates(const std::string& root, std::string_view query, const std::vector<participant*>& executors) {
  if (root.empty()) return;
  const std::string path = base::JoinPath(root, "rates.json");
  // Held from the load to the write; otherwise two saves could start from the same contents and
  // the later one would discard the other's rates.
  std::lock_guard<std::mutex> l(fileLock(path));
  rateFile f = loadRates(root);
  auto& shape = f.Shapes[shapeKey(query)];
  int64_t now = nowUnix();
  for (const participant* p : executors) {
    if (p == nullptr || p->obsMembers <= 0 || p->obsSeconds <= 0) continue;
    // Only this run's observations are copied. The seeded history is already in the file and would
    // be counted twice.
    nodeRate r;
    r.Members = p->obsMembers;
    r.Seconds = p->obsSeconds;
    r.At = now;
    r.N = p->obsN;
    r.Sm = p->obsSm;
    r.Ss = p->obsSs;
    r.Smm = p->obsSmm;
    r.Sms = p->obsSms;
    r.Lm = p->obsLm;
    r.Ls = p->obsLs;
    r.Runs = 1;
    if (auto old = shape.find(p->name); old != shape.end() && old->second.Members > 0) {
      const nodeRate& o = old->second;
      r.Runs = o.Runs == 0 ? 2 : o.Runs + 1;
      // Old values are halved at each save, so a run's influence fades by half every time: 100
      // stored members and 40 new ones become 90. All sums must shrink by the same factor, or the
      // fitted line would shift. Runs is a plain count and is not halved.
      r.Members += o.Members / 2;
      r.Seconds += o.Seconds * 0.5;
      r.N += o.N * 0.5;
      r.Sm += o.Sm * 0.5;
      r.Ss += o.Ss * 0.5;
      r.Smm += o.Smm * 0.5;
      r.Sms += o.Sms * 0.5;
      r.Lm += o.Lm * 0.5;
      r.Ls += o.Ls * 0.5;
    }
    shape[p->name] = r;
  }
  if (f.Shapes.size() > static_cast<size_t>(maxShapesKept)) {
    std::vector<std::pair<int64_t, std::string>> ranked;
    for (const auto& [key, execs] : f.Shapes) {
      // A shape with no entries ranks as oldest and is dropped first.
      int64_t newest = 0;
      for (const auto& [_, r] : execs) newest = std::max(newest, r.At);
      ranked.emplace_back(newest, key);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = maxShapesKept; i < ranked.size(); i++) f.Shapes.erase(ranked[i].second);
  }
  std::string text = encodeRates(f);
  // Empty text means encoding failed, so the existing file is left alone.
  if (text.empty()) return;
  (void)base::WriteFileAtomic(path, text, 0644);
}

}  // namespace vexil::lake
