#include "node/host.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "channel/channel.h"
#include "invite/invite.h"
#include "invite/join.h"
#include "lake/docs/compact.h"
#include "lake/docs/docops.h"
#include "lake/docs/group.h"
#include "lake/docs/policy.h"
#include "lake/docs/rewrite.h"
#include "lake/docs/update.h"
#include "lake/sql/partialserve.h"
#include "lake/tables/catalog.h"
#include "lake/tables/replicate.h"
#include "node/reverse.h"
#include "node/seams.h"
#include "peersync/peersync.h"
#include "repo/s3tier/s3tier.h"
#include "ui/server.h"

namespace vexil::node {

namespace {

using base::Status;

// Hex to bytes; empty when the text is empty or not hex.
std::string decodeKey(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

std::string textOf(const bencode::Dict& d, std::string_view key) {
  const std::string* s = bencode::GetString(d, key);
  return s ? *s : std::string();
}

int64_t intIn(const bencode::Dict& d, std::string_view key) {
  return bencode::GetInt(d, key).value_or(0);
}

// Runs one partial for the hub and streams its result file as "query-part" messages.
std::pair<bencode::Dict, base::Status> servePartialReverse(repo::Repo& r, const bencode::Dict& req,
                                                           const sync::ReverseSend& send) {
  bencode::Dict failed{{"t", "query-result"}, {"ok", int64_t{0}}};
  auto views = sync::ParseViews(textOf(req, "views"));
  if (!views.ok()) return {failed, base::Errorf("views: {}", views.status().message())};
  const int64_t threads = intIn(req, "threads");
  sync::QueryAnswer a = lake::servePartial(r, "", false, textOf(req, "sql"), *views,
                                           static_cast<int>(std::clamp<int64_t>(threads, 0, 1024)));
  if (!a.Err.ok()) {
    std::string msg = a.Err.message();
    if (msg.size() > 4000) msg.resize(4000);
    if (a.Retryable) failed["retry"] = int64_t{1};
    return {failed, base::Error(msg)};
  }
  struct Remove {
    const sync::QueryAnswer& a;
    ~Remove() {
      std::remove(a.Path.c_str());
      if (!a.Dir.empty()) (void)base::RemoveAll(a.Dir);
    }
  } remove{a};
  base::Status st = SendFileParts(a.Path, "query-part", send);
  if (!st.ok()) return {failed, st};
  return {bencode::Dict{{"t", "query-result"},
                        {"ok", int64_t{1}},
                        {"inRows", a.InRows},
                        {"members", int64_t{sync::BoundMembers(*views)}}},
          base::Status()};
}

// Brings, on a thread of the node's own, what hearing from a peer let through (the writes held
// back by a miss, the manifests missed), so that neither the round that lifted the misses nor the
// next write waits for the fetch; and, when a round merged new versions, the followed tables'
// new members, so that a node others fetch through holds them without waiting for the follow
// loop's next tick.
class Refetcher {
 public:
  void Follow() {
    std::lock_guard<std::mutex> lk(mu_);
    follow_ = true;
    cv_.notify_all();
  }

  void Add(const lake::MissesLifted& l) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& c : l.collections)
      if (std::find(pending_.collections.begin(), pending_.collections.end(), c) == pending_.collections.end())
        pending_.collections.push_back(c);
    for (const auto& h : l.manifests)
      if (std::find(pending_.manifests.begin(), pending_.manifests.end(), h) == pending_.manifests.end())
        pending_.manifests.push_back(h);
    cv_.notify_all();
  }

  void Run(const base::Context& ctx, repo::Repo& r, const base::Logger& log) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_all();
    });
    while (true) {
      lake::MissesLifted take;
      bool follow = false;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return ctx.Done() || !pending_.empty() || follow_; });
        if (ctx.Done()) return;
        take = std::exchange(pending_, lake::MissesLifted{});
        follow = std::exchange(follow_, false);
      }
      if (!take.empty()) {
        log(fmt::format("a peer that holds them was heard from: fetching for {} held-back collection(s) and {} "
                        "missed manifest(s)",
                        take.collections.size(), take.manifests.size()));
        lake::RefetchLifted(r, take, ctx);
      }
      if (follow) seams::FollowTick(ctx, r, log);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  lake::MissesLifted pending_;
  bool follow_ = false;
};

