#pragma once
// The lifecycle tables of Workers, devices and edges.
//
//   WorkerState("ready").CanTransitionTo(WorkerState("degraded"));  // true
//   WorkerState("destroyed").Terminal();                            // true
//
// The tables are fixed; values are thread-safe.

#include <string>
#include <string_view>

namespace zanthera::domain {

namespace detail {
struct LifecycleTable;
}

template <const detail::LifecycleTable& (*TableFn)()>
class LifecycleState {
 public:
  LifecycleState() = default;
  explicit LifecycleState(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }

  // True when the state is in the table.
  bool Valid() const;
  // True when `next` is among this state's allowed next states (never itself).
  bool CanTransitionTo(const LifecycleState& next) const;
  // True when no move is allowed: a terminal state, or one outside the table.
  bool Terminal() const;

  bool operator==(const LifecycleState&) const = default;

 private:
  std::string value_;
};

namespace detail {
const LifecycleTable& WorkerTable();
const LifecycleTable& DeviceTable();
const LifecycleTable& EdgeTable();
bool TableValid(const LifecycleTable& t, std::string_view state);
bool TableAllows(const LifecycleTable& t, std::string_view from, std::string_view to);
bool TableTerminal(const LifecycleTable& t, std::string_view state);
}  // namespace detail

template <const detail::LifecycleTable& (*TableFn)()>
bool LifecycleState<TableFn>::Valid() const {
  return detail::TableValid(TableFn(), value_);
}
template <const detail::LifecycleTable& (*TableFn)()>
bool LifecycleState<TableFn>::CanTransitionTo(const LifecycleState& next) const {
  return detail::TableAllows(TableFn(), value_, next.value_);
}
template <const detail::LifecycleTable& (*TableFn)()>
bool LifecycleState<TableFn>::Terminal() const {
  return detail::TableTerminal(TableFn(), value_);
}

using WorkerState = LifecycleState<detail::WorkerTable>;
using DeviceState = LifecycleState<detail::DeviceTable>;
using EdgeState = LifecycleState<detail::EdgeTable>;

}  // namespace zanthera::domain
