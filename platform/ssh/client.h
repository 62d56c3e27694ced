#pragma once
// An SSH client session over a connection the caller dialled, on libssh.
//
//   ZA_ASSIGN_OR_RETURN(core::UniqueFd fd, ssh::DialTCP(ctx, "10.64.0.2:22", 10s));
//   ssh::ClientConfig cfg{.user = "zanthera", .private_key = pem,
//                         .check_host_key = [&](std::string_view wire) { return ComparePin(wire); }};
//   ZA_ASSIGN_OR_RETURN(auto client, ssh::Client::Handshake(ctx, std::move(fd), cfg));
//   ZA_ASSIGN_OR_RETURN(auto out, client->RunCapped(ctx, "za home login", 4096));
//   ZA_ASSIGN_OR_RETURN(auto ch, client->Exec(ctx, "za files transport"));  // ch->Fd(): a socket
//
// The client offers only ssh-ed25519 host keys, reads no SSH configuration
// file and no known-hosts file: the host key is judged by `check_host_key`
// alone, on its SSH wire encoding, before the client authenticates. It signs
// in with the one key given and nothing else. Of the library's ciphers it
// offers AES-GCM first where the processor has AES instructions.
//
// Threads. A libssh session is not thread-safe, so after the handshake one
// I/O thread, owned by the Client and joined by Close or the destructor,
// makes every libssh call. Exec's channel is bridged to one end of a
// socketpair: what the caller writes is the command's standard input, a
// shutdown(SHUT_WR) of it sends end of input, the command's standard output
// is read from it and ends (EOF) when the command closed its output; its
// standard error is dropped. Client's methods are thread-safe; a Channel has
// one owner.
//
// Failures carry a FailureInfo (errors.h): kNetwork for the connection and
// deadlines, kEndOfStream when the server closed it, kAuthRefused,
// kHostIdentity (wrapping the check's own error), kNegotiation for the rest
// of the protocol, kOutputLimit for RunCapped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/err.h"
#include "core/unique_fd.h"

namespace zanthera::ssh {

struct ClientConfig {
  std::string user;
  // An unencrypted private key in OpenSSH form (the PEM text).
  std::string private_key;
  // Judges the server's host key, given as its SSH wire encoding; a failure
  // ends the handshake before authentication.
  std::function<core::Result<void>(std::string_view wire_key)> check_host_key;
  // The whole handshake (banner, key exchange, authentication), within the
  // caller's Context.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
};

// Ok when `text` is a private key the client can sign in with, else the
// library's reason ("invalid private key").
[[nodiscard]] core::Result<void> CheckPrivateKey(std::string_view text);

struct ExecOutput {
  std::string stdout_data;
  int exit_status = -1;  // -1 when the command reported none (a signal ended it)
};

class Client;

// One command's channel, bridged to a socket (see the top of this file).
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The local end of the bridge, owned by the Channel.
  int Fd() const { return fd_.fd; }

  // Reads the command's standard output to its end: at most `limit` bytes
  // (one more fails with kOutputLimit "command output exceeded <limit>
  // bytes"). Blocks until the output ends or `ctx` does.
  [[nodiscard]] core::Result<std::string> ReadToEnd(const core::Context& ctx, size_t limit);

  // Blocks until the server closed the channel or `ctx` ends: the command's
  // exit status (-1 when it reported none). kEndOfStream/kNetwork when the
  // connection ended first.
  [[nodiscard]] core::Result<int> Wait(const core::Context& ctx);

  struct State;

 private:
  friend class Client;
  Channel(std::shared_ptr<State> state, core::UniqueFd fd, std::weak_ptr<void> io)
      : state_(std::move(state)), fd_(std::move(fd)), io_(std::move(io)) {}
  std::shared_ptr<State> state_;
  core::UniqueFd fd_;
  std::weak_ptr<void> io_;
};

class Client {
 public:
  // Runs the handshake on `fd` (a connected stream; the Client owns it from
  // here) and starts the I/O thread. Blocks until done, the handshake
  // timeout passes or `ctx` ends.
  [[nodiscard]] static core::Result<std::unique_ptr<Client>> Handshake(const core::Context& ctx, core::UniqueFd fd,
                                                                       const ClientConfig& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The server's version text ("SSH-2.0-OpenSSH_9.2p1 ...").
  const std::string& ServerVersion() const { return server_version_; }

  // Starts `command` in a new session channel; blocks until the server
  // accepted the request or `ctx` ends.
  [[nodiscard]] core::Result<std::unique_ptr<Channel>> Exec(const core::Context& ctx, const std::string& command);

  // Runs `command` to its end with its input closed: its standard output
  // (Channel::ReadToEnd with `limit`) and its exit status.
  [[nodiscard]] core::Result<ExecOutput> RunCapped(const core::Context& ctx, const std::string& command, size_t limit);

  // Asks the server to listen on `address`:`port` and forward what arrives
  // there to this client ("tcpip-forward"). Blocks until the server answered
  // or `ctx` ends. A refusal fails with kNegotiation ("forwarding refused:
  // <why>"); a lost connection with kEndOfStream or kNetwork.
  [[nodiscard]] core::Result<void> ListenForward(const core::Context& ctx, const std::string& address, int port);

  // Waits for the next connection the server forwarded and returns the
  // local end of its channel's bridge, a socket the caller owns: what is
  // written to it goes to the forwarded connection, a shutdown(SHUT_WR) of it
  // ends that direction (EOF), and it reads EOF when the remote side ended
  // its sending. Closing it closes the channel. kEndOfStream or kNetwork once
  // the session ended.
  [[nodiscard]] core::Result<core::UniqueFd> AcceptForward(const core::Context& ctx);

  // Sends a keepalive request that wants a reply (keepalive@openssh.com);
  // the reply, success or failure, is consumed by the session. Does not
  // block.
  void SendKeepalive();

  // The payload bytes the connection has received so far (from the kernel's
  // TCP counters), or nothing when the connection cannot tell. A server that
  // stopped still acknowledges what we send, but it sends nothing.
  std::optional<uint64_t> BytesReceived() const;

  // Ends the session (a disconnect message, then the connection closes) and
  // joins the I/O thread. Open channels end with kEndOfStream. Idempotent.
  void Close();

  // False once the connection ended or Close ran.
  bool Alive() const;

  struct IO;

 private:
  Client() = default;
  std::string server_version_;
  std::shared_ptr<IO> io_;
  core::UniqueFd stats_fd_;  // a copy of the connection, for its counters
};

}  // namespace zanthera::ssh
