// Invitation links ("vexil://host:port/library?inv=…#nodeid"), reply codes and the record of
// issued invitation secrets in a library directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace vexil::invite {

// A parsed invitation link.
struct Invite {
  std::string Host;     // IPv6 without brackets
  int Port = 0;         // 1..65535
  std::string Library;
  std::string NodeID;   // at least 16 characters
  std::string UDP;      // "host:port" of the inviting node's public UDP mapping, or empty
  std::string Secret;   // invitation secret, or empty
  std::vector<std::string> DHT;  // "host:port" contacts, possibly empty
};

// A parsed reply code.
struct Reply {
  std::string Addr;     // "host:port" exactly as written
  std::string NodeID;
  uint32_t Token = 0;
};

// What a running node can offer to a link it makes.
struct Reach {
  bool Running = false;
  int Port = 0;
  std::string Public;
  std::string UDP;
  std::string NatError;
  std::vector<std::string> DHT;
  std::string Rendezvous;
};

// How long an issued invitation stays valid.
inline constexpr std::chrono::hours InviteTTL{24};

std::string Format(const std::string& host, int port, const std::string& library,
                   const std::string& node_id);
std::string FormatUDP(const std::string& host, int port, const std::string& library,
                      const std::string& node_id, const std::string& udp);
std::string FormatFull(const std::string& host, int port, const std::string& library,
                       const std::string& node_id, const std::string& udp,
                       const std::string& secret);
std::string FormatMeet(const std::string& host, int port, const std::string& library,
                       const std::string& node_id, const std::string& udp,
                       const std::string& secret, const std::vector<std::string>& dht);

base::Result<Invite> Parse(std::string_view link);
base::Result<Reply> ParseReply(std::string_view code);

// Records a fresh secret for the library directory dir and returns it. Issues in one directory
// are serialised, and the file is replaced atomically, so concurrent readers never see half a file.
base::Result<std::string> Issue(const std::string& dir, const base::Clock& clock = base::SystemClock());
// Ends every invitation issued so far in dir: their links are refused from now on, and links
// issued later work as ever. Serialised with Issue.
base::Status EndIssued(const std::string& dir);
// True when secret is a non-empty, unexpired issued secret of dir.
bool IsIssued(const std::string& dir, const std::string& secret,
              const base::Clock& clock = base::SystemClock());
// Admission by an invitation: true when secret is a non-empty, unexpired issued secret of dir that
// no node used yet, or that node_id used first. The first node to use an invitation is recorded
// with it ("node" in its record, kept across restarts and issues), so a link that joined one
// device admits no other. Serialised with Issue.
bool Claim(const std::string& dir, const std::string& secret, const std::string& node_id,
           const base::Clock& clock = base::SystemClock());

struct LinkResult {
  std::string link;
  std::string note;
};
// Makes a link (issuing a fresh secret) for a node described by reach, or for the host:port
// override when one is given.
base::Result<LinkResult> Link(const std::string& dir, const Reach& reach, const std::string& host,
                              const std::string& library, const std::string& node_id,
                              const base::Clock& clock = base::SystemClock());

// URL escaping as used in links (exposed for the application's pairing code).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace vexil::invite
