/*
 * Answers several questions about one text with the library's decisions. The JSON request becomes
 * a SystemOneRequest; SystemOne lists the decisions once, lets match find one for each question,
 * loads its head, embeds the text at most once per embedder model and decides on the vector. A
 * question that fails carries its own error while the others go on, but an empty request, a failed
 * listing or a failed embedding ends the whole call. The response then becomes JSON with its empty
 * fields left out.
 */
#include "decisions/systemone.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "base/format.h"
#include "decisions/log.h"

namespace vexil::decisions {

namespace {

// Lowercases, trims both ends and turns each run of whitespace into one space, so "  Is it\n SPAM
// " equals "is it spam". A blank is only remembered and is written before the next visible
// character, which is why none trails.
std::string normalised(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The order is kept, and match compares the lists element by element: red, blue is not the same
// question as blue, red. A noul question has fixed answers, so its options and levels play no
// part.
std::vector<std::string> answersOf(const std::string& type, const std::vector<std::string>& options,
                                   const std::vector<std::string>& levels) {
  if (type == "noul") return {"false", "true"};
  if (type == "score") return levels;
  return options;
}

}  // namespace

base::Result<SystemOneRequest> SystemOneRequestFromJSON(const base::Json& j) {
  SystemOneRequest req;
  // The JSON library throws when a field has the wrong type or a question is not an object; the
  // catch below turns that into an error result.
  try {
    if (!j.is_object()) throw std::runtime_error("the request is not a JSON object");
    req.State = j.value("state", std::string());
    req.Model = j.value("model", std::string());
    // A null here, as for options and levels, counts as absent. SystemOne is what refuses a
    // request without questions.
    if (j.contains("questions") && !j.at("questions").is_null()) {
      for (const auto& [id, q] : j.at("questions").items()) {
        SystemOneQuestion out;
        out.Type = q.value("type", std::string());
        out.Instructions = q.value("instructions", std::string());
        if (q.contains("options") && !q.at("options").is_null()) out.Options = q.at("options").get<std::vector<std::string>>();
        if (q.contains("levels") && !q.at("levels").is_null()) out.Levels = q.at("levels").get<std::vector<std::string>>();
        out.Decision = q.value("decision", std::string());
        req.Questions[id] = std::move(out);
      }
    }
  } catch (const std::exception& e) {
    return base::Errorf("systemone request: {}", e.what());
  }
  return req;
}

base::Json SystemOneResponseJSON(const SystemOneResponse& r) {
  base::Json j = base::Json::object();
  j["model"] = r.Model;
  base::Json answers = base::Json::object();
  for (const auto& [id, a] : r.Answers) {
    base::Json o = base::Json::object();
    if (a.Value && !a.Value->is_null()) o["value"] = *a.Value;
    if (!a.Probabilities.empty()) {
      base::Json p = base::Json::object();
      for (const auto& [k, v] : a.Probabilities) p[k] = v;
      o["probabilities"] = p;
    }
    // An expected value of exactly 0 is left out just like a missing one.
    if (a.Expected && *a.Expected != 0) o["expected"] = *a.Expected;
    if (a.Abstained) o["abstained"] = true;
    auto text = [&](const char* k, const std::string& v) {
      if (!v.empty()) o[k] = v;
    };
    text("decision", a.Decision);
    text("head", a.Head);
    text("escalation", a.Escalation);
    text("answered_by", a.AnsweredBy);
    text("error", a.Error);
    answers[id] = o;
  }
  j["answers"] = answers;
  j["usage"] = base::Json{{"questions", r.Questions}, {"answered", r.Answered}, {"embeddings", r.Embeddings},
                          {"micros", r.Micros}};
  return j;
}

base::Result<Spec> match(const std::vector<Spec>& specs, const SystemOneQuestion& q) {
  // A named decision is taken without comparing instructions or answers. Only the type is checked,
  // and only if the question gives one.
  if (!q.Decision.empty()) {
    for (const auto& s : specs) {
      if (s.ID != q.Decision) continue;
      if (!q.Type.empty() && q.Type != s.Type) {
        return base::Errorf("decision {} is a {}, the question a {}", base::Quote(s.ID), s.Type, q.Type);
      }
      return s;
    }
    return base::Errorf("no decision named {} in this library", base::Quote(q.Decision));
  }
  const auto want = answersOf(q.Type, q.Options, q.Levels);
  const std::string instr = normalised(q.Instructions);
  // The first decision in list order that agrees on type, instructions and answers wins.
  for (const auto& s : specs) {
    if (s.Type != q.Type) continue;
    if (normalised(s.Instructions) != instr) continue;
    if (answersOf(s.Type, s.Options, s.Levels) != want) continue;
    return s;
  }
  return base::Errorf(
      "no trained decision asks this {} question; create one with these instructions and answers, or name it in "
      "\"decision\"",
      q.Type);
}

base::Result<SystemOneResponse> SystemOne(repo::Repo& r, const SystemOneRequest& req, const Embedder* given) {
  // Stays true for an empty text as well as for one made only of whitespace.
  bool blank = true;
  for (char c : req.State) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) return base::Error("state is empty");
  if (req.Questions.empty()) return base::Error("no questions");
  auto specs = List(r);
  if (!specs.ok()) return specs.status();
  const auto start = std::chrono::steady_clock::now();
  SystemOneResponse out;
  // Questions whose decisions share a model share one vector, so five questions on two models cost
  // two embeddings.
  std::map<std::string, Vector> vectors;  // by embedder model
  for (const auto& [id, q] : req.Questions) {
    // Creates the entry up front, so a question that fails below still appears in the response
    // with its error.
    SystemOneAnswer& a = out.Answers[id];
    auto s = match(*specs, q);
    if (!s.ok()) {
      a.Error = s.status().message();
      continue;
    }
    // Set before the head is loaded, so a later error still shows which decision was matched.
    a.Decision = s->ID;
    const Embedder e = pick(*s, given);
    auto h = headFor(r, *s, e);
    if (!h.ok()) {
      a.Error = h.status().message();
      continue;
    }
    auto vit = vectors.find(e.Model);
    if (vit == vectors.end()) {
      auto v = e.one(req.State);
      // Unlike the errors around it, this one drops the whole response, including questions
      // already answered.
      if (!v.ok()) return v.status();
      vit = vectors.emplace(e.Model, std::move(*v)).first;
    }
    auto res = decideVector(*s, *h->head, h->hash, vit->second, start);
    if (!res.ok()) {
      a.Error = res.status().message();
      continue;
    }
    // Runs before the logging and the copying below, so that both see the result as escalation
    // leaves it.
    escalateResult(r, *s, req.State, *res);
    logDecision(r, *s, *res, req.State, "");
    a.Value = res->Value;
    a.Probabilities = res->Probabilities;
    a.Expected = res->Expected;
    a.Abstained = res->Abstained;
    a.Head = res->Head;
    a.Escalation = res->Escalation;
    a.AnsweredBy = res->AnsweredBy;
    // Abstaining counts as answered; only questions that ended in an error do not.
    ++out.Answered;
  }
  out.Questions = static_cast<int64_t>(req.Questions.size());
  out.Embeddings = static_cast<int64_t>(vectors.size());
  out.Micros = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

}  // namespace vexil::decisions
