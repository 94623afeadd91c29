// Wiki links between agent memories: the names a source links to and the sources linking to it.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "lake/docs/find.h"
#include "lake/embed/memory.h"

namespace vexil::lake {

namespace {

// Built once on first use and not freed, so it stays usable while the process shuts down. A link
// name is limited to letters, digits, dot, underscore and hyphen.
const RE2& wikiLinkRe() {
  static const RE2* re = new RE2(R"(\[\[([A-Za-z0-9._-]+)\]\])");
  return *re;
}

std::string textField(const std::string& doc, const char* key) {
  auto j = base::ParseJson(doc);
  if (!j.ok() || !j->is_object()) return "";
  auto it = j->find(key);
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool byName(const MemoryLink& a, const MemoryLink& b) { return a.Name < b.Name; }

}  // namespace

// Takes the preview from the document whose _id is the name plus "#00"; a failed search or no
// match gives an empty hook, not an error.
std::string memoryHook(repo::Repo& r, std::string_view collection, std::string_view name) {
  FindOpts opts;
  opts.Limit = 1;
  auto found = docFindCore(r, collection, base::Json{{"_id", std::string(name) + "#00"}}, opts, false);
  if (!found.ok() || found->docs.empty()) return "";
  std::string text = textField(found->docs[0], "text");
  // Counts bytes, so a character may be split here; MemoryLinkJSON passes the hook through
  // ValidUtf8.
  if (text.size() > 200) text = text.substr(0, 200) + "…";
  return text;
}

// Needs two searches. If the second fails, the links already found go to partial, when given,
// along with the error.
base::Result<MemoryLinkSet> MemoryLinks(repo::Repo& r, std::string_view collection, std::string_view source,
                                        MemoryLinkSet* partial) {
  MemoryLinkSet out;
  auto own = docFindCore(r, collection, base::Json{{"source", std::string(source)}}, FindOpts{}, false);
  if (!own.ok()) return own.status();
  std::set<std::string> taken;
  for (const auto& doc : own->docs) {
    const std::string text = textField(doc, "text");
    re2::StringPiece in(text);
    std::string name;
    // Each match moves the view forward through text, which must therefore outlive it.
    while (RE2::FindAndConsume(&in, wikiLinkRe(), &name)) {
      if (name == source || !taken.insert(name).second) continue;
      out.links.push_back({name, memoryHook(r, collection, name)});
    }
  }
  std::sort(out.links.begin(), out.links.end(), byName);
  // Quoting makes a dot in the name literal, so "a.b" does not match "[[axb]]".
  const std::string expr = R"(\[\[)" + RE2::QuoteMeta(std::string(source)) + R"(\]\])";
  auto back = docFindCore(r, collection, base::Json{{"text", base::Json{{"$regex", expr}}}}, FindOpts{}, false);
  if (!back.ok()) {
    if (partial != nullptr) *partial = out;
    return back.status();
  }
  std::set<std::string> backTaken;
  for (const auto& doc : back->docs) {
    const std::string src = textField(doc, "source");
    if (src.empty() || src == source || !backTaken.insert(src).second) continue;
    out.backlinks.push_back({src, memoryHook(r, collection, src)});
  }
  std::sort(out.backlinks.begin(), out.backlinks.end(), byName);
  return out;
}

}  // namespace vexil::lake
