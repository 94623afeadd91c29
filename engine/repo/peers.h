// Known peers and their addresses (node-local tables), and the order in which addresses are dialled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexil::repo {

// One known peer. Each optional fact has a sentinel meaning "not announced" (0 for ports, -1 for
// flags, 1 for the QUIC port count, empty text): a sentinel never overwrites a stored value, and an
// empty column reads back as the sentinel.
struct PeerInfo {
  std::string NodeID;
  std::string Host;
  std::string Name;
  int Port = 0;
  int XferPort = 0;
  int WireTls = -1;
  int KeyHolder = -1;
  std::string Version;
  int DhtPort = 0;
  std::string QuicHost;
  int QuicPort = 0;
  int QuicPub = 0;
  std::string Res;
  int64_t LastSeen = 0;  // Unix ms; ignored on write (the time of the call is stored)
  int QuicN = 1;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// One recorded address of a peer and its dial history.
struct PeerAddr {
  std::string NodeID;
  std::string Host;
  int Port = 0;
  std::string LearnedFrom;  // "hello" or "dial"; empty when unknown
  int64_t LastOk = 0;       // Unix ms of the latest success, 0 = never
  int64_t LastFail = 0;     // Unix ms of the latest failure, 0 = never
  int Fails = 0;            // failures since the last success
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

// Sorts addresses best first: ever worked, latest success, never failed, oldest failure, then the
// address class (private, shared address space, everything else). Stable.
void RankAddrs(std::vector<PeerAddr>& addrs);

}  // namespace vexil::repo
