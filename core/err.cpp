/*
 * Builds errors as trees: each node holds its own message and the causes it was made from, and
 * lookups walk down through those causes. Wrapping therefore changes the text a reader sees, while
 * the original stays findable by identity or payload.
 */
#include "core/err.h"

namespace zanthera::core {

Err::Err(std::string message) : Err(std::move(message), {}) {}

Err::Err(std::string message, std::vector<Err> causes) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->causes = std::move(causes);
}

// Searches depth first from the outside in, so an outer error's payload hides one of the same type
// among its causes.
const void* Err::FindPayload(std::type_index type) const {
  if (node_->payload && node_->payload_type == type) return node_->payload.get();
  for (const auto& cause : node_->causes) {
    if (const void* p = cause.FindPayload(type)) return p;
  }
  return nullptr;
}

// Compares nodes, not text: two errors built separately from the same message do not match.
bool Err::Is(const Err& target) const {
  if (node_ == target.node_) return true;
  for (const auto& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Err Wrap(const Err& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return Err(std::move(text), {cause});
}

Err WrapAs(const Err& cause, std::string text) { return Err(std::move(text), {cause}); }

Err Join(std::vector<Err> errs) {
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return Err(std::move(text), std::move(errs));
}

Err JoinAlso(const Err& first, std::string_view what, const Err& second) {
  std::string text = first.Message();
  text += "; ";
  text += what;
  text += " also failed: ";
  text += second.Message();
  return Err(std::move(text), {first, second});
}

std::unexpected<Err> Fail(std::string message) { return std::unexpected(Err(std::move(message))); }

}  // namespace zanthera::core
