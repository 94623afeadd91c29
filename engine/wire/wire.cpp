/*
 * Turns handshakes, messages and extension dictionaries into bytes on a stream and back. Writers
 * leave four bytes at the front of a buffer, append the body and fill in the length last, once the
 * size is known and within the limit; a refused message therefore puts nothing on the stream.
 * WriteExtWith does this framing itself because its value stays outside the buffer. On the reading
 * side ReadExt loops over ReadMessage, which applies the connection's read limit. The fixed-size
 * handshake has no length prefix, so both ends must exchange it before the first message.
 */
#include "wire/wire.h"

#include <algorithm>
#include <vector>

#include "base/encoding.h"
#include "base/memory.h"

namespace vexil::wire {

namespace {

base::Status TooLarge(uint64_t n) { return base::Errorf("message too large: {}", n); }

}  // namespace

// Each cast keeps the low byte of the shifted value: 70001 is 0x00011171 and becomes 00 01 11 71.
void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t GetU32(std::string_view s, size_t at) {
  // Read as unsigned, since a plain char of 0x80 or more may be negative and would spread its sign
  // over the higher bytes.
  auto p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string NewPeerID() {
  std::string id(kPeerIDPrefix);
  id += base::RandomBytes(20 - kPeerIDPrefix.size());
  return id;
}

uint8_t PeerExtID(const bencode::Dict& handshake, std::string_view name) {
  const bencode::Dict* m = bencode::GetDict(handshake, "m");
  if (m == nullptr) return 0;
  std::optional<int64_t> id = bencode::GetInt(*m, name);
  if (!id) return 0;
  // The conversion to unsigned gives negative ids a defined low byte: -1 becomes 255, 258 becomes
  // 2 and 256 becomes 0, which means unsupported.
  return static_cast<uint8_t>(static_cast<uint64_t>(*id) & 0xff);
}

std::string HandshakeBytes(std::string_view infohash, std::string_view peer_id) {
  std::string hs;
  hs.reserve(kHandshakeLen);
  hs.append(kProtocolHeader);
  // The explicit length is needed because the literal starts with a zero byte.
  hs.append("\0\0\0\0\0\x10\0\0", 8);  // reserved: the extension-protocol bit in byte 25
  hs.append(infohash.substr(0, 20));
  // Pads up to 20 + 8 + 20 bytes, so the peer id starts at offset 48 even after a short infohash.
  hs.resize(48, '\0');
  hs.append(peer_id.substr(0, 20));
  hs.resize(kHandshakeLen, '\0');
  return hs;
}

base::Status Conn::WriteHandshake(std::string_view infohash, std::string_view peer_id) {
  std::string hs = HandshakeBytes(infohash, peer_id);
  return sock_->Write(hs.data(), hs.size());
}

base::Result<std::string> Conn::ReadHandshake() {
  ASSIGN_OR_RETURN(std::string hs, base::ReadFull(*sock_, kHandshakeLen));
  if (std::string_view(hs).substr(0, kProtocolHeader.size()) != kProtocolHeader) {
    return base::Error("bad handshake header");
  }
  return hs;
}

base::Result<std::string> Conn::Handshake(std::string_view infohash, std::string_view peer_id) {
  // This side must write first: an accepting peer may wait for the infohash before it answers.
  RETURN_IF_ERROR(WriteHandshake(infohash, peer_id));
  return ReadHandshake();
}

// Takes the buffer by value so the length can be patched in place. The limit check comes before
// the narrowing to 32 bits, which then loses nothing.
base::Status Conn::WriteFramed(std::string msg) {
  // msg holds 4 placeholder bytes for the length followed by the body.
  uint64_t body = msg.size() - 4;
  if (body > kMaxMessage) return TooLarge(body);
  std::string len;
  PutU32(len, static_cast<uint32_t>(body));
  msg.replace(0, 4, len);
  return sock_->Write(msg.data(), msg.size());
}

base::Status Conn::WriteMessage(uint8_t id, std::string_view payload) {
  // Checked before the payload is copied; the added 1 is the id byte.
  if (payload.size() + 1 > kMaxMessage) return TooLarge(payload.size() + 1);
  std::string msg;
  msg.reserve(5 + payload.size());
  msg.append(4, '\0');
  msg.push_back(static_cast<char>(id));
  msg.append(payload);
  return WriteFramed(std::move(msg));
}

base::Result<Conn::Message> Conn::ReadMessage() {
  while (true) {
    char lenbuf[4];
    RETURN_IF_ERROR(base::ReadFull(*sock_, lenbuf, 4));
    uint32_t n = GetU32(std::string_view(lenbuf, 4), 0);
    if (n == 0) continue;  // keep-alive
    // The refused body stays unread, so a further read would take its bytes for a length.
    if (n > read_limit_) return TooLarge(n);
    // The body grows as its bytes arrive: an announced length costs nothing until it is sent.
    std::string body;
    body.resize(std::min<size_t>(n, kReadChunk));
    size_t have = 0;
    while (have < n) {
      // The buffer doubles only once it is full. A body of 300,000 bytes goes through 65,536,
      // 131,072 and 262,144 before its final size, and the read below has room each time.
      if (have == body.size()) body.resize(std::min<size_t>(n, body.size() * 2));
      auto got = sock_->Read(body.data() + have, body.size() - have);
      if (!got.ok()) {
        if (got.status().Is(base::ErrEOF)) return have == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
        return got.status();
      }
      have += *got;
    }
    Message m;
    // A zero length was skipped above, so there is at least one byte.
    m.ID = static_cast<uint8_t>(body[0]);
    body.erase(0, 1);
    m.Payload = std::move(body);
    return m;
  }
}

base::Status Conn::WriteExtRaw(uint8_t ext_id, const bencode::Dict& dict,
                               std::string_view trailer) {
  std::string msg(4, '\0');
  msg.push_back(static_cast<char>(kMsgExtended));
  msg.push_back(static_cast<char>(ext_id));
  RETURN_IF_ERROR(bencode::EncodeTo(dict, msg));
  // The size counts both id bytes, the dictionary and the trailer, but not the four length bytes.
  if (msg.size() - 4 + trailer.size() > kMaxMessage) {
    return TooLarge(msg.size() - 4 + trailer.size());
  }
  msg.append(trailer);
  return WriteFramed(std::move(msg));
}

base::Status Conn::WriteExtWith(uint8_t ext_id, const bencode::Dict& dict, std::string_view key,
                                std::span<const std::string_view> value) {
  const size_t n = base::TotalSize(value);
  // Bencoded keys must be in sorted order, so the value can only be appended when key sorts after
  // the last one. An equal key also goes this way and has its old value replaced.
  if (!dict.empty() && dict.rbegin()->first >= key) {
    std::string joined;
    base::AppendParts(joined, value);
    bencode::Dict d = dict;
    d.insert_or_assign(std::string(key), std::move(joined));
    return WriteExt(ext_id, d);
  }
  // The dictionary without its closing "e", the key and the value's length; then the value's
  // parts and the closing "e".
  std::string head(4, '\0');
  head.push_back(static_cast<char>(kMsgExtended));
  head.push_back(static_cast<char>(ext_id));
  RETURN_IF_ERROR(bencode::EncodeTo(dict, head));
  // Reopens the dictionary by dropping its final "e"; an empty one, "de", leaves "d".
  head.pop_back();
  head += std::to_string(key.size());
  head += ':';
  head += key;
  head += std::to_string(n);
  head += ':';
  // With {"t": "ops"}, key "z" and 8 value bytes, head is 20 bytes long, so the body is 20 - 4 + 8
  // + 1 = 25.
  const uint64_t body = head.size() - 4 + n + 1;
  if (body > kMaxMessage) return TooLarge(body);
  std::string len;
  PutU32(len, static_cast<uint32_t>(body));
  head.replace(0, 4, len);
  std::vector<std::string_view> parts;
  parts.reserve(value.size() + 2);
  // From here parts holds a view of head, so head must not change until the write is done.
  parts.push_back(head);
  parts.insert(parts.end(), value.begin(), value.end());
  parts.push_back("e");
  return sock_->WriteParts(parts);
}

base::Status Conn::ExtHandshakeWith(const bencode::Dict& names, const bencode::Dict* extra) {
  bencode::Dict hs{{"m", names}, {"v", std::string(kClientVersion)}};
  if (extra != nullptr) {
    // A key in extra replaces the one set above, "m" and "v" included.
    for (const auto& [k, v] : *extra) hs.insert_or_assign(k, v);
  }
  return WriteExt(0, hs);
}

base::Result<Ext> Conn::ReadExt() {
  while (true) {
    ASSIGN_OR_RETURN(Message m, ReadMessage());
    // An empty payload has no extension id byte, and the substr below needs one.
    if (m.ID != kMsgExtended || m.Payload.empty()) continue;
    std::string_view rest = std::string_view(m.Payload).substr(1);
    auto v = bencode::Decode(rest, bencode::DecodeBudget(rest.size()));
    if (!v.ok()) return base::Wrap(v.status(), "bad ext payload");
    bencode::Dict* d = v->dict_if();
    if (d == nullptr) return base::Error("ext payload is not a dict");
    return Ext{static_cast<uint8_t>(m.Payload[0]), std::move(*d)};
  }
}

}  // namespace vexil::wire
