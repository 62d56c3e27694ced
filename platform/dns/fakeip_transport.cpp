/*
 * Answers DNS queries from a FakeIPStore, without any network traffic. Exchange asks the store for
 * the address of the queried name and puts it into the reply. The store is shared, so an address
 * handed out here can be turned back into its name by others holding the same store.
 */
#include <utility>

#include "platform/dns/transport.h"

namespace zanthera::dns {

namespace {

// Fake answers live one second: a client asks again soon, which keeps the
// name's address in use, and never holds an address the store gave away.
constexpr uint32_t kFakeTTL = 1;

class FakeIPTransport final : public Transport {
 public:
  FakeIPTransport(std::string tag, std::shared_ptr<FakeIPStore> store)
      : tag_(std::move(tag)), store_(std::move(store)) {}

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  // Nothing to release: the transport owns no connections, and the store may have other holders.
  void Close() override {}

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    if (query.QuestionCount() != 1) co_return query.Reply(kRcodeFormErr);
    Message reply = query.Reply(kRcodeNoError);
    uint16_t qtype = query.QuestionType();
    // Other types and classes, and a family without a range, get a successful reply with no
    // answers rather than an error.
    if (query.QuestionClass() == kClassIN && (qtype == kTypeA || qtype == kTypeAAAA)) {
      if (auto addr = store_->AddressFor(query.QuestionName(), qtype == kTypeAAAA)) {
        reply.AddAddressAnswer(*addr, kFakeTTL);
      }
    }
    co_return reply;
  }

 private:
  const std::string type_ = "fakeip";
  const std::string tag_;
  std::shared_ptr<FakeIPStore> store_;
};

}  // namespace

std::shared_ptr<Transport> NewFakeIPTransport(std::string tag, std::shared_ptr<FakeIPStore> store) {
  return std::make_shared<FakeIPTransport>(std::move(tag), std::move(store));
}

// Equal ranges yield the same store, so a transport built anew keeps the addresses given out
// earlier.
core::Result<std::shared_ptr<Transport>> NewFakeIPTransport(std::string tag, const FakeIPServerOptions& options) {
  auto store = FakeIPStore::ForRanges(options.inet4_range, options.inet6_range);
  if (!store) return core::Fail(store.error());
  return NewFakeIPTransport(std::move(tag), *store);
}

}  // namespace zanthera::dns
