/*
 * Measures what this host can offer and converts the result to a one-line text and back. Sample
 * combines facts from /proc, /sys and statvfs with the slots, holds, capabilities and active
 * pipelines of a fresh serve-state file. String prints a report as key=value fields split by ';',
 * and Parse reads such a line, passing over unknown keys and malformed list entries. Nested lists
 * have separators of their own, and safeName keeps those characters out of names on both sides.
 * Pipeline fields are found by position, so pipeText and parsePipe have to change together.
 */
#include "hostres/report.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"

namespace vexil::hostres {

namespace {

// Admits letters, digits and _ # - . / but none of the separators ; = | : @ , ~ of the text form,
// so an accepted name can't split a field in two.
bool safeName(std::string_view s) {
  if (s.empty()) return false;
  // unsigned char matters here: isalnum is undefined for the negative values a plain char may
  // hold.
  for (unsigned char c : s) {
    if (std::isalnum(c) == 0 && c != '_' && c != '#' && c != '-' && c != '.' && c != '/') return false;
  }
  return true;
}

// The pieces are views into s, so the text must outlive them. Empty pieces are kept: "a;;b" gives
// "a", "" and "b", and empty input gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string_view trimView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// A decimal integer: optional sign and digits only. Out of range saturates; false when the text is
// not one.
bool parseInt(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Rejects empty text and a lone sign.
  if (i == s.size()) return false;
  uint64_t v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, because v * 10 + d fits only while v is at most (UINT64_MAX - d) /
    // 10. After an overflow the loop still runs on, so that a later non-digit makes the whole text
    // invalid.
    if (v > (UINT64_MAX - d) / 10) {
      over = true;
    } else {
      v = v * 10 + d;
    }
  }
  // The negative side reaches one further than the positive. That extra value is mapped to
  // INT64_MIN directly below, as negating it as an int64_t would overflow.
  const uint64_t cap = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (over || v > cap) v = cap;
  out = neg ? (v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

// The integer, or 0 when the text is not one (saturating at the limits of the type).
template <class T>
T intOr0(std::string_view s) {
  int64_t v = 0;
  if (!parseInt(s, v)) return 0;
  // Clamped before narrowing: with a 32-bit int, 3000000000 becomes 2147483647 instead of
  // wrapping.
  v = std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  return static_cast<T>(v);
}

bool parseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod needs a terminating null, which a view does not promise, hence the copy. The end check
  // then demands that the whole text was used, so "1.5x" fails and leaves out untouched.
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return false;
  if (errno == ERANGE && std::abs(v) < 1) v = 0;  // underflow rounds to zero
  out = v;
  return true;
}

double floatOr0(std::string_view s) {
  double v = 0;
  return parseFloat(s, v) ? v : 0;
}

// Sorts its own copy, so the caller's order stays as it was, and the same capabilities listed in
// another order print the same text.
std::string joinSorted(std::vector<std::string> parts, const char* sep) {
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Writes twelve fields split by ':', in the order name, status letter, last pass, in rate, out
// rate, lag, backlog, rows, cores, milliseconds per document, history, steps. Fractions are
// rounded, so a report read back may differ slightly from the one printed.
std::string pipeText(const std::string& name, const PipeGossip& p) {
  const char* letter = p.Status == "running" ? "r" : p.Status == "streaming" ? "s" : "-";
  std::string hist;
  for (size_t i = 0; i < p.Hist.size(); ++i) {
    if (i) hist += "@";
    hist += fmt::format("{},{:.4f},{:.3f}", p.Hist[i].At, p.Hist[i].Cores, p.Hist[i].MsPerDoc);
  }
  std::string steps;
  for (const auto& [id, st] : p.Steps) {  // ascending ids
    if (!safeName(id)) continue;
    if (!steps.empty()) steps += "~";
    steps += fmt::format("{}@{:.1f},{:.1f}", id, st.Docs, st.UsPerDoc);
  }
  return fmt::format("{}:{}:{}:{:.1f}:{:.1f}:{}:{}:{}:{:.3f}:{:.3f}:{}:{}", name, letter, p.LastPass, p.InRate,
                     p.OutRate, p.LagMs, p.Backlog, p.Rows, p.CPUCores, p.CPUMsPerDoc, hist, steps);
}

// Takes entries of different lengths: three fields are enough, and each later group is read only
// when the entry is long enough to hold it, otherwise its values stay zero. A bad name or last
// pass drops the entire entry, and a repeated name replaces the earlier pipeline.
void parsePipe(std::string_view entry, Report& r) {
  auto f = split(entry, ':');
  if (f.size() < 3 || !safeName(f[0])) return;
  PipeGossip p;
  if (!parseInt(f[2], p.LastPass)) return;
  p.Status = f[1] == "r" ? "running" : f[1] == "s" ? "streaming" : "";
  if (f.size() >= 7) {
    p.InRate = floatOr0(f[3]);
    p.OutRate = floatOr0(f[4]);
    p.LagMs = intOr0<int64_t>(f[5]);
    p.Backlog = intOr0<int>(f[6]);
  }
  if (f.size() >= 8) p.Rows = intOr0<int>(f[7]);
  if (f.size() >= 10) {
    p.CPUCores = floatOr0(f[8]);
    p.CPUMsPerDoc = floatOr0(f[9]);
  }
  if (f.size() >= 11 && !f[10].empty()) {
    for (std::string_view pt : split(f[10], '@')) {
      auto parts = split(pt, ',');
      CpuPoint c;
      // A damaged history point is skipped alone; the points around it are kept.
      if (parts.size() != 3 || !parseInt(parts[0], c.At) || !parseFloat(parts[1], c.Cores) ||
          !parseFloat(parts[2], c.MsPerDoc)) {
        continue;
      }
      p.Hist.push_back(c);
    }
  }
  if (f.size() >= 12 && !f[11].empty()) {
    for (std::string_view st : split(f[11], '~')) {
      // An id can't contain '@', so the first one ends it.
      size_t at = st.find('@');
      if (at == std::string_view::npos) continue;
      std::string_view id = st.substr(0, at), rest = st.substr(at + 1);
      if (!safeName(id)) continue;
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) continue;
      StepStat s;
      if (!parseFloat(rest.substr(0, comma), s.Docs) || !parseFloat(rest.substr(comma + 1), s.UsPerDoc)) continue;
      p.Steps[std::string(id)] = s;
    }
  }
  r.Pipes[std::string(f[0])] = std::move(p);
}

// ---- Serve-state decoding ----

int64_t jint(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Both bounds lie within the int64_t range, which keeps the cast defined. NaN fails the
    // comparisons and gives 0; other fractions are cut toward zero.
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}
std::vector<CpuPoint> jhist(const base::Json& j, const char* key) {
  std::vector<CpuPoint> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    out.push_back({jint(p, "at"), base::JsonNumber(p, "cores"), base::JsonNumber(p, "msPerDoc")});
  }
  return out;
}

}  // namespace

