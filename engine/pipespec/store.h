// Pipeline specs as documents of the library's collection "pipelines" (one per pipeline, kind
// "pipeline-spec"), so they travel with the library to wherever the serving daemon runs; and the
// model bundles that model steps name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "pipespec/spec.h"
#include "repo/repo.h"

namespace vexil::pipespec {

inline constexpr std::string_view kPipelines = "pipelines";
inline constexpr int kLoadAllLimit = 500;

struct SaveResult {
  Result result;
  base::Status err;
};
// Stamps model steps with their bundles' needs, validates, and writes the pipeline's document.
SaveResult Save(repo::Repo& r, Spec& s);

struct Loaded {
  std::unique_ptr<Spec> spec;  // none when not stored
  int64_t ts = 0;
};
base::Result<Loaded> LoadTS(repo::Repo& r, const std::string& name);

struct LoadedAll {
  std::map<std::string, Spec> specs;
  std::map<std::string, int64_t> stamps;
};
base::Result<LoadedAll> LoadAll(repo::Repo& r);

// Whether an error reports collection members not held here.
bool membersMissing(const base::Status& err);
// Fetches a collection's missing members: (fetched, found missing, error).
struct MemberFetch {
  int64_t fetched = 0, missing = 0;
  base::Status err;
};
using MemberFetchFn = std::function<MemberFetch(repo::Repo&, const std::string& collection)>;
// Runs read; when it fails for want of members, fetches them (three rounds at most) and retries.
// fetch none: the library's fleet fetch.
base::Status withMembersLocal(repo::Repo& r, const std::string& collection, const std::function<base::Status()>& read,
                              const MemberFetchFn& fetch = nullptr);
// Tests: the fetch LoadAll uses (none: the fleet fetch).
void SetMemberFetchForTest(MemberFetchFn fn);

base::Result<repo::FileRec> ResolveBundle(repo::Repo& r, const std::string& model, const std::string& version);
void stampModelNeeds(repo::Repo* r, Spec& s);

}  // namespace vexil::pipespec
