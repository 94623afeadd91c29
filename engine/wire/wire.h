// BitTorrent peer-wire framing over any byte stream: the 68-byte handshake, length-prefixed
// messages and extension messages whose payload is a bencoded dictionary.
//
// Every message is assembled whole in memory and handed to the stream in one write, so that over
// the secure wire one message is one encrypted frame and concurrent writers never interleave.
// The framing keeps no buffer and no state between calls; the owner of the stream sets its
// deadlines. On any error the stream's position is unknown and the caller closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/status.h"
#include "bencode/bencode.h"

namespace vexil::wire {

// The largest message length accepted, counting the message id byte (32 MiB).
inline constexpr uint32_t kMaxMessage = 33'554'432;
// Length of the handshake in both directions.
inline constexpr size_t kHandshakeLen = 68;
// The message id of extension messages.
inline constexpr uint8_t kMsgExtended = 20;
// The protocol header: byte 19 followed by "BitTorrent protocol".
inline constexpr std::string_view kProtocolHeader = "\x13" "BitTorrent protocol";
// The client prefix of every peer id this engine writes.
inline constexpr std::string_view kPeerIDPrefix = "-VX0010-";
// The version text of the extension handshake.
inline constexpr std::string_view kClientVersion = "brelmont 0.1";
// The engine's own extension, announced by both sides with local id 1.
inline constexpr std::string_view kSyncExtension = "vexil_sync";
inline constexpr uint8_t kSyncLocalID = 1;

// One received extension message: the extension id byte as it arrived (0 for the extension
// handshake, otherwise the receiver's own local id for that extension) and the dictionary.
struct Ext {
  uint8_t ID = 0;
  bencode::Dict Dict;
};

// The 4-byte big-endian integers of the framing and of message payloads: PutU32 appends one,
// GetU32 reads the one at offset at (the caller makes sure four bytes are there).
void PutU32(std::string& out, uint32_t v);
uint32_t GetU32(std::string_view s, size_t at);

// A fresh peer id: kPeerIDPrefix followed by 12 bytes from the cryptographic random source.
std::string NewPeerID();

// The extension id a peer announced for name in its extension handshake: the low 8 bits of the
// integer under "m"[name]. 0 means the peer does not support it (absent, not an integer, or low
// byte 0); every user of extension handshakes applies this one rule.
uint8_t PeerExtID(const bencode::Dict& handshake, std::string_view name);

// The 68-byte handshake for an infohash and a peer id (each 20 bytes; shorter values are padded
// with zeros, longer ones cut).
std::string HandshakeBytes(std::string_view infohash, std::string_view peer_id);

// One framed peer connection over a byte stream.
class Conn {
 public:
  // Frames over a stream that someone else owns and outlives this Conn.
  explicit Conn(base::Conn& sock) : sock_(&sock) {}
  // Frames over a stream that this Conn owns.
  explicit Conn(std::unique_ptr<base::Conn> sock) : owned_(std::move(sock)), sock_(owned_.get()) {}

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Conn& sock() { return *sock_; }

  base::Status WriteHandshake(std::string_view infohash, std::string_view peer_id);
  // Reads exactly 68 bytes; only the 20-byte protocol header is checked ("bad handshake header").
  base::Result<std::string> ReadHandshake();
  // WriteHandshake then ReadHandshake: the dialling side.
  base::Result<std::string> Handshake(std::string_view infohash, std::string_view peer_id);

  // One message: 4-byte big-endian length (payload + 1), id, payload. A message longer than
  // kMaxMessage is refused here ("message too large: %d"), since the peer would refuse it.
  base::Status WriteMessage(uint8_t id, std::string_view payload);

  struct Message {
    uint8_t ID = 0;
    std::string Payload;
  };
  // The next message, skipping keep-alives. A length above the read limit: "message too large: %d".
  // The body is read in chunks as it arrives, so an announced length is never allocated up front.
  base::Result<Message> ReadMessage();

  // The longest message ReadMessage and ReadExt accept (counting the id byte); kMaxMessage unless
  // lowered, as a server does for connections it has not admitted yet.
  void SetReadLimit(uint32_t n) { read_limit_ = n; }
  uint32_t ReadLimit() const { return read_limit_; }

  // One extension message: id 20, the extension id, the bencoded dictionary, then trailer bytes.
  base::Status WriteExtRaw(uint8_t ext_id, const bencode::Dict& dict, std::string_view trailer);
  base::Status WriteExt(uint8_t ext_id, const bencode::Dict& dict) {
    return WriteExtRaw(ext_id, dict, {});
  }
  // WriteExt of dict with one more string, key, whose value is the parts joined: the same bytes,
  // with the parts written where they lie instead of copied into the message. When key would not
  // come last among the dictionary's keys, the parts are joined into a copy of dict.
  base::Status WriteExtWith(uint8_t ext_id, const bencode::Dict& dict, std::string_view key,
                            std::span<const std::string_view> value);
  // The extension handshake {"m": names, "v": "brelmont 0.1"} with the keys of extra copied over
  // it, written with extension id 0.
  base::Status ExtHandshakeWith(const bencode::Dict& names, const bencode::Dict* extra);
  base::Status ExtHandshake(const bencode::Dict& names) { return ExtHandshakeWith(names, nullptr); }

  // The next extension message; every other message (and an id-20 message with no extension id
  // byte) is skipped. The whole remainder after the extension id must be one bencoded dictionary,
  // whose decoded form may not outgrow the bencode decode budget of its size.
  base::Result<Ext> ReadExt();

  base::Status Close() { return sock_->Close(); }

 private:
  base::Status WriteFramed(std::string msg);

  // The first read of a message body; later reads double it up to the announced length.
  static constexpr size_t kReadChunk = 64 * 1024;

  std::unique_ptr<base::Conn> owned_;
  base::Conn* sock_;
  uint32_t read_limit_ = kMaxMessage;
};

}  // namespace vexil::wire