// ---- Text form ---------------------------------------------------------------------------------

std::string String(const Report& r) {
  // These five are printed even when unknown, so a default report begins
  // "c=-1;l=-1.00;m=-1;d=-1;s=-1". The fields added below appear only when they have something to
  // say.
  std::string out = fmt::format("c={};l={:.2f};m={};d={};s={}", r.Cores, r.Load1, r.MemFree, r.DiskFree, r.Slots);
  if (r.MHz >= 1) out += fmt::format(";f={}", r.MHz);
  if (safeName(r.Machine)) out += ";b=" + r.Machine;
  std::vector<std::string> holds;
  for (const auto& [name, v] : r.Holds) {
    if (safeName(name)) holds.push_back(fmt::format("{}:{:.3f}", name, v));
  }
  if (!holds.empty()) out += ";h=" + joinSorted(holds, "|");
  std::vector<std::string> caps;
  for (const auto& c : r.Caps) {
    if (safeName(c)) caps.push_back(c);
  }
  if (!caps.empty()) out += ";k=" + joinSorted(caps, "|");
  std::string pipes;
  for (const auto& [name, p] : r.Pipes) {  // ascending names
    if (!safeName(name)) continue;
    if (!pipes.empty()) pipes += "|";
    pipes += pipeText(name, p);
  }
  if (!pipes.empty()) out += ";p=" + pipes;
  return out;
}

