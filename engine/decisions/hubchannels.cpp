// Escalation's channel system over a node's channel hub.
#include "channel/channel.h"
#include "decisions/escalate.h"

namespace vexil::decisions {

namespace {

// Adapts the hub's calls to what escalation needs; the hub's error statuses are passed on
// unchanged.
class hubChannels : public Channels {
 public:
  explicit hubChannels(channel::Hub& hub) : hub_(hub) {}

  base::Result<std::string> Recipient(const std::string& to) override {
    auto r = hub_.Resolve(to);
    if (!r.ok()) return r.status();
    return r->ID;
  }

  base::Result<std::string> Send(const std::string& channel, const std::string& to, const base::Json& body,
                                 const std::string& id) override {
    auto m = hub_.Send(channel, to, body, "", "", id, {});
    if (!m.ok()) return m.status();
    // The node id the hub reports for the message, not the `to` text passed in; escalation
    // compares reply senders with it.
    return m->To;
  }

  base::Result<Waited> Wait(const base::Context& ctx, const std::string& channel, int64_t after,
                            std::chrono::nanoseconds wait) override {
    auto w = hub_.Wait(ctx, channel, after, wait);
    if (!w.ok()) return w.status();
    Waited out;
    // The hub's cursor becomes the next call's `after`, so it is passed on even when no message
    // came.
    out.Next = w->Cursor;
    out.Replies.reserve(w->Messages.size());
    for (const channel::Message& m : w->Messages) out.Replies.push_back(Reply{m.InReplyTo, m.From, m.Body});
    return out;
  }

 private:
  // A plain reference: the shared pointer keeps this adapter alive, but not the hub.
  channel::Hub& hub_;
};

}  // namespace

std::shared_ptr<Channels> HubChannels(channel::Hub& hub) { return std::make_shared<hubChannels>(hub); }

}  // namespace vexil::decisions
