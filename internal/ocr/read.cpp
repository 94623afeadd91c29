// Reading one field over the captured frames, and the next guess when the user rejects a reading.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "ocr/internal.h"
#include "ocr/recogniser.h"

namespace quillfort::ocr {

namespace {

// Rejected orders with std::less<>, so the set is searched with the view itself and no SecretText
// is built for the lookup.
bool isRejected(const Rejected& rejected, std::string_view text) {
  return rejected.find(text) != rejected.end();
}

// A reading of "Password: hunter2" while the password is read stands for hunter2 alone, with the
// confidences and alternatives of that run.
void valueOnly(Reading& r, Field field) {
  if (field == NoField) return;
  labelled l = labelOf(textOf(r.Text));
  if (l.field != field || !hasValueChars(l.value)) return;
  Reading v;
  v.Text = runesOf(l.value);
  // labelOf gives only the value's text, so its place is searched for to cut the same run out of
  // Conf and Alts: in "Password: hunter2" the value runs from 10 up to 17. If no such run exists,
  // the value goes on without either.
  auto it = std::search(r.Text.begin(), r.Text.end(), v.Text.begin(), v.Text.end());
  if (it != r.Text.end()) {
    const size_t at = static_cast<size_t>(it - r.Text.begin()), end = at + v.Text.size();
    if (r.Conf.size() == r.Text.size()) {
      v.Conf.assign(r.Conf.begin() + static_cast<std::ptrdiff_t>(at), r.Conf.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (r.Alts.size() == r.Text.size()) {
      v.Alts.assign(r.Alts.begin() + static_cast<std::ptrdiff_t>(at), r.Alts.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  r = std::move(v);
}

// pick[l] is an index into choices[l], so no line's list may be empty. With several lines the
// joined text no longer matches Conf and Alts, which describe the first line alone, so both are
// dropped.
Candidate build(const std::vector<std::vector<Candidate>>& choices, const std::vector<size_t>& pick) {
  Candidate c = choices[0][pick[0]];
  if (choices.size() > 1) {
    SecretText t = c.Text;
    for (size_t l = 1; l < choices.size(); l++) {
      t.push_back('\n');
      t.append(choices[l][pick[l]].Text);
    }
    c.Text = std::move(t);
    c.Conf.clear();
    c.Alts.clear();
  }
  return c;
}

}  // namespace

void forget(std::vector<Reading>& readings) {
  for (Reading& r : readings) {
    r.Text.clear();
    for (Runes& a : r.Alts) a.clear();
    r.Alts.clear();
    r.Conf.clear();
  }
  readings.clear();
}

base::Result<Choice> readField(Recogniser& rec, const std::vector<scanner::Image>& frames,
                               Field field, const std::vector<readLine>& lines, bool harder,
                               const Rejected* rejected) {
  std::vector<std::vector<Candidate>> choices;
  for (const readLine& line : lines) {
    auto got = rec.ReadLine(frames, line.rect, harder);
    if (!got.ok()) return got.status();
    std::vector<Reading> readings = std::move(*got);
    // The live text votes as one more reading without confidences, so a line on which the
    // recogniser found nothing can still give a candidate.
    if (!line.live.empty()) {
      Reading live;
      live.Text = runesOf(line.live);
      readings.push_back(std::move(live));
    }
    // Labels go before the vote, so that "Password:hunter2" and "hunter2" count for the same text.
    for (Reading& r : readings) valueOnly(r, field);
    const bool asLines = field == URLField || field == NotesField || field == TitleField;
    std::vector<Candidate> ranked = asLines ? VoteLines(readings) : VoteWhole(readings);
    forget(readings);
    // A line without candidates is left out, which keeps the [0] accesses in choose and build
    // valid.
    if (!ranked.empty()) choices.push_back(std::move(ranked));
  }
  if (choices.empty()) return Choice{};
  static const Rejected none;
  Choice c = choose(choices, rejected != nullptr ? *rejected : none);
  c.Cand.Field = field;
  return c;
}

Choice choose(const std::vector<std::vector<Candidate>>& choices, const Rejected& rejected) {
  if (choices.empty()) return {};
  std::vector<size_t> pick(choices.size(), 0);
  Candidate first = build(choices, pick);
  if (!isRejected(rejected, first.Text)) return {std::move(first), true};

  // Lines whose top candidate has the fewest votes are varied first, and equal votes keep line
  // order. With 3 votes for "alpha" and 2 for "beta", the second line tries its other candidates
  // first.
  std::vector<size_t> order(choices.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return choices[a][0].Votes < choices[b][0].Votes;
  });
  for (size_t line : order) {
    for (size_t k = 1; k < choices[line].size(); k++) {
      pick[line] = k;
      Candidate c = build(choices, pick);
      if (!isRejected(rejected, c.Text)) return {std::move(c), true};
    }
    // Back to the top candidate, so that a build differs from the first one in a single line.
    pick[line] = 0;
  }
  if (choices.size() == 1) {
    for (const Candidate& c : choices[0]) {
      Choice g = nextGuess(c, rejected);
      if (g.Ok) return g;
    }
  }
  return {std::move(first), false};
}

Choice nextGuess(const Candidate& c, const Rejected& rejected) {
  const Runes r = runesOf(c.Text);
  if (r.empty() || c.Conf.size() != r.size() || c.Alts.size() != r.size()) return {c, false};
  std::vector<size_t> order(r.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // NaN never ranks before a number, so the order stays strict.
    const float ca = std::isnan(c.Conf[a]) ? 0.0f : c.Conf[a];
    const float cb = std::isnan(c.Conf[b]) ? 0.0f : c.Conf[b];
    return ca < cb;
  });
  // With the lowest confidence at position 5 of "hunter2" and the alternatives "rn" there, r is
  // skipped as the character already read and "hunten2" is the first guess.
  for (size_t i : order) {
    for (char32_t a : c.Alts[i]) {
      if (a == r[i]) continue;
      Runes g = r;
      g[i] = a;
      SecretText text = textOf(g);
      if (isRejected(rejected, text)) continue;
      Candidate out = c;
      out.Text = std::move(text);
      // The new character was not the one read, so its confidence drops to 0; the replaced one
      // goes to the front of the alternatives and stays on offer.
      out.Conf[i] = 0;
      Runes alts{r[i]};
      alts.insert(alts.end(), c.Alts[i].begin(), c.Alts[i].end());
      out.Alts[i] = std::move(alts);
      return {std::move(out), true};
    }
  }
  return {c, false};
}

}  // namespace quillfort::ocr
