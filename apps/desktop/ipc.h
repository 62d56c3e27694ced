#pragma once

// The command table between the web interface and the shell: each command
// has a name, a kind (answered on the loop thread, or on a worker), the
// arguments it takes (camel-case keys with a JSON type) and its work. A call
// is matched by exact name and its arguments checked before anything runs;
// the answer is JSON or one error text.
//
//   table.Add({"get_shell_preferences", CommandKind::kSync, {},
//              [](CommandCall&) -> CommandReply { return Prefs(); }});
//
// The table is filled before the first page loads and only read afterwards;
// Dispatch is the webview-free core of the bridge (bridge.h).

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zanthera::desktop {

using Json = nlohmann::ordered_json;

enum class ArgType { kText, kBool, kU64, kList, kChannel };
enum class CommandKind { kSync, kAsync };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;
};

// A page callback that receives messages in the order they were sent.
// Always held by shared_ptr (queued deliveries keep it alive).
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `deliver` puts one message (its index, the message) into the page; it
  // runs on the loop thread.
  using Deliver = std::function<void(std::uint64_t index, const Json& message)>;
  explicit Channel(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Sends one message (any thread); messages arrive in the order of Send.
  void Send(const Json& message);

 private:
  void FlushOnLoop();

  Deliver deliver_;
  std::mutex mu_;  // guards next_ and pending_
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, Json>> pending_;
};

using CommandReply = std::expected<Json, std::string>;

// One invocation as its work sees it: the checked arguments and the channels
// they name.
class CommandCall {
 public:
  CommandCall(std::string name, Json args, std::map<std::string, std::shared_ptr<Channel>> channels)
      : name_(std::move(name)), args_(std::move(args)), channels_(std::move(channels)) {}

  const std::string& Name() const { return name_; }
  // The label of the window whose page made the call.
  const std::string& Window() const { return window_; }
  void SetWindow(std::string label) { window_ = std::move(label); }
  const Json& Args() const { return args_; }
  // A present argument (nullopt for an absent or null optional one).
  std::optional<std::string> Text(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<std::uint64_t> U64(std::string_view key) const;
  std::optional<std::vector<std::string>> List(std::string_view key) const;
  std::shared_ptr<Channel> ChannelArg(std::string_view key) const;

 private:
  std::string name_;
  Json args_;
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  std::string window_ = "main";
};

struct Command {
  std::string name;
  CommandKind kind = CommandKind::kSync;
  std::vector<ArgSpec> args;
  std::function<CommandReply(CommandCall&)> run;
};

// The member of an argument object that marks a channel: {"__channel": id}.
inline constexpr std::string_view kChannelMarker = "__channel";

// The text of a call to a name that is not in the table.
std::string UnknownCommandText(std::string_view name);
// The text of a command that exists but whose work is not part of this build.
std::string UnavailableCommandText(std::string_view name);

// Checks `args` (a JSON object or null) against the command's arguments in
// order; the first fault as its text ("invalid args `key` for command
// `name`: ..."), nullopt when they fit.
std::optional<std::string> CheckArguments(const Command& command, const Json& args);

class CommandTable {
 public:
  // Adds a command; a name added twice replaces the first.
  void Add(Command command);
  // Adds a command that answers UnavailableCommandText after its arguments
  // are checked.
  void AddUnavailable(std::string name, CommandKind kind, std::vector<ArgSpec> args);
  const Command* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace zanthera::desktop
