#pragma once

// Errors are values. An Error is an immutable chain of contexts ending in an
// innermost cause, which may be a sentinel (a fixed error value compared by
// identity), an errno, or a plain text. Callers test the innermost cause with
// Is() or Errno(), never the text.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

namespace base {

// A fixed error value. Declare as `inline constexpr base::Sentinel ErrX{"x"};`
// and compare by identity.
struct Sentinel {
  constexpr explicit Sentinel(const char* t) : text(t) {}
  Sentinel(const Sentinel&) = delete;  // identity is the address
  Sentinel& operator=(const Sentinel&) = delete;
  const char* text;
};

class Error {
 public:
  // A leaf error with a message.
  static Error New(std::string message);
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }
  // A leaf error that is the sentinel; Message() is its text.
  static Error From(const Sentinel& sentinel);
  // A leaf error for a failed system call: "context: strerror(err)". An empty
  // context gives just the strerror text.
  static Error Errno(int err, std::string context = {});
  // Errno() with the current errno.
  static Error FromErrno(std::string context = {}) { return Errno(errno, std::move(context)); }
  // A leaf error carrying a typed detail, found again with As<T>().
  template <typename T>
  static Error WithDetail(T detail, std::string message) {
    Error e = New(std::move(message));
    e.node_->detail_type = std::type_index(typeid(T));
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    return e;
  }

  // Returns a new error "context: this".
  Error Wrap(std::string context) const;
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }

  // Returns this error with a typed detail attached; the message and the
  // innermost cause stay as they are.
  template <typename T>
  Error Annotate(T detail) const {
    Error e = Wrap({});
    e.node_->detail_type = std::type_index(typeid(T));
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    return e;
  }

  // The whole text, "outer: ...: inner".
  std::string Message() const;
  // True when the innermost cause is `sentinel`.
  bool Is(const Sentinel& sentinel) const;
  // True when any error of the chain is `sentinel`.
  bool Has(const Sentinel& sentinel) const;
  // The innermost cause's errno, 0 when it has none.
  int Errno() const;
  bool IsNotExist() const { return Errno() == ENOENT; }
  bool IsExist() const { return Errno() == EEXIST; }
  // The first typed detail of type T along the chain, or null.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->detail && n->detail_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->detail.get());
      }
    }
    return nullptr;
  }
  // The innermost error of the chain.
  Error Cause() const;
  // Whether `other` is this very error value (a copy of the same Error),
  // for fixed error values that callers recognise by identity rather than
  // by their innermost cause.
  bool IsIdentical(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;  // context, or the leaf's message
    const Sentinel* sentinel = nullptr;
    int err = 0;
    std::type_index detail_type = std::type_index(typeid(void));
    std::shared_ptr<const void> detail;
    std::shared_ptr<Node> cause;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// The success-or-error result of every fallible operation.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT
  Result(std::unexpected<Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
  bool ok() const { return this->has_value(); }
};

// The success value of Result<void>.
inline Result<> Ok() { return {}; }

namespace internal {
template <typename T>
T Unwrap(Result<T>&& r) {
  return std::move(*r);
}
inline void Unwrap(Result<void>&&) {}
}  // namespace internal

}  // namespace base

// TRY(expr): evaluates a Result; on error returns the error from the
// enclosing function, else yields the value.
#define TRY(...)                                                   \
  ({                                                               \
    auto _try_result = (__VA_ARGS__);                              \
    if (!_try_result.has_value()) [[unlikely]]                     \
      return std::move(_try_result).error();                       \
    ::base::internal::Unwrap(std::move(_try_result));              \
  })

// TRY_WRAP(expr, fmt, args...): as TRY, wrapping the error with a context.
#define TRY_WRAP(expr, ...)                                          \
  ({                                                                 \
    auto _try_result = (expr);                                       \
    if (!_try_result.has_value()) [[unlikely]]                       \
      return std::move(_try_result).error().Wrapf(__VA_ARGS__);     \
    ::base::internal::Unwrap(std::move(_try_result));                \
  })
