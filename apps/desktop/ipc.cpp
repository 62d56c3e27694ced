/*
 * Holds the command table's lookups and the checks that run on a call's arguments, plus the queue
 * that carries messages to a page callback. CheckArguments tests the values against each ArgSpec;
 * the CommandCall getters read them afterwards and lean on those checks for list contents and
 * number signs. Channel lets any thread queue messages but hands them over on the main loop, with
 * its mutex guarding the queue and the counter.
 */
#include "apps/desktop/ipc.h"

#include "apps/desktop/main_loop.h"

namespace zanthera::desktop {

namespace {

const char* ArgTypeText(ArgType type) {
  switch (type) {
    case ArgType::kText:
      return "a string";
    case ArgType::kBool:
      return "a boolean";
    case ArgType::kU64:
      return "a non-negative integer";
    case ArgType::kList:
      return "an array of strings";
    case ArgType::kChannel:
      return "a channel";
  }
  return "a value";
}

bool ArgFits(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::kText:
      return v.is_string();
    case ArgType::kBool:
      return v.is_boolean();
    case ArgType::kU64:
      // A non-negative number built in code may be stored as signed, so both forms are accepted.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
    case ArgType::kList:
      if (!v.is_array()) return false;
      for (const Json& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case ArgType::kChannel: {
      // Exactly one member with an unsigned id fits, such as {"__channel": 7}; an extra member
      // makes it fail.
      if (!v.is_object() || v.size() != 1) return false;
      auto it = v.find(kChannelMarker);
      return it != v.end() && it->is_number_unsigned();
    }
  }
  return false;
}

}  // namespace

void Channel::Send(const Json& message) {
  bool first;
  {
    // Numbering and queueing share one lock, so index order is queue order even with several
    // senders.
    std::lock_guard lock(mu_);
    first = pending_.empty();
    pending_.emplace_back(next_++, message);
  }
  // One flush per batch: a later Send before the flush joins the queue, and
  // the flush delivers the whole queue in order.
  if (first) PostToMainLoop([self = shared_from_this()] { self->FlushOnLoop(); });
}

void Channel::FlushOnLoop() {
  std::vector<std::pair<std::uint64_t, Json>> batch;
  {
    std::lock_guard lock(mu_);
    // Swapping the queue out lets deliver_ run unlocked: a Send made from inside it does not
    // deadlock, finds the queue empty and posts another flush.
    batch.swap(pending_);
  }
  for (const auto& [index, message] : batch) deliver_(index, message);
}

std::optional<std::string> CommandCall::Text(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> CommandCall::Bool(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> CommandCall::U64(std::string_view key) const {
  auto it = args_.find(key);
  // True for signed and unsigned alike; the conversion below would turn a negative into a huge
  // value, which the kU64 check rules out beforehand.
  if (it == args_.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::vector<std::string>> CommandCall::List(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_array()) return std::nullopt;
  // The conversion throws if an element is not a string, so it relies on the kList check having
  // passed.
  return it->get<std::vector<std::string>>();
}

std::shared_ptr<Channel> CommandCall::ChannelArg(std::string_view key) const {
  auto it = channels_.find(std::string(key));
  return it == channels_.end() ? nullptr : it->second;
}

std::string UnknownCommandText(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string UnavailableCommandText(std::string_view name) {
  return "`" + std::string(name) + "` is not available in this build";
}

std::optional<std::string> CheckArguments(const Command& command, const Json& args) {
  if (!args.is_null() && !args.is_object()) return "invalid args for command `" + command.name + "`: not an object";
  for (const ArgSpec& arg : command.args) {
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) v = &*it;
    }
    // Null counts as absent. Keys that no ArgSpec names are not looked at and so cause no error.
    if (!v || v->is_null()) {
      if (arg.optional) continue;
      return "invalid args `" + arg.key + "` for command `" + command.name + "`: command " + command.name +
             " missing required key " + arg.key;
    }
    if (!ArgFits(arg.type, *v)) {
      return "invalid args `" + arg.key + "` for command `" + command.name + "`: expected " + ArgTypeText(arg.type) +
             ", got " + v->type_name();
    }
  }
  return std::nullopt;
}

void CommandTable::Add(Command command) {
  std::string name = command.name;
  commands_[name] = std::move(command);
}

void CommandTable::AddUnavailable(std::string name, CommandKind kind, std::vector<ArgSpec> args) {
  Command c{name, kind, std::move(args),
            [name](CommandCall&) -> CommandReply { return std::unexpected(UnavailableCommandText(name)); }};
  Add(std::move(c));
}

const Command* CommandTable::Find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::Names() const {
  std::vector<std::string> out;
  // Map iteration gives the names in sorted order.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace zanthera::desktop
