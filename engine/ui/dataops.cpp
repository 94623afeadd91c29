// The lake work behind the console's offload, aggregation and agent-memory routes.
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "lake/aggregate/aggregate.h"
#include "lake/embed/embed.h"
#include "lake/tables/gc.h"
#include "lake/embed/memory.h"
#include "lake/docs/notlocal.h"
#include "ui/data.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the wall clock cannot make the result negative. The cast
// cuts off the fraction: 1.9 ms reads as 1.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The answer's token estimate, added last, as the memory event also records it.
int64_t addTokens(base::Json& o) {
  // The estimate is taken before the tokens key exists, so it does not count itself. Call this
  // once every other key of the answer is set, or the missing keys go uncounted.
  const int64_t tokens = lake::EstimateTokensJSON(o);
  o["tokens"] = tokens;
  return tokens;
}

base::Json arrayOf(const std::vector<base::Json>& v) {
  base::Json a = base::Json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

// The callers reach this only after their lake or remote call has succeeded, so a failed operation
// leaves no event in the feed.
void record(repo::Repo& r, std::string op, const std::string& collection, const std::string& text,
            const std::string& agent, int64_t tokens, int64_t tookMs, int64_t results, std::string answeredBy) {
  lake::MemoryOp m;
  m.Op = std::move(op);
  m.Via = "http";
  m.Collection = collection;
  m.Text = text;
  m.Agent = agent;
  m.Tokens = tokens;
  m.TookMs = tookMs;
  m.Results = results;
  m.AnsweredBy = std::move(answeredBy);
  lake::RecordMemoryOp(r, std::move(m));
}

}  // namespace

base::Result<OffloadReport> offloadTable(repo::Repo& r, const std::string& table, int keep) {
  lake::OffloadResult res = lake::Offload(r, table, keep);
  if (!res.Err.ok()) return res.Err;
  OffloadReport o;
  o.Members = res.Report.Members;
  o.Kept = res.Report.Kept;
  o.Evicted = res.Report.Evicted;
  o.Unverified = res.Report.Unverified;
  o.BytesFreed = res.Report.BytesFreed;
  return o;
}

base::Result<SweepReport> sweepBlobs(repo::Repo& r, bool apply) {
  lake::GCResult res = lake::GCBlobs(r, apply);
  if (!res.Err.ok()) return res.Err;
  SweepReport o;
  // Orphans are reported under Reclaimed whatever apply was; the caller must remember whether it
  // asked for removal.
  o.Reclaimed = res.Report.Orphans;
  o.Bytes = res.Report.Bytes;
  return o;
}

base::Result<std::vector<std::string>> aggregateDocs(repo::Repo& r, const std::string& collection,
                                                     const std::vector<base::Json>& pipeline) {
  return lake::DocAggregate(r, collection, pipeline);
}

base::Result<base::Json> rememberAnswer(Server& s, const std::string& collection, const std::string& id,
                                        const std::string& text, const base::Json& meta, const std::string& agent) {
  // Meta that is not an object leaves the map empty, so the text is stored with no extra fields
  // instead of being refused.
  std::map<std::string, base::Json> m;
  if (meta.is_object()) {
    for (auto it = meta.begin(); it != meta.end(); ++it) m[it.key()] = it.value();
  }
  auto stored = lake::Remember(*s.Repo, collection, id, text, m);
  if (!stored.ok()) return stored.status();
  // There is no answer to measure here, so the estimate comes from the text: its bytes over four,
  // rounded up. Nine bytes give (9 + 3) / 4 = 3. Time and results are recorded as 0.
  record(*s.Repo, "remember", collection, text, agent, static_cast<int64_t>((text.size() + 3) / 4), 0, 0, "");
  base::Json o = base::Json::object();
  o["id"] = *stored;
  return o;
}

