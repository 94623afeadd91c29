// Voting readings of one field into ranked candidates, and the look-alike characters.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "ocr/internal.h"

namespace quillfort::ocr {

namespace {

// Groups of characters a recogniser confuses, each in the order Lookalikes walks them.
const std::u32string_view kLookalikes[] = {
    U"0Oo@", U"1lI|!i", U"5Ss", U"2Zz", U"8B", U"6b", U"9gq", U"@ae", U"Cc", U"Kk",
    U"Pp",   U"Uu",     U"Vv",  U"Ww",  U"Xx", U"Yy", U"'`",  U".,",  U":;", U"-_",
};

bool holds(const Runes& list, char32_t c) { return std::find(list.begin(), list.end(), c) != list.end(); }

Candidate wholeCandidate(const Runes& text) {
  Candidate c;
  c.Text = textOf(text);
  c.Labelled = true;
  c.Confusable = confusables(text);
  c.score = score(text, true);
  return c;
}

}  // namespace

// Built once, on first use. A character in two groups, such as @, appears twice, which does no
// harm because the list is only searched for membership.
const Runes& confusable() {
  static const Runes all = [] {
    Runes r;
    for (auto g : kLookalikes) r.insert(r.end(), g.begin(), g.end());
    return r;
  }();
  return all;
}

Reading withoutSpaces(const Reading& r) {
  Reading out;
  for (size_t i = 0; i < r.Text.size(); i++) {
    if (r.Text[i] == U' ' || r.Text[i] == U'\t') continue;
    out.Text.push_back(r.Text[i]);
    if (i < r.Conf.size()) out.Conf.push_back(r.Conf[i]);
    if (i < r.Alts.size()) out.Alts.push_back(r.Alts[i]);
  }
  // A list too short for the text can no longer be matched to characters and is dropped whole: "a
  // bc" with two confidences keeps one for three characters. Surplus entries past the end of the
  // text were never copied, so a longer list survives.
  if (out.Conf.size() != out.Text.size()) out.Conf.clear();
  if (out.Alts.size() != out.Text.size()) out.Alts.clear();
  return out;
}

// Each reading stands as one candidate, without its blanks, so "hel lo" and "hello" vote together.
// A reading of blanks alone gives no candidate.
std::vector<Candidate> VoteWhole(const std::vector<Reading>& readings) {
  std::vector<Reading> bare;
  bare.reserve(readings.size());
  for (const Reading& r : readings) bare.push_back(withoutSpaces(r));
  return vote(bare, [](const Runes& text) {
    std::vector<Candidate> out;
    if (!text.empty()) out.push_back(wholeCandidate(text));
    return out;
  });
}

// Copies to the candidate the confidences and alternatives of the place where its text first
// occurs in the reading. A reading without confidences passes on no alternatives either, and a
// text that is not found, for example because textOf replaced a rune, leaves the candidate as it
// was.
void attach(Candidate& c, const Reading& r) {
  if (r.Conf.empty()) return;
  const Runes want = runesOf(c.Text);
  if (want.empty() || want.size() > r.Text.size()) return;
  auto it = std::search(r.Text.begin(), r.Text.end(), want.begin(), want.end());
  if (it == r.Text.end()) return;
  const size_t at = static_cast<size_t>(it - r.Text.begin());
  const size_t end = at + want.size();
  // Confidences and alternatives are checked separately: a list that ends before the match does is
  // skipped, and the other may still be copied.
  if (end <= r.Conf.size()) {
    c.Conf.assign(r.Conf.begin() + static_cast<std::ptrdiff_t>(at),
                  r.Conf.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (!r.Alts.empty() && end <= r.Alts.size()) {
    c.Alts.assign(r.Alts.begin() + static_cast<std::ptrdiff_t>(at),
                  r.Alts.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

// Joins what two readings of the same text say about each character, keeping the more doubtful
// confidence. Alternatives go with their confidences: a side whose confidences are missing loses
// its alternatives too, as does the second side when its length differs.
confAlts merge(const std::vector<float>& conf1, const std::vector<float>& conf2,
               const Wiped<Runes>& alts1, const Wiped<Runes>& alts2) {
  if (conf1.empty()) return {conf2, alts2};
  if (conf2.empty() || conf2.size() != conf1.size()) return {conf1, alts1};
  confAlts out;
  const size_t n = conf1.size();
  out.conf.resize(n);
  for (size_t i = 0; i < n; i++) out.conf[i] = std::min(conf1[i], conf2[i]);
  if (alts1.empty() && alts2.empty()) return out;
  out.alts.resize(n);
  for (size_t i = 0; i < n; i++) {
    Runes& a = out.alts[i];
    if (i < alts1.size()) a = alts1[i];
    if (i < alts2.size()) {
      for (char32_t c : alts2[i]) {
        if (!holds(a, c)) a.push_back(c);
      }
    }
  }
  return out;
}

double meanConf(const Candidate& c) {
  if (c.Conf.empty()) return 0;
  double sum = 0;
  // NaN counts as 0 but still as a character in the mean. Left in, it would make the mean NaN,
  // which compares false with everything and breaks the strict order that sorting needs.
  for (float f : c.Conf) sum += std::isnan(f) ? 0.0 : static_cast<double>(f);
  return sum / static_cast<double>(c.Conf.size());
}

// Orders by score, then mean confidence, then the bytes of the text. Since vote keeps one
// candidate per text, the last rule settles remaining ties without regard to the order of the
// readings.
void sortCandidates(std::vector<Candidate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    const double ma = meanConf(a), mb = meanConf(b);
    if (ma != mb) return ma > mb;
    return a.Text.view() < b.Text.view();
  });
}

// Splits each reading into candidates, gathers equal texts into one entry and counts them, then
// adds the vote bonus and ranks. Only then is a consensus tried, because it needs the final scores
// and the counts.
std::vector<Candidate> vote(const std::vector<Reading>& readings, const splitFunc& split) {
  countMap counts;
  std::map<SecretText, Candidate, std::less<>> best;
  for (const Reading& r : readings) {
    for (Candidate& c : split(r.Text)) {
      attach(c, r);
      counts[c.Text]++;
      auto it = best.find(c.Text);
      // The candidate with the higher score stays, the earlier one on a tie, but confidences and
      // alternatives of both are merged. The kept side goes first, so its alternatives lead.
      if (it != best.end() && it->second.score >= c.score) {
        confAlts m = merge(it->second.Conf, c.Conf, it->second.Alts, c.Alts);
        it->second.Conf = std::move(m.conf);
        it->second.Alts = std::move(m.alts);
      } else if (it != best.end()) {
        confAlts m = merge(c.Conf, it->second.Conf, c.Alts, it->second.Alts);
        c.Conf = std::move(m.conf);
        c.Alts = std::move(m.alts);
        it->second = std::move(c);
      } else {
        // The key is a copy of its own, because the candidate is moved into the entry together
        // with its text.
        SecretText key = c.Text;
        best.emplace(std::move(key), std::move(c));
      }
    }
  }
  std::vector<Candidate> out;
  out.reserve(best.size() + 1);
  for (auto& [text, c] : best) {
    const int64_t n = counts[text];
    c.Votes = n;
    // The first vote earns nothing extra. With a bonus of 12, a text scoring 25 that was read
    // twice gets 25 + 24 - 12 = 37.
    c.score += voteBonus * n - voteBonus;
    out.push_back(std::move(c));
  }
  sortCandidates(out);
  if (auto cc = consensus(out, counts)) {
    out.insert(out.begin(), std::move(*cc));
    sortCandidates(out);
  }
  return out;
}

int64_t hamming(const Runes& a, const Runes& b) {
  const size_t n = std::min(a.size(), b.size());
  // Characters beyond the shorter text each count as a difference: "abc" against "abXde" gives 2 +
  // 1 = 3.
  int64_t d = static_cast<int64_t>(std::max(a.size(), b.size()) - n);
  for (size_t i = 0; i < n; i++) d += a[i] != b[i];
  return d;
}

// Builds a text from the majority character at each position of similar readings. ranked must be
// sorted by score, since its first entry sets the top. The result is empty when too few texts
// agree or the built text was already read.
std::optional<Candidate> consensus(const std::vector<Candidate>& ranked, const countMap& counts) {
  if (ranked.empty()) return std::nullopt;
  auto countOf = [&](const Candidate& c) -> int64_t {
    auto it = counts.find(c.Text.view());
    return it == counts.end() ? 0 : it->second;
  };
  std::vector<Runes> texts;
  texts.reserve(ranked.size());
  for (const Candidate& c : ranked) texts.push_back(runesOf(c.Text));

  // Length vote among the candidates near the top score.
  const int64_t top = ranked[0].score;
  std::map<size_t, int64_t> totals;
  for (size_t i = 0; i < ranked.size(); i++) {
    if (ranked[i].score >= top - consensusWindow) totals[texts[i].size()] += countOf(ranked[i]);
  }
  size_t length = 0;
  int64_t bestTotal = -1;
  for (auto [len, total] : totals) {  // ascending: ties go to the greater length
    if (total >= bestTotal) {
      bestTotal = total;
      length = len;
    }
  }
  // The lead: the most read of that length.
  int lead = -1;
  for (size_t i = 0; i < ranked.size(); i++) {
    if (texts[i].size() != length) continue;
    // On equal counts the earlier, better ranked text stays the lead.
    if (lead < 0 || countOf(ranked[i]) > countOf(ranked[lead])) lead = static_cast<int>(i);
  }
  if (lead < 0) return std::nullopt;
  // A third of the length may differ, but at least 2 characters: length 5 allows 2, length 12
  // allows 4.
  const int64_t limit = std::max<int64_t>(static_cast<int64_t>(length) / 3, 2);
  std::vector<size_t> members;
  for (size_t i = 0; i < ranked.size(); i++) {
    if (texts[i].size() == length && hamming(texts[i], texts[lead]) <= limit) members.push_back(i);
  }
  if (static_cast<int>(members.size()) < consensusMinGroup) return std::nullopt;

  Runes built(length);
  for (size_t pos = 0; pos < length; pos++) {
    std::map<char32_t, int64_t> weight;
    // Each text weighs as often as it was read. From ab1c, xb1d and xy1c, read once each, the
    // columns give x, b, 1 and c, so the result is xb1c.
    for (size_t m : members) weight[texts[m][pos]] += countOf(ranked[m]);
    int64_t most = -1;
    for (auto [ch, w] : weight) {  // ascending: ties go to the smaller code point
      if (w > most) {
        most = w;
        built[pos] = ch;
      }
    }
  }
  SecretText text = textOf(built);
  // A text that was read already has its own candidate; returning it again would list it twice.
  if (counts.find(text.view()) != counts.end()) return std::nullopt;
  Candidate c;
  c.Text = std::move(text);
  c.Confusable = confusables(built);
  // Votes here counts the distinct texts in the group, not their readings. The score puts the
  // result just above the best candidate, and without confidences Unsure judges it by look-alikes.
  c.Votes = static_cast<int64_t>(members.size());
  c.score = top + 1;
  return c;
}

// Ranks whole lines by votes, then by the best mean confidence of a single reading. Inner blanks
// stay, outer ones are trimmed, and empty lines are skipped. The stable sort leaves full ties in
// the order first seen.
std::vector<Candidate> VoteLines(const std::vector<Reading>& readings) {
  struct tally {
    int64_t votes = 0;
    double best = 0;
  };
  std::vector<SecretText> order;
  std::map<SecretText, tally, std::less<>> seen;
  for (const Reading& r : readings) {
    SecretText whole = textOf(r.Text);
    SecretText t(trimSpace(whole.view()));
    if (t.empty()) continue;
    auto it = seen.find(t.view());
    if (it == seen.end()) {
      order.push_back(t);
      it = seen.emplace(std::move(t), tally{}).first;
    }
    it->second.votes++;
    double m = 0;
    if (!r.Conf.empty()) {
      for (float f : r.Conf) m += std::isnan(f) ? 0.0 : static_cast<double>(f);
      m /= static_cast<double>(r.Conf.size());
    }
    if (m > it->second.best) it->second.best = m;
  }
  std::vector<Candidate> out;
  out.reserve(order.size());
  for (SecretText& t : order) {
    Candidate c;
    // The votes are looked up before the text is moved away, as the text is the key.
    c.Votes = seen.find(t.view())->second.votes;
    c.Text = std::move(t);
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.Votes != b.Votes) return a.Votes > b.Votes;
    return seen.find(a.Text.view())->second.best > seen.find(b.Text.view())->second.best;
  });
  return out;
}

// Rates how much a text looks like a password: character kinds and length add, plain words and web
// addresses subtract, a label adds 40. "Hello." has three kinds for 30 and loses 25 as a word,
// which leaves 5.
int64_t score(const Runes& text, bool labelled) {
  bool upper = false, lower = false, digit = false, symbol = false;
  for (char32_t r : text) {
    if (isUpper(r)) {
      upper = true;
    } else if (isLower(r)) {
      lower = true;
    } else if (isDigit(r)) {
      digit = true;
    } else {
      symbol = true;
    }
  }
  int64_t s = 10 * (int64_t{upper} + lower + digit + symbol);
  if (text.size() >= 12) {
    s += 15;
  } else if (text.size() >= 8) {
    s += 8;
  }
  // Lower case alone is a word, and so is empty text. Letters without case were counted as symbols
  // above, so the second test looks at them again as letters, after dropping trailing marks.
  bool word = !upper && !digit && !symbol;
  if (!word && symbol) {
    size_t end = text.size();
    while (end > 0 && std::u32string_view(U".,;:!?").find(text[end - 1]) != std::u32string_view::npos) end--;
    word = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), isLetter);
  }
  if (word) s -= 25;
  const std::u32string_view v(text.data(), text.size());
  bool address = v.find(U"://") != std::u32string_view::npos;
  if (!address && text.size() >= 4) {
    address = toLower(text[0]) == U'w' && toLower(text[1]) == U'w' && toLower(text[2]) == U'w' &&
              toLower(text[3]) == U'.';
  }
  if (address) s -= 20;
  if (labelled) s += 40;
  return s;
}

