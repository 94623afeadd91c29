// Document operations besides find: get one document, count, update or upsert, delete, list the
// library's collections, and sample the members held here.
//
// Reads are single DuckDB runs built from find's pieces; writes append new versions through the
// document write path. Deletes and merge-by-field updates read every member, as find does, so a
// newer version in a member not held here is never overwritten unseen. On one node the updates
// (upserts included) and deletes of a collection take turns from their read to their write, so
// each reads what the one before it wrote; and none reads while a newest version of the
// collection is not held here (headsLocal).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

struct UpdateResult {
  int64_t Matched = 0;
  int64_t Modified = 0;
  std::string UpsertedID;
};

struct CollInfo {
  std::string Name;  // without ".collection"
  std::string Hash;  // current manifest blob
  int64_t Members = 0;
  std::vector<std::string> Indexes;
};

// One current version read for a merge-by-field update.
struct metaRow {
  base::Json doc;  // counter fields summed in
  base::Json fv;   // field -> write time (Unix ms); empty object when the row has none
  int64_t ts = 0;
};

struct SampleResult {
  std::vector<std::string> docs;
  int64_t local = 0;  // members held here
  int64_t total = 0;  // members listed
};

// The update operators live with the update language; they are reached through these functions,
// set once at start-up (tests set their own). Unset, updates report that they are unavailable.
struct UpdateOps {
  std::function<base::Result<base::Json>(const base::Json& doc, const base::Json& update)> apply;
  std::function<base::Result<base::Json>(const base::Json& filter, const base::Json& update,
                                         const std::function<std::string()>& genID)>
      upsertDoc;
  std::function<bool(const base::Json& a, const base::Json& b)> equal;
};
void SetUpdateOps(UpdateOps ops);

base::Result<std::string> DocGet(repo::Repo& r, std::string_view name, std::string_view id);
base::Result<int64_t> DocCount(repo::Repo& r, std::string_view name, const base::Json& filter);
base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view name, const base::Json& filter,
                                     const base::Json& update, bool multi, bool upsert);
base::Result<int64_t> DocDelete(repo::Repo& r, std::string_view name, const base::Json& filter);
base::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r);
// On failure the status carries the error and local/total are still filled.
SampleResult DocSampleLocal(repo::Repo& r, std::string_view name, int64_t limit, base::Status* status);
base::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view name,
                                                       const base::Json& filter, int64_t limit);

}  // namespace vexil::lake
