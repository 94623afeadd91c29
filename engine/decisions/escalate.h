// Escalation: a decision whose head abstains hands the question to another node over a channel,
// typically one that runs a large language model and answers on the same channel. The question
// is recorded in the decision's escalations collection; a decision may wait a bounded time for the
// answer, and answers settle whenever they arrive. A settled answer becomes the decision's result,
// is remembered per text (the same text is never asked twice once answered) and is stored as a
// labelled example of the decision (source "llm").
//
// Only the node the question went to may answer it: the recipient's node id is kept with the
// escalation, and a reply from any other sender is ignored. A question is first sent under its
// escalation id; asked again (after an error or an unreadable answer) under that id, ".", and a
// number, since a channel sends one message per id once.
//
// A running node hands its channel hub over with UseChannels; a process without channels answers
// every new escalation with an error text in the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"
#include "decisions/spec.h"
#include "repo/repo.h"

namespace vexil::channel {
class Hub;
}

namespace vexil::decisions {

// One message received on a channel, as escalation reads it.
struct Reply {
  std::string InReplyTo;  // the message id it answers
  std::string From;       // the sender's node id, as the channel system proved it
  base::Json Body;
};

// What escalation needs of a channel system.
class Channels {
 public:
  virtual ~Channels() = default;
  // The node id that a recipient text (an id, its prefix or a name) stands for.
  virtual base::Result<std::string> Recipient(const std::string& to) = 0;
  // Sends body on channel to the recipient under the message id; answers the node id the message
  // went to.
  virtual base::Result<std::string> Send(const std::string& channel, const std::string& to, const base::Json& body,
                                         const std::string& id) = 0;
  struct Waited {
    std::vector<Reply> Replies;
    int64_t Next = 0;
  };
  // The messages received after the sequence `after`, waiting up to `wait` for one; with `after`
  // negative only the current receive sequence (in Next). Ends at once when ctx ends.
  virtual base::Result<Waited> Wait(const base::Context& ctx, const std::string& channel, int64_t after,
                                    std::chrono::nanoseconds wait) = 0;
};

// Channels over a node's hub; the hub must outlive every call (EndChannels before it goes).
std::shared_ptr<Channels> HubChannels(channel::Hub& hub);

// One escalated question, a document of the decision's escalations collection.
struct Escalation {
  std::string ID;        // "_id": "esc-" + decision + "-" + text digest
  std::string Decision;  // "decision"
  std::string Text;      // "text"
  std::string Status;    // "status": "sent", "answered", "error" or "unparsed"
  std::string Head;      // "head_value", omitted when empty
  double HeadP = 0;      // "head_p", omitted when 0
  std::string Answer;    // "answer", omitted when empty
  std::string Reply;     // "reply", omitted when empty
  double CostUSD = 0;    // "cost_usd", omitted when 0
  std::string ToNode;    // "to_node": the node id the question went to, omitted when empty
  int64_t SentAt = 0;    // "sent_at"
  int64_t AnsAt = 0;     // "answered_at", omitted when 0
};
base::Json EscalationJSON(const Escalation& e);
base::Result<Escalation> EscalationFrom(const base::Json& doc);

std::string EscalationsCollection(std::string_view name);
// The escalation id of a decision's text.
std::string EscalationID(std::string_view name, std::string_view text);

// Hands a channel system to the repository's escalation until ctx ends or EndChannels; replaces
// an earlier one of the same repository. Resumes watching every decision with escalations still
// "sent", from the start of its channel's inbox. A missing logger drops every line.
void UseChannels(const base::Context& ctx, repo::Repo& r, std::shared_ptr<Channels> ch, base::Logger log);
// Ends the repository's escalation: its channel waits and the decisions waiting for answers end at
// once, and its tasks are joined before this returns. Also runs when the repository closes.
void EndChannels(repo::Repo& r);

// Completes a fresh decision result: sends, awaits or applies the answer (the decision hook).
void escalate(repo::Repo& r, const Spec& s, std::string_view text, Result& res);

// The question sent to the answering side.
std::string prompt(const Spec& s, std::string_view text);
// The decision's label a reply names, if exactly one.
std::optional<std::string> parseAnswer(const Spec& s, std::string_view reply);
struct ReplyText {
  std::string Text;
  double CostUSD = 0;
  std::string Failure;
};
ReplyText replyText(const base::Json& body);

std::optional<Escalation> readEscalation(repo::Repo& r, std::string_view name, std::string_view id);
base::Status putEscalation(repo::Repo& r, std::string_view name, const Escalation& e);

// Tests: the pause after a failed channel wait (5 s) and the long wait of a watcher (30 s).
void SetEscalationTimingsForTest(std::chrono::nanoseconds pause, std::chrono::nanoseconds wait);

}  // namespace vexil::decisions
