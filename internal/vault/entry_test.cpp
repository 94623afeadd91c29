/*
 * Checks the password generator, the random helpers, the search rule and the JSON form of a login.
 * The random parts are tested by properties that hold for every draw, such as length, alphabet and
 * required classes, and by coverage over many draws. The entry tests compare exact text and
 * results, and make() builds their logins without the id and stamps, which a test sets itself when
 * it needs them.
 */
#include "vault/entry.h"

#include <set>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quillfort::vault {
namespace {

bool anyOf(const std::string& s, std::string_view chars) {
  return s.find_first_of(chars) != std::string::npos;
}

TEST(Generator, ObeysItsClasses) {
  struct Case {
    Generator g;
    std::string alphabet;
    std::vector<std::string_view> required;
  } cases[] = {
      {{8, true, true, true, true},
       std::string(kUpperChars) + std::string(kLowerChars) + std::string(kDigitChars) +
           std::string(kSymbolChars),
       {kUpperChars, kLowerChars, kDigitChars, kSymbolChars}},
      {{12, false, false, true, false}, std::string(kDigitChars), {kDigitChars}},
      {{9, true, false, false, true}, std::string(kUpperChars) + std::string(kSymbolChars),
       {kUpperChars, kSymbolChars}},
      {DefaultGenerator(),
       std::string(kUpperChars) + std::string(kLowerChars) + std::string(kDigitChars) +
           std::string(kSymbolChars),
       {kUpperChars, kLowerChars, kDigitChars, kSymbolChars}},
  };
  for (const auto& c : cases) {
    // Many draws, so a class that is only sometimes forced in would show.
    for (int i = 0; i < 300; ++i) {
      auto pw = c.g.Generate();
      ASSERT_TRUE(pw.ok());
      ASSERT_EQ(pw->size(), static_cast<size_t>(c.g.Length));
      EXPECT_EQ(pw->find_first_not_of(c.alphabet), std::string::npos) << *pw;
      // Chance alone would often fail this: a password of 8 characters from the 70 lacks a digit
      // with probability (62/70)^8, about 38 percent, unless one is forced in.
      for (auto cls : c.required) EXPECT_TRUE(anyOf(*pw, cls)) << *pw << " lacks " << cls;
      EXPECT_FALSE(anyOf(*pw, "IOl01")) << *pw;
    }
  }
  EXPECT_EQ(DefaultGenerator().Length, 20);
  // The classes have 24, 25, 8 and 13 characters.
  EXPECT_EQ(kUpperChars.size() + kLowerChars.size() + kDigitChars.size() + kSymbolChars.size(),
            70u);
}

TEST(Generator, Refusals) {
  EXPECT_EQ(Generator({7, true, true, true, true}).Generate().status().message(),
            "a generated password needs at least 8 characters");
  // A negative length must end in the same refusal as a short one, not in a huge unsigned size.
  EXPECT_EQ(Generator({-3, false, true, false, false}).Generate().status().message(),
            "a generated password needs at least 8 characters");
  // With no class enabled the message is about the classes even for length 0, which pins the order
  // of the two checks.
  for (int len : {0, 8, 100})
    EXPECT_EQ(Generator({len, false, false, false, false}).Generate().status().message(),
              "pick at least one kind of character");
}

TEST(Generator, RandNAndPermCoverTheirRange) {
  std::set<uint32_t> seen;
  // With 2000 draws over 7 values, the chance that a fair source misses one is negligible.
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = randN(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(randN(1), 0u);
  for (uint32_t n : {0u, 1u, 2u, 10u}) {
    auto p = perm(n);
    std::set<uint32_t> s(p.begin(), p.end());
    // n distinct values whose largest is n - 1 can only be 0 to n - 1, so the two checks together
    // prove a permutation.
    EXPECT_EQ(s.size(), n);
    // An empty set has no last element to read.
    if (n > 0) {
      EXPECT_EQ(*s.rbegin(), n - 1);
    }
  }
}

Entry make(std::string title, std::string username, std::string url, std::string notes = "",
           std::string password = "") {
  Entry e;
  e.Title = std::move(title);
  e.Username = std::move(username);
  e.URL = std::move(url);
  e.Notes = std::move(notes);
  e.Password = std::move(password);
  return e;
}

TEST(Entry, Matches) {
  Entry gmail = make("Gmail", "ana", "https://accounts.google.com");
  Entry webmail = make("Work", "ana", "https://MAIL.example.org");
  // "mail" stands only in the notes and the password here, so a match would show that a field
  // outside the search rule was searched.
  Entry notes = make("Bank", "ana", "https://bank.test", "mail me", "mail");
  // Matches "mail" through the username alone, with an empty website.
  Entry user = make("Forum", "Mailman", "");
  struct Case {
    std::string q;
    bool g, w, n, u;
  } cases[] = {
      {"", true, true, true, true},
      {"   ", true, true, true, true},
      {" MAIL ", true, true, false, true},
      {"google", true, false, false, false},
      {"\t\xc2\xa0" "bank\xe3\x80\x80", false, false, true, false},  // Unicode white space trimmed
      {"xyz", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gmail.Matches(c.q), c.g) << c.q;
    EXPECT_EQ(webmail.Matches(c.q), c.w) << c.q;
    EXPECT_EQ(notes.Matches(c.q), c.n) << c.q;
    EXPECT_EQ(user.Matches(c.q), c.u) << c.q;
  }
  // The query below has the lower-case letter, so this passes only if lower-casing goes beyond
  // ASCII.
  Entry accented = make("\xc3\x89" "cole", "", "");  // École
  EXPECT_TRUE(accented.Matches("\xc3\xa9" "co"));
}

TEST(Entry, JsonForm) {
  Entry e = make("Mail <work>", "ana", "https://mail.test", "line1\nline2", "p\"w\\");
  e.ID = "0123456789abcdef0123456789abcdef";
  e.Modified = 1700000000123;
  e.Device = "laptop";
  // Pins the exact bytes: key order, no spaces, "<" left as it is, quotes, backslash and newline
  // escaped, and no "deleted" key for a live login.
  EXPECT_EQ(EncodeEntry(e),
            R"({"id":"0123456789abcdef0123456789abcdef","title":"Mail <work>","username":"ana",)"
            R"("password":"p\"w\\","url":"https://mail.test","notes":"line1\nline2",)"
            R"("modified":1700000000123,"device":"laptop"})");
  Entry tomb = make("Mail", "", "");
  tomb.ID = e.ID;
  tomb.Modified = 5;
  tomb.Device = "d";
  tomb.Deleted = true;
  // Empty fields are still written out, and "deleted" comes last.
  EXPECT_EQ(EncodeEntry(tomb),
            R"({"id":"0123456789abcdef0123456789abcdef","title":"Mail","username":"",)"
            R"("password":"","url":"","notes":"","modified":5,"device":"d","deleted":true})");

  // Both forms must survive a round trip, the live one through the missing "deleted" key, which
  // decodes to false.
  for (const Entry& x : {e, tomb}) {
    auto back = DecodeEntry(EncodeEntry(x));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, x);
  }
  // Other keys are ignored; missing ones stay empty.
  auto partial = DecodeEntry(R"({"title":"T","future":{"a":[1]},"modified":-7})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->Title, "T");
  // Negative times are accepted, since the member is read as a signed number.
  EXPECT_EQ(partial->Modified, -7);
  EXPECT_FALSE(partial->Deleted);
  // In turn: cut-off text, a fraction, a number for a string, a string for a boolean, an array at
  // the top, and invalid UTF-8.
  for (const char* bad : {"{", R"({"modified":1.5})", R"({"title":3})", R"({"deleted":"yes"})",
                          "[]", "{\"title\":\"\xff\"}"})
    EXPECT_FALSE(DecodeEntry(bad).ok()) << bad;
}

TEST(Entry, ModifiedTime) {
  Entry e;
  // The odd 123 milliseconds would be lost if the conversion went through whole seconds.
  e.Modified = 1700000000123;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                e.ModifiedTime().time_since_epoch())
                .count(),
            1700000000123);
}

TEST(Entry, NewID) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 128 random bits are equal with a chance of 1 in 2^128.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quillfort::vault
