// Agent memory: short texts kept with their vectors in a document collection, recalled by meaning
// and by the identifiers a question names, linked by wiki links, with a small activity record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/embed/embed.h"
#include "repo/repo.h"

namespace vexil::lake {

inline constexpr int64_t recallPreviewChars = 600;
inline constexpr size_t memActivityKeep = 60;

struct HybridHit {
  std::string Doc;  // the document's JSON text
  double Dist = 0;
  bool Exact = false;
};

struct MemoryLink {
  std::string Name;  // "name"
  std::string Hook;  // "hook", left out when empty
};
base::Json MemoryLinkJSON(const MemoryLink& l);

struct MemoryOp {
  int64_t Ms = 0;
  std::string Op;
  std::string Agent;
  std::string Collection;
  std::string Text;
  int64_t Tokens = 0;
  int64_t TookMs = 0;
  int64_t Results = 0;
  std::string Via;
  std::string AnsweredBy;
  std::string Node;
};
base::Json MemoryOpJSON(const MemoryOp& op);
MemoryOp MemoryOpFromJSON(const base::Json& j);

// Embeds text and writes it as one document; returns its id.
base::Result<std::string> Remember(repo::Repo& r, std::string_view collection, std::string_view id,
                                   std::string_view text, const std::map<std::string, base::Json>& meta);
// {field or "emb": {"$similar": vector of text}}.
base::Result<base::Json> RecallFilter(std::string_view field, std::string_view text);
// The found documents as answers: vectors removed, similarity and text length added, long texts cut.
std::vector<base::Json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                       int64_t maxChars);
// Version numbers, hex ids, issue keys and "#" references the text names, without repeats.
std::vector<std::string> IdentifierTokens(std::string_view text);
base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view collection, std::string_view field,
                                                  std::string_view text, int64_t k);
void RecordMemoryOp(repo::Repo& r, MemoryOp op);
// Newest first.
std::vector<MemoryOp> MemoryActivity(repo::Repo& r);

struct MemoryLinkSet {
  std::vector<MemoryLink> links, backlinks;
};
// The names a source's memories link to, and the sources whose memories link to it. On an error
// of the second find, the error comes with the links already found (in partial).
base::Result<MemoryLinkSet> MemoryLinks(repo::Repo& r, std::string_view collection, std::string_view source,
                                        MemoryLinkSet* partial = nullptr);
std::string memoryHook(repo::Repo& r, std::string_view collection, std::string_view name);

}  // namespace vexil::lake
