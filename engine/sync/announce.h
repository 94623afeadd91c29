// What a node says about itself in the sync dialogue: its identity, the process-wide announcement
// settings that every hello carries, what a peer's hello carried, the library infohash that opens
// the dialogue, and the trace switch of the sync clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "bencode/bencode.h"

namespace vexil::sync {

// A process-wide value that subsystems set at start-up (or before a join) and the sync code reads
// at every use. Reads and writes may come from any thread.
template <typename T>
class Setting {
 public:
  explicit Setting(T initial = T()) : initial_(initial), v_(std::move(initial)) {}
  T Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Set(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }
  // Back to the value the process started with (tests).
  void Reset() { Set(initial_); }

 private:
  const T initial_;
  mutable std::mutex mu_;
  T v_;
};

// What a node announces in its hello.
struct Identity {
  std::string NodeID;    // 64 lower-case hex digits
  std::string NodeName;  // display name
  std::string Invite;    // secret of an invitation being redeemed (client hellos only)
  bool KeyHolder = false;
  std::string Version;   // empty: the process-wide EngineVersion
};

// What a peer's hello carried (handed to OnHello and to the reachability verdicts).
struct HelloInfo {
  std::string NodeID;   // "node"; on a secure connection the id its handshake proved
  std::string Name;     // "name"
  std::string Host;     // the peer's host as this server sees it
  std::string Version;  // "ver"
  int Port = 0;         // "port"
  int XferPort = 0;     // "xp"
  int Tls = -1;         // "tls": 1, 0, or -1 when not said
  int Kh = -1;          // "kh": 1, 0, or -1 when not said; a claim only, which grants nothing
                        // (a client proves the key with "khp": Server::HolderKey)
  int DhtPort = 0;      // "dht"
  std::string Addr;     // "addr"
  int AddrPort = 0;     // "aport"
  int ListenPort = 0;   // "lport"
  std::string Invite;   // "inv"
  std::string QuicHost; // "qhost"
  int QuicPort = 0;     // "qport"
  int QuicPub = 0;      // "qpub"
  int QuicN = 0;        // "qn"
  std::string Res;      // "res"
};

// Fills a HelloInfo from a hello dictionary (absent or mistyped keys read as empty, 0, or -1 for
// "tls" and "kh"). Host is left to the caller.
HelloInfo HelloInfoFrom(const bencode::Dict& hello);

// Process-wide announcement settings, read at each hello.
inline Setting<std::string> EngineVersion;
inline Setting<int> DhtPort{0};
inline Setting<std::string> AdvertiseHost;
inline Setting<int> AdvertisePort{0};
inline Setting<std::string> QuicHost;
inline Setting<int> QuicPort{0};
inline Setting<int> QuicPubPort{0};
inline Setting<int> QuicPorts{1};
inline Setting<std::function<std::string()>> ResourceReport;
// The port a client asks to be dialled back on (client hellos only).
inline Setting<int> ListenPort{0};

// Every announcement setting back to its start value (tests).
void ResetAnnouncementsForTest();

// The text of ResourceReport, empty when unset.
std::string ResourceReportText();
// The version to announce for an identity: its own, else EngineVersion.
std::string VersionOf(const Identity& id);
// Adds what every hello, client's and server's alike, says about this process: "dht", "addr",
// "aport", "qport", "qhost", "qpub", "qn", "res" and "z".
void PutAnnouncements(bencode::Dict& hello);

// The library infohash: the first 20 bytes of SHA-256("vexil-library:" + library).
std::string TopicInfohash(std::string_view library);

// A fresh BitTorrent peer id: "-VX0010-" followed by 12 random bytes.
std::string makePeerID();

// The prefix of every line the sync server logs.
inline constexpr std::string_view kLogPrefix = "sync: ";

// The trace switch of the sync clients: on at start when VEXIL_SYNC_TRACE is not empty.
bool TraceOn();
void SetTrace(bool on);
// When tracing: "sync-trace %8.3fs %s\n" on standard error, seconds since process start.
void trace(std::string_view what);

// The host of a remote address: the text before the port, or the whole text when it has none.
std::string HostOf(const std::string& addr);

// Small readers for dialogue dictionaries: the entry when it has the kind, else the default.
std::string DictText(const bencode::Dict& d, std::string_view key);
int64_t DictInt(const bencode::Dict& d, std::string_view key, int64_t def = 0);

}  // namespace vexil::sync