// The refetcher of each running node's library, for the rounds this node starts (the process-wide
// round hook names only the library).
std::mutex g_refetchMu;
std::map<const repo::Repo*, std::shared_ptr<Refetcher>> g_refetchers;

std::shared_ptr<Refetcher> refetcherOf(const repo::Repo* r) {
  std::lock_guard<std::mutex> lk(g_refetchMu);
  auto it = g_refetchers.find(r);
  return it == g_refetchers.end() ? nullptr : it->second;
}

// Lets through the misses the peer holds the means to end, and fetches for them.
void heardFrom(repo::Repo& r, const std::string& peer) {
  lake::MissesLifted lifted = lake::forgetMissesHeldBy(r, peer);
  if (lifted.empty()) return;
  if (auto f = refetcherOf(&r)) f->Add(lifted);
}

class Host : public Extension {
 public:
  void Install() override {
    // A library's blob tier reaches its object store through the S3-compatible client.
    repo::InstallS3TierStore();
    // The decisions' hooks into the lake (vectors on arrival, decide() in SQL).
    seams::InstallDecisions();
    // Document writes and updates check their collection's policies and apply the update language;
    // they fold a collection's small members and prune its superseded versions as they go.
    InstallDocumentHooks();
    lake::SetFoldTierFn([](repo::Repo& r, const std::string& name, int64_t lo, int64_t hi, int minCount) {
      return lake::docCompactTier(r, name, lo, hi, minCount);
    });
    lake::SetPruneAncestorsFn([](repo::Repo& r, const std::string& name) {
      auto pruned = lake::PruneCollectionAncestors(r, name);
      if (!pruned.ok())
        std::fprintf(stderr, "prune %s: %s\n", name.c_str(), std::string(pruned.status().message()).c_str());
    });
    // Folds keep deletion rows and members until every known peer has caught up, and write the
    // columns the collections' index declarations want.
    lake::PeersSyncedUntil.Set([](repo::Repo& lib) { return peersync::PeersSyncedUntil(lib); });
    lake::CompactWanted.Set(lake::declaredWanted);
    // A manifest missed, or a write held back, while a peer was out of reach is asked for again
    // once a round with a peer that holds it succeeds, not a whole miss window later: the rounds
    // this node starts here, the peers' rounds into it in Heard.
    peersync::AfterRound.Set(heardFrom);
  }

  Status Join(const std::string& dir, const invite::Invite& inv, const std::string& name, const base::Logger& log,
              int port) override {
    return invite::Join(dir, inv, name, log, port).status;
  }

  sync::ReverseHandler ReverseSQL(repo::Repo& r) override { return SQLAnswers(r); }

  void Build(Node& n) override {
    if (n.Options().ServeSQL && n.Server() != nullptr) lake::InstallPartialService(*n.Server(), n.Repo());
    startChannels(n);
  }

  Status Start(Node& n) override {
    // The console server.
    RETURN_IF_ERROR(startConsole(n));
    // Followed tables.
    for (const std::string& table : n.Options().Follow) {
      if (Status st = seams::SetFollow(n.Repo(), table, true); !st.ok()) {
        return base::WrapAs(st, fmt::format("node.Start: following {}: {}", base::Quote(table), st.message()));
      }
    }
    // With a console listening the follow loop runs even with nothing followed yet: the console's
    // "keep here" adds tables while the node runs.
    const Config& cfg = n.Options();
    if (cfg.FollowEvery.count() >= 0 && (!seams::Followed(n.Repo()).empty() || apiListens_)) {
      follows_ = true;
      auto every = cfg.FollowEvery.count() == 0 ? std::chrono::nanoseconds(DefaultFollowEvery) : cfg.FollowEvery;
      n.Every(every, [&n] { seams::FollowTick(n.Context(), n.Repo(), n.Options().Log); });
    }
    runChannels(n);
    // What a peer heard from lets through is fetched on a thread of the node's.
    {
      std::lock_guard<std::mutex> lk(g_refetchMu);
      g_refetchers[&n.Repo()] = refetch_;
    }
    n.Go([&n, f = refetch_] { f->Run(n.Context(), n.Repo(), n.Options().Log); });
    // The decision warm-up on a thread of the node's own, ended by the node's context.
    n.Go([&n] { seams::WarmDecisions(n.Context(), n.Repo(), n.Options().Log); });
    return Status();
  }

