/*
 * Defines the ssh_* functions the program calls and passes each call on to the real libssh, which
 * is opened at the first of these calls. All forwarders share the pointer table held by SshProcess
 * and test ok() before touching any pointer in it. If the load failed, functions with a result
 * return a value that libssh itself uses for failure, closure or absence, functions without one do
 * nothing, and ssh_get_error returns the load error. A caller can thus run its normal connect,
 * channel and cleanup code without a separate check, because ssh_new already gives nullptr and
 * later calls stay harmless.
 */
#include "platform/lazylib/ssh_load.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which clients use too

#include "platform/lazylib/lazy_library.h"

namespace zanthera::lazylib {
namespace {

// Members carry the libssh name without its ssh_ prefix, except new_session, since new is a C++
// keyword. Their types come from the libssh headers through decltype, so a signature that changes
// there changes here too, and a forwarder that no longer fits fails to compile. Each pointer
// starts as nullptr and must be filled by a Resolve line in Load; a member left out there would
// still be null when ok() is true.
struct Api : Table {
  decltype(&::ssh_new) new_session = nullptr;
  decltype(&::ssh_free) free = nullptr;
  decltype(&::ssh_options_set) options_set = nullptr;
  decltype(&::ssh_set_blocking) set_blocking = nullptr;
  decltype(&::ssh_connect) connect = nullptr;
  decltype(&::ssh_disconnect) disconnect = nullptr;
  decltype(&::ssh_get_error) get_error = nullptr;
  decltype(&::ssh_get_fd) get_fd = nullptr;
  decltype(&::ssh_get_poll_flags) get_poll_flags = nullptr;
  decltype(&::ssh_get_status) get_status = nullptr;
  decltype(&::ssh_is_connected) is_connected = nullptr;
  decltype(&::ssh_get_serverbanner) get_serverbanner = nullptr;
  decltype(&::ssh_get_server_publickey) get_server_publickey = nullptr;
  decltype(&::ssh_pki_import_privkey_base64) pki_import_privkey_base64 = nullptr;
  decltype(&::ssh_pki_export_pubkey_base64) pki_export_pubkey_base64 = nullptr;
  decltype(&::ssh_key_free) key_free = nullptr;
  decltype(&::ssh_string_free_char) string_free_char = nullptr;
  decltype(&::ssh_userauth_publickey) userauth_publickey = nullptr;
  decltype(&::ssh_channel_new) channel_new = nullptr;
  decltype(&::ssh_channel_free) channel_free = nullptr;
  decltype(&::ssh_channel_open_session) channel_open_session = nullptr;
  decltype(&::ssh_channel_request_exec) channel_request_exec = nullptr;
  decltype(&::ssh_channel_read_nonblocking) channel_read_nonblocking = nullptr;
  decltype(&::ssh_channel_write) channel_write = nullptr;
  decltype(&::ssh_channel_window_size) channel_window_size = nullptr;
  decltype(&::ssh_channel_send_eof) channel_send_eof = nullptr;
  decltype(&::ssh_channel_close) channel_close = nullptr;
  decltype(&::ssh_channel_is_open) channel_is_open = nullptr;
  decltype(&::ssh_channel_is_closed) channel_is_closed = nullptr;
  decltype(&::ssh_channel_is_eof) channel_is_eof = nullptr;
  decltype(&::ssh_channel_get_exit_status) channel_get_exit_status = nullptr;
  decltype(&::ssh_event_new) event_new = nullptr;
  decltype(&::ssh_event_free) event_free = nullptr;
  decltype(&::ssh_event_add_session) event_add_session = nullptr;
  decltype(&::ssh_event_dopoll) event_dopoll = nullptr;
  decltype(&::ssh_channel_listen_forward) channel_listen_forward = nullptr;
  decltype(&::ssh_channel_open_forward_port) channel_open_forward_port = nullptr;
  decltype(&::ssh_send_keepalive) send_keepalive = nullptr;
  decltype(&::ssh_set_counters) set_counters = nullptr;
  decltype(&::ssh_blocking_flush) blocking_flush = nullptr;
  decltype(&::ssh_set_channel_callbacks) set_channel_callbacks = nullptr;
  decltype(&::ssh_remove_channel_callbacks) remove_channel_callbacks = nullptr;
};

// The string must be the exact exported name, since the compiler cannot check it against the
// member beside it. Two slots of the same type, such as channel_is_open and channel_is_closed,
// could be swapped here without any diagnostic, and the forwarders would then return each other's
// answers.
Api Load(const char* library) {
  return LoadTable<Api>(library, [](Opened& lib, Api& api) {
    lib.Resolve("libssh", "ssh_new", api.new_session);
    lib.Resolve("libssh", "ssh_free", api.free);
    lib.Resolve("libssh", "ssh_options_set", api.options_set);
    lib.Resolve("libssh", "ssh_set_blocking", api.set_blocking);
    lib.Resolve("libssh", "ssh_connect", api.connect);
    lib.Resolve("libssh", "ssh_disconnect", api.disconnect);
    lib.Resolve("libssh", "ssh_get_error", api.get_error);
    lib.Resolve("libssh", "ssh_get_fd", api.get_fd);
    lib.Resolve("libssh", "ssh_get_poll_flags", api.get_poll_flags);
    lib.Resolve("libssh", "ssh_get_status", api.get_status);
    lib.Resolve("libssh", "ssh_is_connected", api.is_connected);
    lib.Resolve("libssh", "ssh_get_serverbanner", api.get_serverbanner);
    lib.Resolve("libssh", "ssh_get_server_publickey", api.get_server_publickey);
    lib.Resolve("libssh", "ssh_pki_import_privkey_base64", api.pki_import_privkey_base64);
    lib.Resolve("libssh", "ssh_pki_export_pubkey_base64", api.pki_export_pubkey_base64);
    lib.Resolve("libssh", "ssh_key_free", api.key_free);
    lib.Resolve("libssh", "ssh_string_free_char", api.string_free_char);
    lib.Resolve("libssh", "ssh_userauth_publickey", api.userauth_publickey);
    lib.Resolve("libssh", "ssh_channel_new", api.channel_new);
    lib.Resolve("libssh", "ssh_channel_free", api.channel_free);
    lib.Resolve("libssh", "ssh_channel_open_session", api.channel_open_session);
    lib.Resolve("libssh", "ssh_channel_request_exec", api.channel_request_exec);
    lib.Resolve("libssh", "ssh_channel_read_nonblocking", api.channel_read_nonblocking);
    lib.Resolve("libssh", "ssh_channel_write", api.channel_write);
    lib.Resolve("libssh", "ssh_channel_window_size", api.channel_window_size);
    lib.Resolve("libssh", "ssh_channel_send_eof", api.channel_send_eof);
    lib.Resolve("libssh", "ssh_channel_close", api.channel_close);
    lib.Resolve("libssh", "ssh_channel_is_open", api.channel_is_open);
    lib.Resolve("libssh", "ssh_channel_is_closed", api.channel_is_closed);
    lib.Resolve("libssh", "ssh_channel_is_eof", api.channel_is_eof);
    lib.Resolve("libssh", "ssh_channel_get_exit_status", api.channel_get_exit_status);
    lib.Resolve("libssh", "ssh_event_new", api.event_new);
    lib.Resolve("libssh", "ssh_event_free", api.event_free);
    lib.Resolve("libssh", "ssh_event_add_session", api.event_add_session);
    lib.Resolve("libssh", "ssh_event_dopoll", api.event_dopoll);
    lib.Resolve("libssh", "ssh_channel_listen_forward", api.channel_listen_forward);
    lib.Resolve("libssh", "ssh_channel_open_forward_port", api.channel_open_forward_port);
    lib.Resolve("libssh", "ssh_send_keepalive", api.send_keepalive);
    lib.Resolve("libssh", "ssh_set_counters", api.set_counters);
    lib.Resolve("libssh", "ssh_blocking_flush", api.blocking_flush);
    lib.Resolve("libssh", "ssh_set_channel_callbacks", api.set_channel_callbacks);
    lib.Resolve("libssh", "ssh_remove_channel_callbacks", api.remove_channel_callbacks);
  });
}

// Initialisation of the static runs once even when several threads make the first call together;
// the others wait for it. Its result is final for the process, success or failure, so every
// forwarder sees the same state and a session never meets a table that changes under it.
const Api& SshProcess() {
  static const Api api = Load(kSshLibrary);
  return api;
}

}  // namespace

// Loads into a temporary table, so probing another file name neither fills nor spoils the one the
// forwarders use. The text is copied out before that table goes away.
std::string ProbeSsh(const char* library) { return Load(library).error; }

// Performs the shared load itself if no forwarder has run yet, so merely asking for the reason can
// open the library. The reference stays valid until exit.
const std::string& SshLoadError() { return SshProcess().error; }

}  // namespace zanthera::lazylib

