// Two libraries with a hub each, and a fake network between them: sessions whose puts and waits
// go straight to the other hub's hooks, with failures and refusals that tests switch on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "channel/channel.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "repo/repo.h"

namespace vexil::channel::testing {

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  base::Logger Logger() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      v.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    auto out = v;
    v.clear();
    return out;
  }
  size_t Count(std::string_view part) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& l : v) n += l.find(part) != std::string::npos;
    return n;
  }
};

// The network: one fake session per dial, reaching the hub registered under the dialled id.
struct FakeNet {
  std::mutex mu;
  std::map<std::string, Hub*> hubs;  // node id -> hub
  std::string caller;                // the dialling node's id (sessions carry it as the proved id)
  int dials = 0, puts = 0, waits = 0;
  int waitersClosed = 0;  // sessions that waited for mail (a collector's) and were closed
  std::vector<std::string> waitChannels;
  // Failures: the next n dials fail; every put fails while the text is set (a refusal when
  // refuse is set for the channel).
  int failDials = 0;
  int breakPuts = 0;  // the next n puts fail as a broken connection
  std::map<std::string, std::string> refuse;  // channel -> refusal text
  std::optional<std::string> putAnswer;       // replaces the acknowledgement text

  struct Sess : Session {
    FakeNet* net;
    std::string peer, from;
    std::atomic<bool> cut{false};
    std::atomic<bool> waited{false};
    base::Result<std::string> ChanPut(const std::string& ch, const std::string& msgs, Duration) override {
      Hub* h = nullptr;
      {
        std::lock_guard<std::mutex> l(net->mu);
        ++net->puts;
        if (net->breakPuts > 0) {
          --net->breakPuts;
          return base::Error("broken pipe");
        }
        if (auto r = net->refuse.find(ch); r != net->refuse.end()) return Refusal(r->second);
        h = net->hubs[peer];
      }
      sync::ChanAnswer a = h->ServePut(from, ch, msgs);
      if (!a.Err.empty()) return Refusal(a.Err);
      std::lock_guard<std::mutex> l(net->mu);
      if (net->putAnswer) return *net->putAnswer;
      return a.Text;
    }
    base::Result<std::string> ChanWait(const std::string& ch, int64_t after, Duration wait) override {
      Hub* h = nullptr;
      {
        std::lock_guard<std::mutex> l(net->mu);
        ++net->waits;
        net->waitChannels.push_back(ch);
        waited = true;
        h = net->hubs[peer];
      }
      sync::ChanAnswer a = h->ServeWait(from, ch, after, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
      if (cut) return base::Error("closed");
      if (!a.Err.empty()) return Refusal(a.Err);
      return a.Text;
    }
    void Interrupt() override { cut = true; }
    void Close() override {
      if (!waited) return;
      std::lock_guard<std::mutex> l(net->mu);
      ++net->waitersClosed;
    }
  };

  Dialer DialerFor(const std::string& self) {
    Dialer d;
    d.Library = "lib";
    d.ID.NodeID = self;
    d.Open = [this, self](const std::string&, int, const std::string&, const sync::Identity&, const sync::SecCfg& sec,
                          Duration) -> base::Result<std::unique_ptr<Session>> {
      std::lock_guard<std::mutex> l(mu);
      ++dials;
      if (failDials > 0) {
        --failDials;
        return base::Error("connection refused");
      }
      auto s = std::make_unique<Sess>();
      s->net = this;
      s->peer = sec.ExpectNodeID;
      s->from = self;
      return std::unique_ptr<Session>(std::move(s));
    };
    return d;
  }
};

class TwoHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)base::InitCrypto();
    dir_ = *base::MakeTempDir("channel-test");
    lake::ResetMemberCaches();
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      return std::nullopt;
    });
    repo::Options o;
    o.commit_sync = "off";
    a_ = std::move(*repo::Repo::Init(dir_ + "/a", "lib", "alpha", o));
    b_ = std::move(*repo::Repo::Init(dir_ + "/b", "lib", "beta", o));
    A = a_->Config().NodeID;
    B = b_->Config().NodeID;
    // Each knows the other, with an address.
    repo::PeerInfo pa{}, pb{};
    pa.NodeID = A;
    pa.Name = "alpha";
    pa.Host = "127.0.0.1";
    pa.Port = 1;
    pb.NodeID = B;
    pb.Name = "beta";
    pb.Host = "127.0.0.1";
    pb.Port = 2;
    ASSERT_TRUE(a_->RememberPeer(pb).ok());
    ASSERT_TRUE(b_->RememberPeer(pa).ok());
  }
  void TearDown() override {
    ha_.reset();
    hb_.reset();
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
    lake::SetEnvLookup(nullptr);
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    (void)base::RemoveAll(dir_);
  }
  void Make(Tuning ta = {}, Tuning tb = {}) {
    ha_ = std::make_unique<Hub>(*a_, logA.Logger(), ta);
    hb_ = std::make_unique<Hub>(*b_, logB.Logger(), tb);
    net.hubs[A] = ha_.get();
    net.hubs[B] = hb_.get();
  }
  Hub& HA() { return *ha_; }
  Hub& HB() { return *hb_; }

  std::string dir_;
  std::unique_ptr<repo::Repo> a_, b_;
  std::unique_ptr<Hub> ha_, hb_;
  std::string A, B;
  Lines logA, logB;
  FakeNet net;
};

inline Attachment Bytes(const std::string& name, const std::string& bytes, const std::string& type = "") {
  Attachment a;
  a.Name = name;
  a.Type = type;
  a.Data = base::Base64Encode(bytes);
  return a;
}

}  // namespace vexil::channel::testing