  Status Shutdown(const base::Context& ctx) override {
    if (!apiListens_) return Status();
    auto [sctx, scancel] = ctx.Deadline() ? base::Context::WithCancel(ctx) : base::Context::WithTimeout(ctx, StopWait);
    Status result = api_->Shutdown(sctx);
    scancel();
    if (apiThread_.joinable()) apiThread_.join();
    return result;
  }

  void Ended(repo::Repo& r) override {
    if (hub_ != nullptr) seams::EndChannels(r);
    std::lock_guard<std::mutex> lk(g_refetchMu);
    auto it = g_refetchers.find(&r);
    if (it != g_refetchers.end() && it->second == refetch_) g_refetchers.erase(it);
  }

  void Flush() override {
    seams::FlushDecisions();
    if (hub_ != nullptr) seams::FlushHub(*hub_);
  }

  void Release() override {
    if (api_) api_->Channels = nullptr;
    hub_.reset();
  }

  channel::Hub* Channels() override { return hub_.get(); }
  ui::Server* Console() override { return api_.get(); }
  std::string Addr() const override {
    if (!apiListens_ || !api_) return "";
    return "http://" + api_->BoundAddr();
  }

  Node::Replicated Replicate(repo::Repo& r, const std::string& name, const base::Context& ctx) override {
    lake::FetchCounts c = seams::FetchMissingMembers(r, name, ctx);
    return Node::Replicated{c.Fetched, c.Missing, c.Err};
  }

  void Heard(Node& n, const std::string& nodeID) override {
    lake::MissesLifted lifted = lake::forgetMissesHeldBy(n.Repo(), nodeID);
    if (!lifted.empty()) refetch_->Add(lifted);
  }

  // With the follow loop running, new versions a round brought are followed at once.
  void Merged(Node&) override {
    if (follows_) refetch_->Follow();
  }

 private:
  void startChannels(Node& n) {
    const Config& cfg = n.Options();
    if (cfg.NoChannels) return;
    const char* tls = std::getenv("VEXIL_WIRE_TLS");
    if (tls != nullptr && std::string_view(tls) == "0") return;
    repo::Repo& r = n.Repo();
    const repo::Config& c = r.Config();
    std::string seed = decodeKey(c.PrivateKey);
    bool keys = !seed.empty() && !decodeKey(c.PublicKey).empty();
    base::Wipe(seed);
    if (!keys) {
      cfg.Log("channels need this library's keys; they are off");
      return;
    }
    hub_ = seams::NewChannelHub(r, cfg.Log);
    if (hub_ == nullptr) return;
    seams::UseChannels(n.Context(), r, *hub_, cfg.Log);
    // A collector's wait served here ends with the node, so closing the sync server never waits
    // out a long poll.
    hub_->SetServeContext(n.Context());
    if (sync::Server* srv = n.Server()) {
      channel::Hub* hub = hub_.get();
      srv->OnChanPut = [hub](const std::string& from, const std::string& ch, const std::string& msgs) {
        return hub->ServePut(from, ch, msgs);
      };
      srv->OnChanWait = [hub](const std::string& from, const std::string& ch, int64_t after, int64_t wait) {
        return hub->ServeWait(from, ch, after, wait);
      };
    }
  }

  // The hub's delivery as a counted task under the node context; the keys are decoded once.
  void runChannels(Node& n) {
    if (!hub_) return;
    const repo::Config& c = n.Repo().Config();
    auto d = std::make_shared<channel::Dialer>();
    d->Library = c.Library;
    d->ID.NodeID = c.NodeID;
    d->ID.NodeName = c.NodeName;
    d->Sec = [seed = decodeKey(c.PrivateKey), pub = decodeKey(c.PublicKey)](const std::string& expect) {
      sync::SecCfg sec;
      sec.PrivSeed = seed;
      sec.Pub = pub;
      sec.ExpectNodeID = expect;
      return sec;
    };
    n.Go([this, &n, d] { hub_->Run(n.Context(), *d); });
  }

