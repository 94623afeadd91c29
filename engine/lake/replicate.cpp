/*
 * Finds the member hashes of a named collection or table and fetches those the repository lacks,
 * counting successes and keeping the first error.
 */
#include "lake/replicate.h"

#include "base/format.h"
#include "lake/catalog.h"
#include "lake/fetch.h"
#include "lake/members.h"

namespace vexil::lake {

bool IsFollowed(repo::Repo&, const std::string&) { return false; }

std::vector<std::string> MembersOf(repo::Repo& r, const std::string& name) {
  // A collection wins over a table of the same name; a failed lookup falls through to the tables.
  if (auto c = collectionMembers(r, name, false, true); c.ok() && c->has_value()) return (*c)->Members;
  auto tables = localTables(r, true);
  if (!tables.ok()) return {};
  const std::string want[] = {name, name + ".table", TableName(name)};
  for (const auto& t : *tables)
    for (const auto& w : want)
      if (t.Name == w) return t.Man.Members;
  return {};
}

FetchCounts FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  FetchCounts c;
  MemberFetchFunc fetch = replicateFetchFn.Get();
  for (const auto& h : hashes) {
    if (r.HasBlob(h)) continue;
    c.Missing++;
    // A replacement set in replicateFetchFn takes precedence over FetchBlob. A failure does not
    // stop the loop, so later members are still tried.
    base::Status st = fetch ? fetch(r, h) : FetchBlob(r, h);
    if (st.ok()) {
      c.Fetched++;
    } else if (c.Err.ok()) {
      c.Err = base::Wrapf(st, "member {}", base::Short(h, 10));
    }
  }
  return c;
}

FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& name) {
  return FetchMembers(r, MembersOf(r, name));
}

}  // namespace vexil::lake
