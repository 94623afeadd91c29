/*
 * Builds the linked nodes behind Status and answers questions by walking them. Each function that
 * makes an error fills a fresh node and only then hands it over as shared and const, so copies and
 * wraps can share it. Wrapping links the new node to the cause's own node, which lets Is match by
 * address at any depth.
 */
#include "base/status.h"

namespace base {

namespace {
const std::string kEmpty;
}

Status Status::Error(std::string message) {
  auto n = std::make_shared<Node>();
  // Copies the text before the next line moves it away.
  n->own = message;
  n->full = std::move(message);
  return Status(std::move(n));
}

Status Status::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->own = message;
  n->full = std::move(message);
  n->detail = std::move(detail);
  return Status(std::move(n));
}

const std::string& Status::message() const { return node_ ? node_->full : kEmpty; }

std::string_view Status::own_message() const {
  return node_ ? std::string_view(node_->own) : std::string_view();
}

Status Status::cause() const { return node_ ? Status(node_->cause) : Status(); }

// An ok target matches only an ok status. For Wrap(ErrEOF, "read") the first node differs and the
// second is ErrEOF's own.
bool Status::Is(const Status& target) const {
  if (target.node_ == nullptr) return node_ == nullptr;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const ErrorDetail* Status::detail() const { return node_ ? node_->detail.get() : nullptr; }

Status Wrap(const Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  auto n = std::make_shared<Status::Node>();
  n->own = std::string(context);
  // The cause's message is already the joined text, so no walk is needed.
  n->full = std::string(context) + ": " + cause.message();
  n->cause = cause.node_;
  return Status(std::move(n));
}

Status WrapAs(const Status& cause, std::string message) {
  if (cause.ok()) return cause;
  auto n = std::make_shared<Status::Node>();
  n->own = message;
  n->full = std::move(message);
  n->cause = cause.node_;
  return Status(std::move(n));
}

const Status& ErrEOF = Sentinel("EOF");
const Status& ErrUnexpectedEOF = Sentinel("unexpected EOF");
const Status& ErrTimeout = Sentinel("i/o timeout");
const Status& ErrClosed = Sentinel("use of closed network connection");
const Status& ErrCanceled = Sentinel("context canceled");

}  // namespace base
