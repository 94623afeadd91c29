/*
 * Stands in for an in-process DuckDB executor: opening a database fails, while translating scripts
 * and limiting run time work in full. cliStmts carries format, header and destination state from
 * one entry to the next and emits plain SQL. withTimeout watches the clock on a thread of its own,
 * which shares a mutex, a condition variable and two flags with the stop and timedOut functions it
 * returns.
 */
#include "duckexec/duckexec.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace vexil::duckexec {

const base::Status& ErrNotBuilt = base::Sentinel(
    "duckexec: built without the in-process DuckDB executor (this build offers only the process runner)");

base::Result<DB*> Open(const std::string&) { return ErrNotBuilt; }

namespace {
std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}
std::string quoteDoubled(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\'') o += '\'';
    o += c;
  }
  return o;
}
}  // namespace

std::string inProcTempDir(const EnvFunc& env) {
  if (auto v = env("VEXIL_DUCKDB_TEMP"); v && !trim(*v).empty()) return trim(*v);
  if (auto v = env("TMPDIR"); v && !v->empty()) return *v;
  return "/tmp";
}

base::Result<std::vector<std::string>> cliStmts(const std::vector<std::string>& stmts) {
  std::string format = "csv", header = "false", dest;
  std::vector<std::string> out;
  for (const auto& raw : stmts) {
    std::string s = trim(raw);
    if (s.empty()) continue;
    if (s[0] == '.') {
      std::string cmd = s, arg;
      size_t sp = s.find(' ');
      if (sp != std::string::npos) {
        cmd = s.substr(0, sp);
        arg = trim(s.substr(sp + 1));
      }
      if (cmd == ".mode") {
        if (!arg.empty()) format = arg;
      } else if (cmd == ".output") {
        // An empty destination means no redirection, so both /dev/null and a bare .output let
        // later statements through unchanged.
        dest = arg == "/dev/null" ? "" : arg;
      } else if (cmd == ".headers") {
        if (arg == "on") header = "true";
        else if (arg == "off") header = "false";
        else return base::Errorf("duckexec: .headers takes on or off, got {}", base::Quote(arg));
      } else {
        return base::Errorf("duckexec: no in-process equivalent for the CLI command {}", base::Quote(cmd));
      }
      continue;
    }
    if (dest.empty()) {
      out.push_back(s);
      continue;
    }
    std::string body = s;
    // The text goes inside parentheses, where a semicolon would end the statement early; up to two
    // are dropped, so "SELECT 2;;" becomes COPY (SELECT 2).
    for (int i = 0; i < 2 && !body.empty() && body.back() == ';'; i++) body.pop_back();
    out.push_back("COPY (" + body + ") TO '" + quoteDoubled(dest) + "' (FORMAT " + format + ", HEADER " +
                  header + ");");
  }
  return out;
}

Timeout withTimeout(DB* db, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return {[] {}, [] { return false; }};
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::atomic<bool> fired{false};
    std::thread t;
    // Destroying a joinable std::thread terminates the process, so a handle still attached is let
    // go first.
    ~State() {
      if (t.joinable()) t.detach();
    }
  };
  auto st = std::make_shared<State>();
  st->t = std::thread([st, db, d] {
    std::unique_lock<std::mutex> lk(st->mu);
    // True means stop came before d ran out; the thread then leaves with fired still false.
    if (st->cv.wait_for(lk, d, [&] { return st->stopped; })) return;
    st->fired = true;
    // The wait comes before the call, so the first Interrupt follows about 50 ms after the limit.
    // Only stop ends this loop, so db must stay valid until stop has returned.
    while (!st->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return st->stopped; })) {
      if (db) db->Interrupt();
    }
  });
  auto stop = [st] {
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->stopped) return;
      st->stopped = true;
    }
    // The mutex is released by now: the thread must take it again to wake, and joining while
    // holding it would deadlock.
    st->cv.notify_all();
    if (st->t.joinable()) st->t.join();
  };
  return {stop, [st] { return st->fired.load(); }};
}

base::Status timeoutErr(std::chrono::nanoseconds d) {
  return base::Errorf("duckdb: timed out after {} (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)",
                      base::FormatDuration(d));
}

}  // namespace vexil::duckexec