using zanthera::lazylib::SshProcess;

extern "C" {

// libssh also returns nullptr when it cannot create a session, so one null check covers both
// cases.
ssh_session ssh_new(void) {
  const auto& api = SshProcess();
  return api.ok() ? api.new_session() : nullptr;
}

// Without the library no session can exist, so skipping the call loses nothing and cleanup code
// may run unconditionally. The same holds for the other free functions below.
void ssh_free(ssh_session session) {
  const auto& api = SshProcess();
  if (api.ok()) api.free(session);
}

// What value must point to depends on type, and the compiler cannot check it through the void
// pointer; it is handed on as given.
int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value) {
  const auto& api = SshProcess();
  return api.ok() ? api.options_set(session, type, value) : SSH_ERROR;
}

void ssh_set_blocking(ssh_session session, int blocking) {
  const auto& api = SshProcess();
  if (api.ok()) api.set_blocking(session, blocking);
}

// SSH_ERROR differs from SSH_AGAIN, so a non-blocking caller that repeats the call on SSH_AGAIN
// gives up instead of looping.
int ssh_connect(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.connect(session) : SSH_ERROR;
}

void ssh_disconnect(ssh_session session) {
  const auto& api = SshProcess();
  if (api.ok()) api.disconnect(session);
}

// The fallback ignores error, so the null session from a failed ssh_new can be passed and still
// yields the reason. That text is owned by the shared table and must not be freed.
const char* ssh_get_error(void* error) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_error(error) : api.error.c_str();
}

