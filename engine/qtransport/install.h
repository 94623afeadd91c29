// Installing an open endpoint into the process: the QUIC dial hook and announced QUIC port of the
// dial policy, the punch fallback (ReachByPunch), and a sync server's "connect" handling and QUIC
// serving. The owner withdraws everything before it closes the endpoint.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "qtransport/qtransport.h"
#include "sync/server.h"

namespace vexil::qtransport {

// How long an introduction's answering addresses stay QUIC candidates of their node.
inline constexpr std::chrono::minutes kIntroducedFor{10};
// How many nodes the introduction memory holds; the oldest entry goes first.
inline constexpr size_t kIntroducedMax = 1024;
// Punches wait one at a time per endpoint; beyond this many waiting, new ones are dropped.
inline constexpr int kPunchesWaiting = 4;

// Points the process's QUIC hooks at e and, with a server, sets its OnConnect and serves its QUIC
// streams on a thread of its own. Replaces an earlier installation (withdrawing it first).
void Install(std::shared_ptr<Endpoint> e, sync::Server* server = nullptr);
// Withdraws the installation: hooks unset, QUIC port 0, the server's QUIC serving ended (waited
// for) and its OnConnect turned into a refusal. Safe to call when nothing is installed.
void Withdraw();

// The endpoint as the sync server's QUIC accepter (admission included).
std::unique_ptr<sync::QUICAccepter> Accepter(std::shared_ptr<Endpoint> e);

// The QUIC candidates an introduction taught this process for a node (unexpired ones), and the
// token it carried.
std::vector<std::string> IntroducedCandidates(const std::string& node);

namespace installtest {
// The clock of the introduction memory; nullptr: the system clock.
void SetClock(const base::Clock* clock);
// Forgets every introduction.
void Reset();
}  // namespace installtest

}  // namespace vexil::qtransport
