// One login as it is sealed into its "quillfort.entry." document, its search rule, and the
// password generator of the entry screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace quillfort::vault {

// One login. A tombstone (Deleted) carries only the id, the previous title and the stamps.
struct Entry {
  std::string ID;  // 32 lower-case hex digits
  std::string Title;
  std::string Username;
  std::string Password;
  std::string URL;
  std::string Notes;
  int64_t Modified = 0;  // Unix milliseconds, stamped by the vault
  std::string Device;    // the device that saved this version, stamped by the vault
  bool Deleted = false;

  // Modified as a point in time (the screens show it in the local zone).
  base::WallTime ModifiedTime() const;
  // The list's search: the trimmed, lower-cased query is a substring of the lower-cased title,
  // username or website; an empty query matches everything. Notes and passwords are not searched.
  bool Matches(std::string_view query) const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The sealed plain form: compact JSON in declared key order, "deleted" only on a tombstone. The
// caller wipes the returned text.
std::string EncodeEntry(const Entry& e);
// Decodes the sealed plain form; other keys are ignored. The text is not copied.
base::Result<Entry> DecodeEntry(std::string_view plain);
// Overwrites every text field of the login.
void WipeEntry(Entry& e);

// A fresh login id: 16 random bytes as 32 lower-case hex digits.
std::string NewID();

// Settings of the password generator.
struct Generator {
  int Length = 0;
  bool Upper = false;
  bool Lower = false;
  bool Digits = false;
  bool Symbols = false;

  // A random password over the enabled classes, with at least one character of each enabled
  // class at distinct random places.
  base::Result<std::string> Generate() const;
};

// 20 characters, all four classes.
Generator DefaultGenerator();

// The character classes, in order: upper, lower, digits, symbols. Look-alikes (I, O, l, 0, 1) are
// left out.
inline constexpr std::string_view kUpperChars = "ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::string_view kLowerChars = "abcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kDigitChars = "23456789";
inline constexpr std::string_view kSymbolChars = "!@#$%^&*-_=+?";

// A uniform integer in [0, n) from the cryptographic source, without modulo bias (n >= 1).
uint32_t randN(uint32_t n);
// A uniformly random ordering of 0 … n-1.
std::vector<uint32_t> perm(uint32_t n);

}  // namespace quillfort::vault