socket_t ssh_get_fd(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_fd(session) : SSH_INVALID_SOCKET;
}

// The result is a set of flags; 0 asks the caller to wait for neither reading nor writing.
int ssh_get_poll_flags(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_poll_flags(session) : 0;
}

// The status is a bit mask too, and SSH_CLOSED_ERROR is its bit for a connection closed by an
// error, so a test for that bit sees a dead session rather than an idle one.
int ssh_get_status(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_status(session) : SSH_CLOSED_ERROR;
}

int ssh_is_connected(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.is_connected(session) : 0;
}

const char* ssh_get_serverbanner(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_serverbanner(session) : nullptr;
}

// On success the caller owns the key and releases it with ssh_key_free. The fallback does not
// write to key, so the result must be checked before it is used.
int ssh_get_server_publickey(ssh_session session, ssh_key* key) {
  const auto& api = SshProcess();
  return api.ok() ? api.get_server_publickey(session, key) : SSH_ERROR;
}

int ssh_pki_import_privkey_base64(const char* b64_key, const char* passphrase, ssh_auth_callback auth_fn,
                                  void* auth_data, ssh_key* pkey) {
  const auto& api = SshProcess();
  return api.ok() ? api.pki_import_privkey_base64(b64_key, passphrase, auth_fn, auth_data, pkey) : SSH_ERROR;
}

// The text is allocated by libssh and goes back through ssh_string_free_char, not through the
// program's own delete.
int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key) {
  const auto& api = SshProcess();
  return api.ok() ? api.pki_export_pubkey_base64(key, b64_key) : SSH_ERROR;
}

void ssh_key_free(ssh_key key) {
  const auto& api = SshProcess();
  if (api.ok()) api.key_free(key);
}

void ssh_string_free_char(char* s) {
  const auto& api = SshProcess();
  if (api.ok()) api.string_free_char(s);
}

// Results here are the SSH_AUTH_* values. SSH_AUTH_ERROR reports a failure of the attempt itself,
// whereas SSH_AUTH_DENIED would claim that a server had refused the key.
int ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey) {
  const auto& api = SshProcess();
  return api.ok() ? api.userauth_publickey(session, username, privkey) : SSH_AUTH_ERROR;
}

