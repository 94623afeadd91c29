// Errors as values.
//
// A Status is either ok or an error: a lower-case message, an optional wrapped cause, an optional
// typed detail and an identity. Wrapping adds context in front ("context: cause") while keeping the
// cause reachable, so callers can test for a sentinel anywhere in the chain (Is) or for a typed
// detail (As). Result<T> is a value or a Status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// A typed payload an error can carry; callers retrieve it with As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Status {
 public:
  Status() = default;  // ok

  // A new error with the given text.
  static Status Error(std::string message);
  // A new error carrying a typed detail.
  static Status WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return ok(); }

  // The full text: context, ": ", cause text, recursively. Empty when ok.
  const std::string& message() const;
  // Only this link's own text (without the cause's text).
  std::string_view own_message() const;

  // The wrapped cause, or ok when there is none.
  Status cause() const;

  // True when this error or any error in its cause chain is the same error as target (identity,
  // not text). Sentinels are made once and compared with Is.
  bool Is(const Status& target) const;

  // The first typed detail of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const;

  // Two statuses are equal when both are ok or both are the very same error.
  friend bool operator==(const Status& a, const Status& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Status(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const ErrorDetail* detail() const;

  std::shared_ptr<const Node> node_;

  friend Status Wrap(const Status& cause, std::string_view context);
  friend Status WrapAs(const Status& cause, std::string message);
};

inline Status OkStatus() { return Status(); }

// Error("bad thing") or Errorf("bad {} {}", a, b) (fmt syntax).
inline Status Error(std::string message) { return Status::Error(std::move(message)); }
template <typename... Args>
Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Status::Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause". Wrapping ok gives ok.
Status Wrap(const Status& cause, std::string_view context);
template <typename... Args>
Status Wrapf(const Status& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
// An error whose whole text is message but which still wraps cause (Go's %w in the middle of a
// message). Wrapping ok gives ok.
Status WrapAs(const Status& cause, std::string message);

// Defines a sentinel: a process-wide error value tested with Is.
//   inline const base::Status& ErrNoBlob = base::Sentinel("blob not found");
// A sentinel is never destroyed, so a thread still running while the process exits can go on
// returning and copying it. Define sentinels once, at namespace scope.
inline const Status& Sentinel(std::string message) {
  return *new Status(Status::Error(std::move(message)));
}

// Common sentinels shared across packages.
extern const Status& ErrEOF;           // end of stream
extern const Status& ErrUnexpectedEOF; // stream ended inside a message
extern const Status& ErrTimeout;       // a deadline passed
extern const Status& ErrClosed;        // the connection or listener was closed
extern const Status& ErrCanceled;      // a context was cancelled

struct Status::Node {
  std::string own;
  std::string full;
  std::shared_ptr<const Node> cause;
  std::shared_ptr<const ErrorDetail> detail;
};

template <typename T>
const T* Status::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
  }
  return nullptr;
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                 // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {          // NOLINT: implicit by design
    if (status_.ok()) status_ = Status::Error("internal: ok status used as a result");
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Status> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}              // NOLINT

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace base

#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// Returns the Status from the enclosing function when expr (a Status) is an error.
#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::base::Status _st = (expr);                   \
    if (!_st.ok()) return _st;                     \
  } while (0)

// ASSIGN_OR_RETURN(auto x, SomeResult()); returns the error when the result is not ok.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(BASE_CONCAT(_res_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.status();         \
  lhs = std::move(tmp).value()
