/*
 * Turns the process-wide settings into hello entries and a peer's hello back into a HelloInfo.
 * PutAnnouncements reads each setting at the time of the call, so a change shows up in the next
 * hello without any restart. The dictionary readers replace absent entries with defaults, so an
 * incomplete hello still gives a filled struct. The rest derives the library infohash and writes
 * trace lines.
 */
#include "sync/announce.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/trace.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

// Taken when this file's statics are initialised; trace times count from here on a clock that
// wall-time changes do not move.
const auto kTraceStart = std::chrono::steady_clock::now();


int IntOf(const bencode::Dict& d, std::string_view key, int def) {
  auto v = bencode::GetInt(d, key);
  return v ? static_cast<int>(*v) : def;
}

}  // namespace

HelloInfo HelloInfoFrom(const bencode::Dict& hello) {
  HelloInfo h;
  h.NodeID = DictText(hello, "node");
  h.Name = DictText(hello, "name");
  h.Version = DictText(hello, "ver");
  h.Port = IntOf(hello, "port", 0);
  h.XferPort = IntOf(hello, "xp", 0);
  // The default is -1 because 0 is a real answer for these two keys.
  h.Tls = IntOf(hello, "tls", -1);
  h.Kh = IntOf(hello, "kh", -1);
  h.DhtPort = IntOf(hello, "dht", 0);
  h.Addr = DictText(hello, "addr");
  h.AddrPort = IntOf(hello, "aport", 0);
  h.ListenPort = IntOf(hello, "lport", 0);
  h.Invite = DictText(hello, "inv");
  h.QuicHost = DictText(hello, "qhost");
  h.QuicPort = IntOf(hello, "qport", 0);
  h.QuicPub = IntOf(hello, "qpub", 0);
  h.QuicN = IntOf(hello, "qn", 0);
  h.Res = DictText(hello, "res");
  return h;
}

// Each setting is reset under its own lock, not all at once, and a newly added setting has to be
// listed here too.
void ResetAnnouncementsForTest() {
  EngineVersion.Reset();
  DhtPort.Reset();
  AdvertiseHost.Reset();
  AdvertisePort.Reset();
  QuicHost.Reset();
  QuicPort.Reset();
  QuicPubPort.Reset();
  QuicPorts.Reset();
  ResourceReport.Reset();
  ListenPort.Reset();
}

std::string ResourceReportText() {
  // Get returns a copy, so the callback runs after the setting's lock is released and may itself
  // use the setting. An empty function would throw if called, hence the test.
  auto f = ResourceReport.Get();
  return f ? f() : std::string();
}

std::string VersionOf(const Identity& id) {
  return id.Version.empty() ? EngineVersion.Get() : id.Version;
}

void PutAnnouncements(bencode::Dict& hello) {
  hello["dht"] = DhtPort.Get();
  hello["addr"] = AdvertiseHost.Get();
  hello["aport"] = AdvertisePort.Get();
  hello["qport"] = QuicPort.Get();
  hello["qhost"] = QuicHost.Get();
  hello["qpub"] = QuicPubPort.Get();
  hello["qn"] = QuicPorts.Get();
  hello["res"] = ResourceReportText();
  hello["z"] = 1;
}

std::string TopicInfohash(std::string_view library) {
  std::string in = "vexil-library:";
  in.append(library);
  // The digest is cut to 20 bytes, the size of a BitTorrent infohash.
  return base::Sha256(in).substr(0, 20);
}

std::string makePeerID() { return wire::NewPeerID(); }

bool TraceOn() { return base::trace::On(base::trace::Switch::Sync); }
void SetTrace(bool on) { base::trace::Set(base::trace::Switch::Sync, on); }

void trace(std::string_view what) {
  if (!TraceOn()) return;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - kTraceStart).count();
  // The line is built whole and written with one call, so lines from different threads do not mix.
  // At 1.5 seconds the time reads "   1.500s".
  std::string line = fmt::format("sync-trace {:8.3f}s {}\n", secs, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string DictText(const bencode::Dict& d, std::string_view key) {
  const std::string* s = bencode::GetString(d, key);
  return s ? *s : std::string();
}

int64_t DictInt(const bencode::Dict& d, std::string_view key, int64_t def) {
  auto v = bencode::GetInt(d, key);
  return v ? *v : def;
}

}  // namespace vexil::sync
