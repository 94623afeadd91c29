#include "hostres/nodestate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/json.h"

namespace vexil::hostres {

namespace {

int64_t integer(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

}  // namespace

std::string NodeStatePath(const std::string& dir) { return dir + "/.vexil/node-state.json"; }

namespace {
// The file's fields whatever its port; false when it cannot be read or decoded.
bool decodeState(const std::string& dir, NodeState& s) {
  auto data = base::ReadFile(NodeStatePath(dir));
  if (!data.ok()) return false;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return false;
  s = NodeState{};
  s.Pid = static_cast<int>(integer(*j, "pid"));
  const int64_t port = integer(*j, "port");
  s.Port = port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
  s.TS = integer(*j, "ts");
  s.Public = base::JsonText(*j, "public");
  s.NatMethod = base::JsonText(*j, "natMethod");
  s.NatError = base::JsonText(*j, "natError");
  s.UDP = base::JsonText(*j, "udp");
  if (auto it = j->find("dht"); it != j->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) s.DHT.push_back(v.get<std::string>());
    }
  }
  s.UI = base::JsonText(*j, "ui");
  s.Rendezvous = base::JsonText(*j, "rendezvous");
  return true;
}
}  // namespace

std::pair<NodeState, bool> ReadNodeState(const std::string& dir) {
  NodeState s;
  if (!decodeState(dir, s) || s.Port <= 0) return {NodeState{}, false};
  return {s, true};
}

namespace {
// One writer at a time in this process, so two read-modify-writes (the console's address and the
// host program's ports) never erase each other's field.
std::mutex& stateMu() {
  static std::mutex mu;
  return mu;
}
base::Status writeLocked(const std::string& dir, NodeState s);
}  // namespace

base::Status UpdateNodeState(const std::string& dir, const std::function<void(NodeState&)>& change) {
  std::lock_guard<std::mutex> l(stateMu());
  // Every decoded field is kept, also in a file without a port yet (the console may record its
  // address before the host program records its ports).
  NodeState s;
  if (!decodeState(dir, s)) s = NodeState{};
  if (change) change(s);
  return writeLocked(dir, std::move(s));
}

base::Status WriteNodeStateFull(const std::string& dir, NodeState s) {
  std::lock_guard<std::mutex> l(stateMu());
  return writeLocked(dir, std::move(s));
}

namespace {
base::Status writeLocked(const std::string& dir, NodeState s) {
  s.Pid = static_cast<int>(::getpid());
  s.TS = std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  base::Json j = base::Json::object();
  j["pid"] = s.Pid;
  j["port"] = s.Port;
  j["ts"] = s.TS;
  if (!s.Public.empty()) j["public"] = s.Public;
  if (!s.NatMethod.empty()) j["natMethod"] = s.NatMethod;
  if (!s.NatError.empty()) j["natError"] = s.NatError;
  if (!s.UDP.empty()) j["udp"] = s.UDP;
  if (!s.DHT.empty()) j["dht"] = s.DHT;
  if (!s.UI.empty()) j["ui"] = s.UI;
  if (!s.Rendezvous.empty()) j["rendezvous"] = s.Rendezvous;
  std::string body = base::CanonicalJson(j);
  if (auto enc = base::EncodeJson(j); enc.ok()) body = *enc;
  const std::string path = NodeStatePath(dir);
  // A name of this write alone: another process may be writing the same file.
  static std::atomic<uint64_t> seq{0};
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), seq.fetch_add(1));
  RETURN_IF_ERROR(base::WriteFile(tmp, body, 0644));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Status st = base::Errorf("rename {}: {}", tmp, std::strerror(errno));
    std::remove(tmp.c_str());
    return st;
  }
  return base::Status();
}
}  // namespace

}  // namespace vexil::hostres
