/*
 * Converts logins to and from JSON text, searches them, and makes random ids and passwords.
 * Encoding and decoding both pass through a JSON tree that can hold the password, so they wipe
 * that tree before returning the result. Generate draws its numbers through randN and perm, and
 * randN makes sure the crypto library is ready before each draw.
 */
#include "vault/entry.h"

#include <chrono>

#include <sodium.h>

#include "base/encoding.h"
#include "base/json.h"
#include "vault/codec.h"
#include "vault/header.h"

namespace quillfort::vault {

base::WallTime Entry::ModifiedTime() const {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::milliseconds(Modified)));
}

bool Entry::Matches(std::string_view query) const {
  std::string q = codec::ToLower(codec::TrimSpace(query));
  if (q.empty()) return true;
  for (const std::string* field : {&Title, &Username, &URL}) {
    if (codec::ToLower(*field).find(q) != std::string::npos) return true;
  }
  return false;
}

std::string EncodeEntry(const Entry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.ID;
  j["title"] = e.Title;
  j["username"] = e.Username;
  j["password"] = e.Password;
  j["url"] = e.URL;
  j["notes"] = e.Notes;
  j["modified"] = e.Modified;
  j["device"] = e.Device;
  if (e.Deleted) j["deleted"] = true;
  // A failed encoding comes back as an empty string; a successful one has at least its braces.
  std::string out = base::EncodeJson(j).value_or(std::string());
  codec::WipeJson(j);
  return out;
}

base::Result<Entry> DecodeEntry(std::string_view plain) {
  auto parsed = codec::ParsePlain(plain);
  if (!parsed.ok()) return parsed.status();
  base::Json& j = *parsed;
  Entry e;
  base::Status st;
  if (!j.is_object()) {
    // A JSON null decodes to an empty Entry without an error, while arrays, numbers and strings
    // are refused.
    st = j.is_null() ? base::Status() : base::Error("an entry is not a JSON object");
  } else {
    const std::pair<const char*, std::string*> fields[] = {
        {"id", &e.ID},   {"title", &e.Title}, {"username", &e.Username}, {"password", &e.Password},
        {"url", &e.URL}, {"notes", &e.Notes}, {"device", &e.Device}};
    for (const auto& [key, field] : fields) {
      // After the first failure the remaining reads are skipped, so that error is the one
      // returned.
      if (st.ok()) st = codec::TakeString(j, key, *field);
    }
    if (st.ok()) st = codec::ReadInt64(j, "modified", e.Modified);
    if (st.ok()) st = codec::ReadBool(j, "deleted", e.Deleted);
  }
  codec::WipeJson(j);
  if (!st.ok()) {
    // Earlier reads may have filled e already: {"password":"x","modified":1.5} fails only after
    // the password was moved in.
    WipeEntry(e);
    return st;
  }
  return e;
}

void WipeEntry(Entry& e) {
  for (std::string* s : {&e.ID, &e.Title, &e.Username, &e.Password, &e.URL, &e.Notes, &e.Device})
    Wipe(*s);
}

std::string NewID() {
  unsigned char raw[16];
  mustRand(raw, sizeof raw);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

uint32_t randN(uint32_t n) {
  // randombytes_uniform rejects the biased top of the range.
  codec::EnsureCrypto();
  return randombytes_uniform(n);
}

std::vector<uint32_t> perm(uint32_t n) {
  std::vector<uint32_t> p(n);
  for (uint32_t i = 0; i < n; ++i) p[i] = i;
  // A Fisher-Yates shuffle: for n = 3 it swaps place 2 with one of 0 to 2, then place 1 with one
  // of 0 to 1. For n of 0 or 1 the body does not run.
  for (uint32_t i = n; i-- > 1;) std::swap(p[i], p[randN(i + 1)]);
  return p;
}

Generator DefaultGenerator() { return Generator{20, true, true, true, true}; }

base::Result<std::string> Generator::Generate() const {
  std::vector<std::string_view> classes;
  if (Upper) classes.push_back(kUpperChars);
  if (Lower) classes.push_back(kLowerChars);
  if (Digits) classes.push_back(kDigitChars);
  if (Symbols) classes.push_back(kSymbolChars);
  if (classes.empty()) return base::Error("pick at least one kind of character");
  // Keeps a negative length from the unsigned cast below and leaves enough places for the four
  // classes.
  if (Length < 8) return base::Error("a generated password needs at least 8 characters");
  std::string alphabet;
  for (auto c : classes) alphabet.append(c);
  auto n = static_cast<uint32_t>(Length);
  std::string out(n, '\0');
  for (auto& ch : out) ch = alphabet[randN(static_cast<uint32_t>(alphabet.size()))];
  // The first places of a random ordering are distinct, so one forced character cannot overwrite
  // another.
  std::vector<uint32_t> order = perm(n);
  for (size_t k = 0; k < classes.size(); ++k)
    out[order[k]] = classes[k][randN(static_cast<uint32_t>(classes[k].size()))];
  return out;
}

}  // namespace quillfort::vault
