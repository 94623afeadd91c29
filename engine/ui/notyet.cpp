// The work the console's routes call that this build does not carry yet. Each function answers
// "<what> is not part of this build yet", which its route sends as {"error": text} with status 200.
#include <fmt/format.h>

#include "ui/data.h"
#include "ui/server.h"

namespace vexil::ui {

base::Status notYet(std::string_view what) { return base::Errorf("{} is not part of this build yet", what); }

base::Result<OffloadReport> offloadTable(repo::Repo&, const std::string&, int) { return notYet("offload"); }

base::Result<SweepReport> sweepBlobs(repo::Repo&, bool) { return notYet("blob collection"); }

base::Result<std::vector<std::string>> aggregateDocs(repo::Repo&, const std::string&,
                                                     const std::vector<base::Json>&) {
  return notYet("aggregate");
}

base::Result<base::Json> rememberAnswer(Server&, const std::string&, const std::string&, const std::string&,
                                        const base::Json&, const std::string&) {
  return notYet("remember");
}

base::Result<base::Json> recallAnswer(Server&, const RecallAsk&) { return notYet("recall"); }

base::Result<base::Json> linksAnswer(Server&, const std::string&, const std::string&, const std::string&) {
  return notYet("links");
}

base::Json memoryEvents(repo::Repo&) { return base::Json::array(); }

}  // namespace vexil::ui
