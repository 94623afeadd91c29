// Two engine nodes of one library on loopback, as the two-node scenarios start them: A makes the
// library, B is invited by A and joins it over the secure wire. The lake's settings point at the
// DuckDB stand-in. B stops before A when the object goes, and B's library closes after B.
#pragma once

#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/status.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "repo/repo.h"

namespace qftest {

// The lake's environment for these scenarios: the DuckDB stand-in, no memory kill limit, and
// whatever more gives a value for.
inline void UseLakeEnv(std::function<std::optional<std::string>(const std::string&)> more = {}) {
  vexil::lake::SetEnvLookup([more](const std::string& n) -> std::optional<std::string> {
    if (more)
      if (auto v = more(n)) return v;
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
    return std::nullopt;
  });
}

class TwoNodes {
 public:
  struct JoinOptions {
    vexil::repo::Options repo;                       // B's library (its clock, above all)
    std::function<void(vexil::node::Config&)> tune;  // B's node configuration
  };

  explicit TwoNodes(std::function<std::optional<std::string>(const std::string&)> env = {}) {
    UseLakeEnv(std::move(env));
    vexil::lake::ResetCatalogState();
    vexil::lake::ResetMemberCaches();
  }
  ~TwoNodes() {
    if (b_) (void)b_->Stop(base::Context::Background());
    b_.reset();
    if (repoB_) (void)repoB_->Close();
    repoB_.reset();
    if (a_) (void)a_->Stop(base::Context::Background());
    a_.reset();
    vexil::sync::ListenPort.Reset();
    vexil::lake::SetEnvLookup(nullptr);
  }

  // Starts A on a new library.
  base::Status StartA(const std::string& library) {
    auto a = vexil::node::Node::Start(vexil::node::testing::Desktop(dir.Sub("a"), library, "alpha", logA.Logger()));
    if (!a.ok()) return a.status();
    a_ = std::move(a).value();
    return base::OkStatus();
  }

  // Invites B, starts it on a library of its own made by the test, and converges it with A.
  base::Status JoinB() { return JoinB(JoinOptions()); }
  base::Status JoinB(const JoinOptions& o) {
    auto link = a_->Invite(fmt::format("127.0.0.1:{}", a_->Port()));
    if (!link.ok()) return link.status();
    auto inv = vexil::invite::Parse(*link);
    if (!inv.ok()) return inv.status();
    auto lib = vexil::repo::Repo::Init(dir.Sub("b"), inv->Library, "beta", o.repo);
    if (!lib.ok()) return lib.status();
    repoB_ = std::move(lib).value();
    vexil::node::Config cb = vexil::node::testing::Desktop("", "", "", logB.Logger());
    cb.Repo = repoB_.get();
    if (o.tune) o.tune(cb);
    auto b = vexil::node::Node::Start(cb);
    if (!b.ok()) return b.status();
    b_ = std::move(b).value();
    vexil::sync::ListenPort.Set(b_->Port());
    auto [joined, err] =
        vexil::peersync::ConvergeWithin(base::Context::Background(), *repoB_, inv->Host, inv->Port, inv->Secret);
    if (!err.ok()) return err;
    secured_ = joined.Secured;
    return base::OkStatus();
  }

  vexil::node::Node& A() { return *a_; }
  vexil::node::Node& B() { return *b_; }
  // One sync round between the two, in either direction: A's into B, or B's with A.
  struct Round {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Round> EitherRound() {
    return {{"A's round into B", [this] { A().Sync(); }}, {"B's round with A", [this] { B().Sync(); }}};
  }
  vexil::repo::Repo& ra() { return a_->Repo(); }
  vexil::repo::Repo& rb() { return b_->Repo(); }
  bool Secured() const { return secured_; }
  // Hands B's library to the test (for a scenario that stops B and opens its library again);
  // B must be stopped first.
  std::unique_ptr<vexil::repo::Repo> TakeLibraryB() { return std::move(repoB_); }

  // Sync passes, B's first in each.
  void Sync(int passes = 1) {
    for (int i = 0; i < passes; i++) {
      b_->Sync();
      a_->Sync();
    }
  }

  vexil::node::testing::TempDir dir;
  vexil::node::testing::Lines logA, logB;

 private:
  std::unique_ptr<vexil::repo::Repo> repoB_;
  std::unique_ptr<vexil::node::Node> b_;  // after repoB_: goes first
  std::unique_ptr<vexil::node::Node> a_;
  bool secured_ = false;
};

}  // namespace qftest