ssh_channel ssh_channel_new(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_new(session) : nullptr;
}

void ssh_channel_free(ssh_channel channel) {
  const auto& api = SshProcess();
  if (api.ok()) api.channel_free(channel);
}

int ssh_channel_open_session(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_open_session(channel) : SSH_ERROR;
}

int ssh_channel_request_exec(ssh_channel channel, const char* cmd) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_request_exec(channel, cmd) : SSH_ERROR;
}

// 0 would mean that no data is waiting at the moment, which a polling caller answers by trying
// again; SSH_ERROR ends the reading.
int ssh_channel_read_nonblocking(ssh_channel channel, void* dest, uint32_t count, int is_stderr) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_read_nonblocking(channel, dest, count, is_stderr) : SSH_ERROR;
}

int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_write(channel, data, len) : SSH_ERROR;
}

// A window of 0 leaves no room to send, so a caller that limits each write to the window writes
// nothing.
uint32_t ssh_channel_window_size(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_window_size(channel) : 0;
}

int ssh_channel_send_eof(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_send_eof(channel) : SSH_ERROR;
}

int ssh_channel_close(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_close(channel) : SSH_ERROR;
}

int ssh_channel_is_open(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_is_open(channel) : 0;
}

// The three state queries agree when nothing is loaded: not open, closed and at end of file. A
// loop that runs while the channel is open, or until it is closed or at its end, therefore stops.
int ssh_channel_is_closed(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_is_closed(channel) : 1;
}

int ssh_channel_is_eof(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_is_eof(channel) : 1;
}

// -1 is libssh's own value for an exit status that is not known, so it cannot be mistaken for a
// remote command that ended with 0.
int ssh_channel_get_exit_status(ssh_channel channel) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_get_exit_status(channel) : -1;
}

ssh_event ssh_event_new(void) {
  const auto& api = SshProcess();
  return api.ok() ? api.event_new() : nullptr;
}

void ssh_event_free(ssh_event event) {
  const auto& api = SshProcess();
  if (api.ok()) api.event_free(event);
}

int ssh_event_add_session(ssh_event event, ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.event_add_session(event, session) : SSH_ERROR;
}

// SSH_ERROR stays distinct from SSH_AGAIN, which reports a timeout with nothing to handle and
// invites another round.
int ssh_event_dopoll(ssh_event event, int timeout) {
  const auto& api = SshProcess();
  return api.ok() ? api.event_dopoll(event, timeout) : SSH_ERROR;
}

int ssh_channel_listen_forward(ssh_session session, const char* address, int port, int* bound_port) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_listen_forward(session, address, port, bound_port) : SSH_ERROR;
}

// libssh also returns nullptr when no forwarded connection arrived within timeout_ms, so null
// alone does not tell an idle forward from a library that failed to load; SshLoadError does.
ssh_channel ssh_channel_open_forward_port(ssh_session session, int timeout_ms, int* destination_port, char** originator,
                                          int* originator_port) {
  const auto& api = SshProcess();
  return api.ok() ? api.channel_open_forward_port(session, timeout_ms, destination_port, originator, originator_port)
                  : nullptr;
}

int ssh_send_keepalive(ssh_session session) {
  const auto& api = SshProcess();
  return api.ok() ? api.send_keepalive(session) : SSH_ERROR;
}

void ssh_set_counters(ssh_session session, ssh_counter scounter, ssh_counter rcounter) {
  const auto& api = SshProcess();
  if (api.ok()) api.set_counters(session, scounter, rcounter);
}

int ssh_blocking_flush(ssh_session session, int timeout) {
  const auto& api = SshProcess();
  return api.ok() ? api.blocking_flush(session, timeout) : SSH_ERROR;
}

// libssh keeps the pointer rather than a copy of the structure, so cb must outlive its
// registration. Pass the same pointer to ssh_remove_channel_callbacks to end it.
int ssh_set_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  const auto& api = SshProcess();
  return api.ok() ? api.set_channel_callbacks(channel, cb) : SSH_ERROR;
}

int ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb) {
  const auto& api = SshProcess();
  return api.ok() ? api.remove_channel_callbacks(channel, cb) : SSH_ERROR;
}

}  // extern "C"