base::Result<base::Json> recallAnswer(Server& s, const RecallAsk& ask) {
  repo::Repo& r = *s.Repo;
  const auto start = Clock::now();
  base::Json o = base::Json::object();

  // No embedder here: a node that has one runs the whole recall.
  if (!lake::EmbedderConfigured() && s.RemoteRecall) {
    auto rem = s.RemoteRecall(ask.Collection, ask.Text, ask.K, ask.MaxChars, ask.Scatter, ask.Agent);
    if (!rem.ok()) return rem.status();
    base::Json docs = base::Json::array();
    // Previews that do not parse, or parse to something other than an array such as null, leave
    // the empty array in place, and the recall still succeeds with no documents.
    if (auto p = base::ParseJson(rem->Previews); p.ok() && p->is_array()) docs = std::move(*p);
    // The count is read before docs is moved into the answer; afterwards docs no longer holds the
    // previews.
    const auto n = static_cast<int64_t>(docs.size());
    o["documents"] = std::move(docs);
    o["answeredBy"] = rem->Node;
    o["embedMs"] = rem->EmbedMs;
    o["queryMs"] = rem->QueryMs;
    o["embeddedBy"] = rem->Node;
    const int64_t tokens = addTokens(o);
    // The recorded time is the sum of the answering node's own two timings, not the round trip
    // seen from here.
    record(r, "recall", ask.Collection, ask.Text, ask.Agent, tokens, rem->EmbedMs + rem->QueryMs, n,
           rem->Node + " (fwd)");
    return o;
  }

  // The filter is built before the roads part because both the scatter and the remote find need
  // it. An embedding failure therefore ends the recall here, before any search.
  auto filter = lake::RecallFilter(ask.Field, ask.Text);
  if (!filter.ok()) return filter.status();
  const int64_t embedMs = msSince(start);
  // A second start point keeps embedding time out of queryMs, so the event can add the two without
  // counting anything twice.
  const auto queryStart = Clock::now();

  if (ask.Scatter) {
    if (!s.ScatterDocFind) return base::Error("this node cannot scatter (no serve loop)");
    auto found = s.ScatterDocFind(ask.Collection, *filter, ask.K);
    if (!found.ok()) return found.status();
    // The two vectors are parallel: entry i of dists belongs to entry i of texts.
    std::vector<std::string> texts;
    std::vector<double> dists;
    for (const auto& h : found->Hits) {
      texts.push_back(h.Doc);
      dists.push_back(h.Dist);
    }
    const int64_t queryMs = msSince(queryStart);
    o["documents"] = arrayOf(lake::RecallPreviews(texts, dists, ask.MaxChars));
    o["embedMs"] = embedMs;
    o["queryMs"] = queryMs;
    base::Json nodes = base::Json::array();
    for (const auto& n : found->Nodes) nodes.push_back(n);
    o["scatter"] = base::Json{{"shards", static_cast<int64_t>(found->Nodes.size())}, {"nodes", std::move(nodes)}};
    const int64_t tokens = addTokens(o);
    // Results counts the hits, not the previews. A hit whose text is no JSON yields no preview but
    // is still counted here.
    record(r, "recall", ask.Collection, ask.Text, ask.Agent, tokens, embedMs + queryMs,
           static_cast<int64_t>(found->Hits.size()), fmt::format("scatter/{}", found->Nodes.size()));
    return o;
  }

  auto hits = lake::HybridRecall(r, ask.Collection, ask.Field, ask.Text, ask.K);
  if (hits.ok()) {
    // One hit at a time, so each preview stays beside its hit's exact flag.
    base::Json docs = base::Json::array();
    for (const auto& h : *hits) {
      auto p = lake::RecallPreviews({h.Doc}, {h.Dist}, ask.MaxChars);
      // A hit that gives no preview is skipped, and p[0] below relies on that check.
      if (p.empty()) continue;
      if (h.Exact) p[0]["match"] = "exact";
      docs.push_back(std::move(p[0]));
    }
    const int64_t queryMs = msSince(queryStart);
    o["documents"] = std::move(docs);
    o["embedMs"] = embedMs;
    o["queryMs"] = queryMs;
    const int64_t tokens = addTokens(o);
    record(r, "recall", ask.Collection, ask.Text, ask.Agent, tokens, embedMs + queryMs,
           static_cast<int64_t>(hits->size()), "");
    return o;
  }
  // Only a refusal for members held elsewhere goes on to another node, and only when the hook is
  // set. Other failures are returned unchanged.
  if (!hits.status().Is(lake::ErrMembersNotLocal) || !s.RemoteDocFind) return hits.status();

  // Members are missing here: a node holding them all runs the find.
  auto remote = s.RemoteDocFind(ask.Collection, *filter, ask.K, false);
  if (!remote.ok()) return base::Errorf("{}; remote: {}", hits.status().message(), remote.status().message());
  std::vector<std::string> texts;
  std::vector<double> dists;
  // Documents and distances arrive as two JSON array texts. Each document is dumped back to text
  // because the preview builder takes texts.
  if (auto d = base::ParseJson(remote->Docs); d.ok() && d->is_array()) {
    for (const auto& e : *d) texts.push_back(e.dump());
  }
  if (auto d = base::ParseJson(remote->Dists); d.ok() && d->is_array()) {
    // A distance that is no number becomes 0 instead of being skipped, so the later distances stay
    // beside their documents.
    for (const auto& e : *d) dists.push_back(e.is_number() ? e.get<double>() : 0);
  }
  // The query clock started before the local attempt, so this time includes the refused local
  // recall as well as the remote find.
  const int64_t queryMs = msSince(queryStart);
  o["documents"] = arrayOf(lake::RecallPreviews(texts, dists, ask.MaxChars));
  o["answeredBy"] = remote->Node;
  o["embedMs"] = embedMs;
  o["queryMs"] = queryMs;
  const int64_t tokens = addTokens(o);
  record(r, "recall", ask.Collection, ask.Text, ask.Agent, tokens, embedMs + queryMs,
         static_cast<int64_t>(texts.size()), remote->Node);
  return o;
}

base::Result<base::Json> linksAnswer(Server& s, const std::string& collection, const std::string& source,
                                     const std::string& agent) {
  auto set = lake::MemoryLinks(*s.Repo, collection, source);
  if (!set.ok()) return set.status();
  base::Json links = base::Json::array(), back = base::Json::array();
  for (const auto& l : set->links) links.push_back(lake::MemoryLinkJSON(l));
  for (const auto& l : set->backlinks) back.push_back(lake::MemoryLinkJSON(l));
  base::Json o = base::Json::object();
  o["links"] = std::move(links);
  o["backlinks"] = std::move(back);
  const int64_t tokens = addTokens(o);
  // Results adds both directions: one link and two backlinks are recorded as 3. The source name
  // stands in the event's text field.
  record(*s.Repo, "links", collection, source, agent, tokens, 0,
         static_cast<int64_t>(set->links.size() + set->backlinks.size()), "");
  return o;
}

base::Json memoryEvents(repo::Repo& r) {
  base::Json a = base::Json::array();
  for (const auto& op : lake::MemoryActivity(r)) a.push_back(lake::MemoryOpJSON(op));
  return a;
}

}  // namespace vexil::ui