std::pair<Report, bool> Parse(std::string_view text) {
  // A key absent from the text keeps the default, while a known numeric key with a malformed value
  // becomes 0: "c=4" leaves Slots at -1, but "s=x" sets it to 0.
  Report r;
  r.MHz = 0;
  if (trimView(text).empty()) return {r, false};
  bool seen = false;
  for (std::string_view part : split(text, ';')) {
    size_t eq = part.find('=');
    // Keys are exactly one character, so '=' has to stand at index 1 and the value starts at index
    // 2.
    if (eq == std::string_view::npos || eq != 1) continue;
    const char key = part[0];
    std::string_view v = part.substr(2);
    switch (key) {
      case 'c': r.Cores = intOr0<int>(v); break;
      case 'm': r.MemFree = intOr0<int64_t>(v); break;
      case 'd': r.DiskFree = intOr0<int64_t>(v); break;
      case 's': r.Slots = intOr0<int>(v); break;
      case 'f': r.MHz = intOr0<int>(v); break;
      case 'l': r.Load1 = floatOr0(v); break;
      case 'b':
        if (safeName(v)) r.Machine = std::string(v);
        break;
      case 'h':
        for (std::string_view e : split(v, '|')) {
          size_t colon = e.find(':');
          if (colon == std::string_view::npos) continue;
          double d = 0;
          if (safeName(e.substr(0, colon)) && parseFloat(e.substr(colon + 1), d)) {
            r.Holds[std::string(e.substr(0, colon))] = d;
          }
        }
        break;
      case 'k':
        for (std::string_view e : split(v, '|')) {
          if (safeName(e)) r.Caps.emplace_back(e);
        }
        break;
      case 'p':
        for (std::string_view e : split(v, '|')) parsePipe(e, r);
        break;
      // This continue belongs to the outer loop and jumps past the line that sets seen, so unknown
      // keys don't count. A known key counts even when its value was rejected.
      default: continue;
    }
    seen = true;
  }
  return {r, seen};
}

double SpareCores(const Report& r) {
  // A negative load means unknown, which is reported as nothing to spare. With 8 cores, a load of
  // 2.5 leaves 5.5 and a load of 9 leaves 0.
  if (r.Load1 < 0 || r.Cores <= 0) return 0;
  double spare = r.Cores - r.Load1;
  return spare > 0 ? spare : 0;
}

// ---- Serve state ---------------------------------------------------------------------------------

std::pair<ServeState, bool> ReadServeState(const std::string& dir, const base::Clock& clock) {
  // A decoded state is returned even when it is stale or stopped, so callers must look at the flag
  // before relying on the contents.
  auto data = base::ReadFile(dir + "/serve-state.json");
  if (!data.ok()) return {ServeState{}, false};
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return {ServeState{}, false};
  ServeState s;
  s.Pid = static_cast<int>(jint(*j, "pid"));
  s.Slots = static_cast<int>(jint(*j, "slots"));
  s.Free = static_cast<int>(jint(*j, "free"));
  s.TS = jint(*j, "ts");
  if (auto it = j->find("holds"); it != j->end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      if (h->is_number()) s.Holds[h.key()] = h->get<double>();
    }
  }
  if (auto it = j->find("caps"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) s.Caps.push_back(c.get<std::string>());
    }
  }
  if (auto it = j->find("pipelines"); it != j->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;
      PipelineState ps;
      ps.Name = base::JsonText(p, "name");
      ps.Status = base::JsonText(p, "status");
      ps.LastPass = jint(p, "lastPass");
      ps.P50Ms = base::JsonNumber(p, "p50Ms");
      ps.InRate = base::JsonNumber(p, "inRate");
      ps.OutRate = base::JsonNumber(p, "outRate");
      ps.Backlog = static_cast<int>(jint(p, "backlog"));
      ps.Rows = static_cast<int>(jint(p, "rows"));
      ps.CPUCores = base::JsonNumber(p, "cpuCores");
      ps.CPUMsPerDoc = base::JsonNumber(p, "cpuMsPerDoc");
      ps.CpuHist = jhist(p, "cpuHist");
      if (auto st = p.find("steps"); st != p.end() && st->is_object()) {
        for (auto k = st->begin(); k != st->end(); ++k) {
          if (k->is_object()) ps.Steps[k.key()] = {base::JsonNumber(*k, "docs"), base::JsonNumber(*k, "usPerDoc")};
        }
      }
      s.Pipelines.push_back(std::move(ps));
    }
  }
  if (auto it = j->find("stopped"); it != j->end() && it->is_boolean()) s.Stopped = it->get<bool>();
  // Age comes from the ts inside the file, not from the file's own time. Exactly 30000 ms still
  // counts as fresh; a missing ts reads as 0 and so looks far too old.
  const int64_t age = clock.UnixMillis() - s.TS;
  const bool fresh = !s.Stopped && age <= std::chrono::duration_cast<std::chrono::milliseconds>(kServeStateFresh).count();
  return {s, fresh};
}

