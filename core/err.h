#pragma once
// Err and Result<T>: the program's failure values.
//
// An Err is an immutable, cheaply copied chain: a message, the causes it wraps
// (several for a joined failure) and at most one typed payload per link.
// Callers decide by payload (Find<T>), by sentinel identity (Is) or by codes
// that other packages derive from payloads, never by matching the text.
//
//   Result<std::string> ReadConfig(const std::string& path) {
//     auto data = securefile::ReadFile(path);
//     if (!data) return std::unexpected(Wrap(data.error(), "read config"));
//     return *data;
//   }
//
// Thread-safety: Err is immutable after construction and safe to share.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace zanthera::core {

class Err {
 public:
  // An error with the given text and no cause.
  explicit Err(std::string message);

  // An error with the given text that carries a typed payload, found later by
  // Find<T>() on this error or any error that wraps it.
  template <class P>
  static Err WithPayload(std::string message, P payload, std::vector<Err> causes = {}) {
    Err e(std::move(message), std::move(causes));
    e.node_->payload_type = std::type_index(typeid(P));
    e.node_->payload = std::make_shared<const P>(std::move(payload));
    return e;
  }

  // An error with the given text wrapping the given causes.
  Err(std::string message, std::vector<Err> causes);

  // Copies share the chain. There are deliberately no moves: a moved-from
  // Err would have no chain, and code that moves errors out of results
  // (ZA_RETURN_IF_ERROR) must leave a readable one behind.
  Err(const Err&) = default;
  Err& operator=(const Err&) = default;

  // The full text of this error (for a wrap: "prefix: cause text").
  const std::string& Message() const { return node_->message; }

  // The causes this error wraps, in order.
  const std::vector<Err>& Causes() const { return node_->causes; }

  // The first payload of type P found walking the chain depth-first from this
  // error, or null.
  template <class P>
  const P* Find() const {
    return static_cast<const P*>(FindPayload(std::type_index(typeid(P))));
  }

  // True when this error, or any cause reachable from it, is `target` itself
  // (identity, not text): the sentinel test.
  bool Is(const Err& target) const;

 private:
  struct Node {
    std::string message;
    std::vector<Err> causes;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  const void* FindPayload(std::type_index type) const;
  std::shared_ptr<Node> node_;
};

// Result<T>: a T or the Err that stopped it. It is std::expected<T, Err> in
// every use (construction, value(), error(), conversions both ways) and adds
// one thing: the class is [[nodiscard]], so a call whose Result nobody reads,
// `F();`, is a warning (an error under -Werror). Where dropping an outcome is
// right, cast it away, `(void)F();`, with a comment giving the reason unless
// the code around it already says it.
//
// GCC 12 misses `co_await F();` dropping a Result: scripts/check-awaited-results
// (a unit test) finds those; `(void)co_await F();` drops one on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Err> {
 public:
  using std::expected<T, Err>::expected;
  Result(const std::expected<T, Err>& e) : std::expected<T, Err>(e) {}
  Result(std::expected<T, Err>&& e) : std::expected<T, Err>(std::move(e)) {}
};

// Wrap gives "prefix: <cause text>" and keeps the cause reachable.
Err Wrap(const Err& cause, std::string_view prefix);

// WrapAs gives exactly `text` (which should already contain the cause's text
// where the format wants it) and keeps the cause reachable.
Err WrapAs(const Err& cause, std::string text);

// Join keeps every failure reachable. Its text is the texts joined by
// newlines; callers that need another wording use Err(text, causes).
Err Join(std::vector<Err> errs);

// JoinAlso joins a first failure with a failure of a rollback step the way
// users read it: "<first>; <what> also failed: <second>".
Err JoinAlso(const Err& first, std::string_view what, const Err& second);

// Make a failed Result from an Err (shorthand for std::unexpected).
inline std::unexpected<Err> Fail(Err e) { return std::unexpected(std::move(e)); }
std::unexpected<Err> Fail(std::string message);

// Result<void> success value.
inline Result<void> Ok() { return {}; }

}  // namespace zanthera::core

// Propagate a failure of `expr` (a Result) to the caller unchanged.
#define ZA_RETURN_IF_ERROR(expr)                                    \
  do {                                                              \
    auto&& za_r_ = (expr);                                          \
    if (!za_r_) return ::std::unexpected(std::move(za_r_).error()); \
  } while (0)

#define ZA_CONCAT_INNER_(a, b) a##b
#define ZA_CONCAT_(a, b) ZA_CONCAT_INNER_(a, b)
// Declare `lhs` from the value of `expr` (a Result) or return its failure.
#define ZA_ASSIGN_OR_RETURN(lhs, expr) ZA_ASSIGN_OR_RETURN_IMPL_(ZA_CONCAT_(za_a_, __LINE__), lhs, expr)
#define ZA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
