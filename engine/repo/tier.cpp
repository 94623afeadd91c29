// The object-store blob tier's face towards the blob store. With no tier configured (the only
// state this build knows) nothing is uploaded and there is no upload queue.
//
// Both functions are called while a database connection may be held, so they must answer from
// memory and never query the database.
#include "repo/repo.h"

namespace vexil::repo {

bool Repo::tierHasUploaded(const std::string& /*hash*/) { return false; }

void Repo::tierOffer(const std::string& /*hash*/) {}

}  // namespace vexil::repo