SecretText confusables(const Runes& text) {
  Runes out;
  for (char32_t r : text) {
    if (holds(confusable(), r) && !holds(out, r)) out.push_back(r);
  }
  return textOf(out);
}

// Where confidences exist they alone decide, and a position past their end is not doubtful.
// Otherwise a character is doubtful when it has look-alikes.
bool Unsure(const Candidate& c, int64_t i) {
  if (i < 0) return false;
  if (!c.Conf.empty()) {
    if (static_cast<size_t>(i) >= c.Conf.size()) return false;
    // Written as a negated comparison so that NaN counts as doubtful.
    return !(c.Conf[static_cast<size_t>(i)] >= doubtful);
  }
  const Runes r = runesOf(c.Text);
  return static_cast<size_t>(i) < r.size() && holds(confusable(), r[static_cast<size_t>(i)]);
}

// Lists the replacements for character i, counted in characters rather than bytes: the present one
// first, then the recogniser's alternatives, then the look-alikes, without blanks from either or
// repeats. An index outside the text gives an empty list.
Runes Choices(const Candidate& c, int64_t i) {
  Runes out;
  const Runes r = runesOf(c.Text);
  if (i < 0 || static_cast<size_t>(i) >= r.size()) return out;
  const size_t at = static_cast<size_t>(i);
  out.push_back(r[at]);
  auto add = [&](char32_t ch) {
    if (ch != U' ' && !holds(out, ch)) out.push_back(ch);
  };
  if (at < c.Alts.size()) {
    for (char32_t a : c.Alts[at]) add(a);
  }
  for (char32_t a : Lookalikes(r[at])) add(a);
  return out;
}

Runes Lookalikes(char32_t ch) {
  Runes out{ch};
  for (auto g : kLookalikes) {
    const size_t at = g.rfind(ch);
    if (at == std::u32string_view::npos) continue;
    // Walks the group in a circle from ch: for l in "1lI|!i" that gives l, I, |, !, i, 1. A
    // character in two groups collects both, so @ gives @0Oo and then ae.
    for (size_t k = 0; k < g.size(); k++) {
      const char32_t c = g[(at + k) % g.size()];
      if (!holds(out, c)) out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillfort::ocr