// ---- Host facts ------------------------------------------------------------------------------------

int64_t diskFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // first so that the product is computed in 64 bits.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::pair<double, int64_t> loadAndMem() {
  double load = -1;
  int64_t mem = -1;
  if (auto s = base::ReadFile("/proc/loadavg"); s.ok()) {
    std::string_view v = *s;
    double d = 0;
    // The first number in /proc/loadavg is the one-minute average. On failure load stays -1, the
    // unknown value.
    if (parseFloat(v.substr(0, v.find(' ')), d)) load = d;
  }
  if (auto s = base::ReadFile("/proc/meminfo"); s.ok()) {
    for (std::string_view line : split(*s, '\n')) {
      if (!line.starts_with("MemAvailable:")) continue;
      // 13 is the length of "MemAvailable:". The kernel gives the amount in kB, so "2048 kB"
      // becomes 2097152 bytes.
      std::string_view rest = trimView(line.substr(13));
      int64_t kb = 0;
      if (parseInt(rest.substr(0, rest.find(' ')), kb) && kb >= 0) mem = kb * 1024;
    }
  }
  return {load, mem};
}

// Uses the first eight characters of the kernel's boot id without its dashes. The id changes with
// each boot, so it marks one running system rather than the hardware. When it can't be read the
// result is empty, and String then leaves the field out.
std::string machineID() {
  auto s = base::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!s.ok()) return "";
  std::string id;
  for (char c : trimView(*s)) {
    if (c != '-') id.push_back(c);
  }
  return id.substr(0, std::min<size_t>(8, id.size()));
}

int cpuMHz() {
  auto s = base::ReadFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");  // kHz
  if (!s.ok()) return 0;
  int64_t khz = 0;
  // Unreadable or implausible values give 0, which String omits. Otherwise kHz are cut to whole
  // MHz: 3600000 becomes 3600.
  if (!parseInt(trimView(*s), khz) || khz <= 0 || khz > (int64_t(1) << 62) / 1000) return 0;
  return static_cast<int>(khz / 1000);
}

Report Sample(const std::string& dir) {
  // Asked once per process. hardware_concurrency may return 0 when the count can't be determined,
  // and SpareCores then reports none.
  static const int cores = static_cast<int>(std::thread::hardware_concurrency());
  Report r;
  r.Cores = cores;
  r.DiskFree = diskFree(dir);
  auto [load, mem] = loadAndMem();
  r.Load1 = load;
  r.MemFree = mem;
  r.MHz = cpuMHz();
  r.Machine = machineID();
  auto [st, fresh] = ReadServeState(dir);
  // Without a fresh state Slots stays at -1 and the lists stay empty, so a daemon that has gone
  // away isn't advertised.
  if (fresh) {
    r.Slots = st.Slots;
    r.Holds = st.Holds;
    r.Caps = st.Caps;
    for (const PipelineState& p : st.Pipelines) {
      // Pipelines in other states are left out of the report altogether.
      if (p.Status != "streaming" && p.Status != "running") continue;
      PipeGossip g;
      g.Status = p.Status;
      g.LastPass = p.LastPass;
      g.InRate = p.InRate;
      g.OutRate = p.OutRate;
      // The lag is the pipeline's P50Ms without its fraction: 12.9 becomes 12.
      g.LagMs = static_cast<int64_t>(std::trunc(p.P50Ms));
      g.Backlog = p.Backlog;
      g.Rows = p.Rows;
      g.CPUCores = p.CPUCores;
      g.CPUMsPerDoc = p.CPUMsPerDoc;
      g.Hist = p.CpuHist;
      g.Steps = p.Steps;
      r.Pipes[p.Name] = std::move(g);
    }
  }
  return r;
}

}  // namespace vexil::hostres
