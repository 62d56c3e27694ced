/*
 * Holds the programmed answers and the record of requests behind the fake server. The listener's
 * thread calls Dispatch for each request while tests program and read from their own threads, so
 * that shared state is guarded by the Impl's mutex. Listening starts before a Server is handed
 * out, and Stop, also run by the destructor, ends the thread before removing files.
 */
#include "testing/fakecontrol/server.h"

#include <unistd.h>

#include <google/protobuf/message_lite.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "testing/fakecontrol/server_impl.h"

namespace zanthera::fakecontrol {

// Parsing clears `m` first, so whatever it held is lost even when this returns false.
bool Received::DecodeOK(google::protobuf::MessageLite& m) const { return m.ParseFromString(body); }

Reply Reply::Message(const google::protobuf::MessageLite& message) {
  Reply r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/proto");
  if (!message.SerializeToString(&r.body)) Throw("serialize reply message");
  return r;
}

Reply Reply::Error(connect::Code code, std::string message, std::string reason) {
  Reply r;
  r.status = connect::HTTPStatusForCode(code);
  r.headers.Set("Content-Type", "application/json");
  nlohmann::ordered_json body = {{"code", connect::CodeName(code)}};
  if (!message.empty()) body["message"] = std::move(message);
  r.body = core::EncodeJSONCompact(body);
  if (!reason.empty()) r.headers.Set("Zanthera-Reason", std::move(reason));
  return r;
}

Reply Reply::Raw(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Returns the reply itself for chaining; a chain begun on a temporary must be copied or passed on
// within the same expression.
Reply& Reply::WithHeader(std::string name, std::string value) {
  headers.Add(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::After(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// Counts, records and picks the answer under the lock. A handler is copied out and called after
// the lock is released, so it may itself use On or Requests, and replacing it meanwhile does not
// destroy the running copy.
Reply Server::Impl::Dispatch(const Received& rec) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    ++total;
    if (keep > 0) {
      received.push_back(rec);
      while (received.size() > keep) received.pop_front();
    }
    // Waiters wake before the answer is sent, so a successful WaitForRequests does not mean the
    // client has its reply.
    arrived.notify_all();
    auto it = programs.find(rec.path);
    if (it == programs.end()) {
      return Reply::Error(connect::Code::kUnimplemented, "no reply programmed for " + rec.path);
    }
    Program& p = it->second;
    if (!p.handler) {
      Reply r = p.sequence.at(p.next);
      // The index stops at the last reply: with replies A and B, three requests get A, B, B.
      if (p.next + 1 < p.sequence.size()) ++p.next;
      return r;
    }
    handler = p.handler;
  }
  return handler(rec);
}

void Server::Impl::CountConnection() {
  std::lock_guard lock(mu);
  ++connections;
}

// Must not be called from a handler, since it joins the thread that handlers run on.
void Server::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  // The lock is released by now: the listener's thread may need it in Dispatch or CountConnection
  // before it can be joined.
  if (listener) listener->Stop();
  listener.reset();
  if (!socket_path.empty()) ::unlink(socket_path.c_str());
  if (!ca_file.empty()) ::unlink(ca_file.c_str());
  // The CA file is unlinked first because rmdir fails on a directory that is not empty.
  if (!temp_dir.empty()) ::rmdir(temp_dir.c_str());
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

namespace {

std::unique_ptr<Server::Impl> Started(void (*listen)(Server::Impl&)) {
  auto impl = std::make_unique<Server::Impl>();
  listen(*impl);
  return impl;
}

std::unique_ptr<Server::Impl> StartedUnix(const std::string& socket_path) {
  auto impl = std::make_unique<Server::Impl>();
  ListenUnix(*impl, socket_path);
  return impl;
}

}  // namespace

std::unique_ptr<Server> Server::StartHTTP() { return std::unique_ptr<Server>(new Server(Started(ListenTCP))); }

std::unique_ptr<Server> Server::StartHTTPS() { return std::unique_ptr<Server>(new Server(Started(ListenTLS))); }

std::unique_ptr<Server> Server::StartHTTPS(const TLSListen& listen) {
  auto impl = std::make_unique<Server::Impl>();
  impl->address = listen.address;
  impl->port = listen.port;
  impl->cert_names = listen.names;
  try {
    ListenTLS(*impl);
  } catch (...) {
    impl->Stop();  // removes the CA file already written
    throw;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(const UnixSocket& listen) : impl_(StartedUnix(listen.path)) {}

std::unique_ptr<Server> Server::StartUnix(const std::string& socket_path) {
  return std::unique_ptr<Server>(new Server(UnixSocket{socket_path}));
}

std::string Server::BaseURL() const {
  if (!impl_->socket_path.empty()) return "http://agent";
  const std::string host = impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(impl_->port);
}

uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::CAFile() const { return impl_->ca_file; }
const std::string& Server::SocketPath() const { return impl_->socket_path; }

// A sequence of one, whose only reply is also the last and so repeats.
void Server::On(std::string path, Reply reply) { OnSequence(std::move(path), {std::move(reply)}); }

void Server::On(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->programs[std::move(path)] = Impl::Program{std::move(handler), {}, 0};
}

void Server::OnSequence(std::string path, std::vector<Reply> replies) {
  if (replies.empty()) Throw("OnSequence needs at least one reply");
  std::lock_guard lock(impl_->mu);
  // The null handler is what makes Dispatch use the sequence. Replacing the whole program also
  // restarts it at the first reply.
  impl_->programs[std::move(path)] = Impl::Program{nullptr, std::move(replies), 0};
}

void Server::Forget(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->programs.erase(path);
}

std::vector<Received> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns copies, so the caller can read them without the lock while more requests arrive.
  return {impl_->received.begin(), impl_->received.end()};
}

std::vector<Received> Server::Requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void Server::KeepRequests(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = n;
  while (impl_->received.size() > n) impl_->received.pop_front();
}

size_t Server::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The condition is checked before waiting, so requests that came earlier count and the call may
  // return at once. It tests the total, which grows even when no requests are kept.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->total >= n; });
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
  // Later waits count from zero again; the connection count is left as it is.
  impl_->total = 0;
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

void Server::Stop() { impl_->Stop(); }

}  // namespace zanthera::fakecontrol