  Status startConsole(Node& n) {
    const Config& cfg = n.Options();
    repo::Repo& r = n.Repo();
    api_ = std::make_unique<ui::Server>();
    api_->Repo = &r;
    api_->Channels = hub_.get();
    api_->Log = cfg.Log;
    api_->WirePort = n.Port();
    const repo::Config& c = r.Config();
    api_->Library = c.Library;
    api_->Identity.NodeID = c.NodeID;
    api_->Identity.NodeName = c.NodeName;
    api_->Identity.KeyHolder = !r.EncryptionKey().empty();
    api_->Reverse = n.ReverseHub();
    api_->Reachback = n.Reach();
    api_->Keeper = n.ReverseKeeper();
    if (cfg.FollowEvery.count() >= 0 && cfg.API != Off) {
      // "Keep here" on the console follows the table: the follow loop, which runs whenever the
      // console does, brings its members now and as they change.
      api_->ReplicateHere = [&r](const std::string& table) -> std::string {
        if (Status st = seams::SetFollow(r, table, true); !st.ok())
          return fmt::format("could not follow {}: {}", table, st.message());
        return fmt::format("kept on this node: {} is followed, its members are fetched as they change", table);
      };
    }
    if (cfg.TuneAPI) cfg.TuneAPI(*api_);
    if (cfg.API == Off) return Status();
    const std::string host = cfg.APIBind.empty() ? "127.0.0.1" : cfg.APIBind;
    const int port = cfg.API < 0 ? 0 : cfg.API;
    if (Status st = api_->Listen(host, port); !st.ok()) {
      return base::WrapAs(st, fmt::format("node.Start: the API could not listen on {}: {}", host, st.message()));
    }
    apiListens_ = true;
    base::Logger log = cfg.Log;
    apiThread_ = std::thread([this, log] {
      Status st = api_->Serve();
      if (!st.ok()) log(fmt::format("api stopped: {}", st.message()));
    });
    return Status();
  }

  // Destroyed in the reverse order: the console before the hub.
  std::unique_ptr<channel::Hub> hub_;
  std::unique_ptr<ui::Server> api_;
  std::thread apiThread_;
  bool apiListens_ = false;
  // Made before the sync server listens: its connection threads reach it from the first hello.
  const std::shared_ptr<Refetcher> refetch_ = std::make_shared<Refetcher>();
  std::atomic<bool> follows_{false};  // the follow loop runs
};

}  // namespace

void InstallDocumentHooks() {
  lake::InstallPolicies();
  lake::UpdateOps ops;
  ops.apply = [](const base::Json& doc, const base::Json& update) { return lake::ApplyUpdate(doc, update); };
  ops.upsertDoc = [](const base::Json& filter, const base::Json& update, const std::function<std::string()>& genID) {
    return lake::BuildUpsertDoc(filter, update, genID);
  };
  ops.equal = [](const base::Json& a, const base::Json& b) { return lake::deepEqualJSON(a, b); };
  lake::SetUpdateOps(std::move(ops));
}

std::unique_ptr<Extension> HostExtension() { return std::make_unique<Host>(); }

sync::ReverseHandler SQLAnswers(repo::Repo& r) {
  return [&r](const bencode::Dict& req, const sync::ReverseSend& send) -> std::pair<bencode::Dict, base::Status> {
    const std::string t = textOf(req, "t");
    if (t == "query") return servePartialReverse(r, req, send);
    sync::EstimateAnswer e = lake::serveEstimate(r, textOf(req, "shape"), intIn(req, "n"), intIn(req, "budget_ms"));
    return {bencode::Dict{{"take", e.Take}, {"secs", fmt::format("{}", e.Secs)}}, base::Status()};
  };
}

base::Result<std::unique_ptr<Node>> Node::Start(Config cfg) { return Start(std::move(cfg), HostExtension()); }

}  // namespace vexil::node
