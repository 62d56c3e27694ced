/*
 * Keeps a map from host to the Unix second at which it was learned, and mirrors it to a JSON file.
 * Opening loads the live entries of a matching file. Learn and Forget change the map, mark it
 * dirty and try a rate-limited save; Unreachable may drop an expired host but leaves the writing
 * to a later change or to Flush. Both save routes end in SaveLocked, which relies on its caller
 * holding mu_.
 */
#include "device/reach/memo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/os_error.h"
#include "device/statefile/statefile.h"
#include "foundations/securefile/securefile.h"

namespace zanthera::clientreach {

namespace {

// 512 hosts of up to 253 characters fit many times over.
constexpr size_t kFileLimit = 1 << 20;

}  // namespace

std::unique_ptr<Memo> Memo::Open(std::string path, std::string line) {
  return OpenWithClock(std::move(path), std::move(line), [] { return core::WallNow(); });
}

std::unique_ptr<Memo> Memo::OpenWithClock(std::string path, std::string line, Clock now) {
  std::unique_ptr<Memo> m(new Memo(std::move(path), std::move(line), std::move(now)));
  // Runs without the lock, as no other thread can have the object yet.
  m->Load();
  return m;
}

int64_t Memo::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

// With a lifetime of 21600 s, an entry learned at second 1000 is live at 22599 and expired at
// 22600, where 22600 - 21600 = 1000 is no longer smaller.
bool Memo::LiveLocked(int64_t learned, int64_t now) const { return learned > now - kMemoLifetime.count(); }

void Memo::Load() {
  if (path_.empty()) return;
  auto text = securefile::ReadFile(path_, kFileLimit);
  if (!text) return;
  // The false argument turns exceptions off; bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return;
  auto line = doc.find("line");
  if (line == doc.end() || !line->is_string() || line->get<std::string>() != line_) return;
  auto hosts = doc.find("hosts");
  if (hosts == doc.end() || !hosts->is_object()) return;
  const int64_t now = NowUnix();
  for (auto it = hosts->begin(); it != hosts->end(); ++it) {
    if (it.key().empty() || !it.value().is_number_integer()) continue;
    int64_t learned = it.value().get<int64_t>();
    // No capacity limit applies here; the next Learn trims any surplus.
    if (LiveLocked(learned, now)) hosts_[it.key()] = learned;
  }
}

bool Memo::Unreachable(std::string_view host) {
  if (host.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return false;
  if (LiveLocked(it->second, NowUnix())) return true;
  hosts_.erase(it);
  dirty_ = true;
  return false;
}

void Memo::Learn(std::string_view host) {
  if (host.empty()) return;
  std::lock_guard lock(mu_);
  // Learning a known host again restarts its six hours.
  hosts_[std::string(host)] = NowUnix();
  if (hosts_.size() > kMemoCapacity) {
    std::vector<std::pair<int64_t, std::string>> by_age;
    by_age.reserve(hosts_.size());
    for (const auto& [h, t] : hosts_) by_age.emplace_back(t, h);
    // The oldest go first; of equal times, the greatest host text.
    std::sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second > b.second;
    });
    // This is 1 when Learn alone filled the map, but after loading 600 live hosts a new one makes
    // it 601 - 512 = 89.
    size_t surplus = hosts_.size() - kMemoCapacity;
    for (size_t i = 0; i < surplus; ++i) hosts_.erase(by_age[i].second);
  }
  dirty_ = true;
  SaveWhenDueLocked();
}

void Memo::Forget(std::string_view host) {
  if (host.empty()) return;
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;
  hosts_.erase(it);
  dirty_ = true;
  SaveWhenDueLocked();
}

std::vector<Entry> Memo::Entries() {
  std::lock_guard lock(mu_);
  const int64_t now = NowUnix();
  std::vector<Entry> out;
  for (const auto& [h, t] : hosts_) {
    // Expired entries are left out of the result but stay in the map.
    if (LiveLocked(t, now)) out.push_back({h, t});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.learned_unix != b.learned_unix) return a.learned_unix > b.learned_unix;
    return a.host < b.host;
  });
  return out;
}

core::Result<void> Memo::Flush() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

void Memo::SaveWhenDueLocked() {
  // last_save_ starts at the epoch, so the first change after opening is written at once.
  if (now_() - last_save_ < kMemoSaveInterval) return;
  (void)SaveLocked();  // a failed save leaves the memo dirty for the next change
}

core::Result<void> Memo::SaveLocked() {
  if (!dirty_ || path_.empty()) return core::Ok();
  // nlohmann::json keeps keys sorted; with ASCII escaping its indented form
  // is the one Python's json.dumps(indent=2, sort_keys=True) writes.
  nlohmann::json hosts = nlohmann::json::object();
  // Expired hosts that nobody has asked about are written too; Load filters them when it reads the
  // file.
  for (const auto& [h, t] : hosts_) hosts[h] = t;
  nlohmann::json doc = {{"schema", 1}, {"line", line_}, {"hosts", std::move(hosts)}};
  // With the replace handler, invalid UTF-8 in a host becomes a replacement character instead of
  // an exception.
  std::string text = doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
  auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // As every state writer does: without following a link under root, and
    // a missing directory made with the invoking user's identity.
    auto made = clientstatefile::StateDir::Create(path_.substr(0, slash), 0700);
    if (!made) return core::Fail(core::Wrap(made.error(), "clientreach: create state dir"));
  }
  ZA_RETURN_IF_ERROR(clientstatefile::AtomicWrite(path_, text, 0600));
  // Both are set after a successful write, so a failed one stays pending and does not start a new
  // 10 s wait.
  dirty_ = false;
  last_save_ = now_();
  return core::Ok();
}

}  // namespace zanthera::clientreach
