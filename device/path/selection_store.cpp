/*
 * Carries the peers' chosen endpoints and the rotation statistics over a restart as JSON. Load
 * takes the text through Decode into a Persisted record and only then into the State, so a file
 * that fails to decode leaves the State untouched. Remember goes the other way: it derives the
 * selection from the configuration and the State, encodes it, and writes when something differs.
 * Both keep last_ in step with the file, and Load has to come before the first Remember, which
 * otherwise replaces the file unread.
 */
#include "device/path/selection_store.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/format.h"
#include "core/json.h"
#include "core/os_error.h"

namespace zanthera::clientpath {

namespace {

// A workspace with hundreds of peers fits many times over.
constexpr size_t kSelectionReadLimit = 1 << 20;

// The decoded file before it touches the State. The defaults are what a missing or null field
// means; version 0 is one that Load ignores.
struct Persisted {
  int64_t version = 0;
  std::map<std::string, std::string> selected;
  uint64_t rotations_total = 0;
  uint64_t reconnects_total = 0;
  int last_reason = 0;
  int64_t last_at_unix = 0;
};

core::Err Invalid(std::string_view what) { return core::Err("invalid json: " + std::string(what)); }

// An optional unsigned field that must fit `max`.
core::Result<uint64_t> Unsigned(const core::ordered_json& obj, const char* key, uint64_t max) {
  // Missing and null both read as 0, which matches EncodeSelection leaving zero statistics out.
  // The type test comes first, so -1 or 3.0 is refused before the value is fetched and compared
  // with `max`.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > max) {
    return core::Fail(Invalid(std::string(key) + " is not a number in range"));
  }
  return it->get<uint64_t>();
}

core::Result<Persisted> Decode(std::string_view text) {
  ZA_ASSIGN_OR_RETURN(core::ordered_json j, core::ParseJSON(text));
  if (!j.is_object()) return core::Fail(Invalid("path selection is not an object"));
  Persisted p;
  if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
    if (!v->is_number()) return core::Fail(Invalid("version is not a number"));
    // A fractional version is no version this program knows.
    p.version = v->is_number_integer() ? v->get<int64_t>() : -1;
  }
  if (auto s = j.find("selected"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return core::Fail(Invalid("selected is not an object"));
    // One value that is not a string fails the whole decode. Empty strings pass here and are
    // dropped later by Load.
    for (const auto& [ref, id] : s->items()) {
      if (!id.is_string()) return core::Fail(Invalid("selected holds a value that is not a string"));
      p.selected[ref] = id.get<std::string>();
    }
  }
  ZA_ASSIGN_OR_RETURN(p.rotations_total, Unsigned(j, "rotations_total", std::numeric_limits<uint64_t>::max()));
  ZA_ASSIGN_OR_RETURN(p.reconnects_total, Unsigned(j, "reconnects_total", std::numeric_limits<uint64_t>::max()));
  // The bound of 255 makes the cast to int below lossless; 300 is an error, not a truncated
  // reason.
  ZA_ASSIGN_OR_RETURN(uint64_t reason, Unsigned(j, "last_reason", std::numeric_limits<uint8_t>::max()));
  p.last_reason = static_cast<int>(reason);
  if (auto a = j.find("last_at_unix"); a != j.end() && !a->is_null()) {
    if (!a->is_number_integer()) return core::Fail(Invalid("last_at_unix is not a number in range"));
    p.last_at_unix = a->get<int64_t>();
  }
  return p;
}

core::Err NoState() { return core::Err("path selection store has no state"); }

}  // namespace

std::string EncodeSelection(const std::map<std::string, std::string>& selected, const TransitionStats* stats) {
  // The ordered JSON type keeps keys in insertion order, so equal input gives equal bytes.
  // Remember depends on that when it compares encodings.
  core::ordered_json j = core::ordered_json::object();
  j["version"] = 2;
  core::ordered_json sel = core::ordered_json::object();
  for (const auto& [ref, id] : selected) sel[ref] = id;  // std::map: byte order
  j["selected"] = std::move(sel);
  if (stats != nullptr) {
    if (stats->RotationsTotal > 0) j["rotations_total"] = stats->RotationsTotal;
    if (stats->ReconnectsTotal > 0) j["reconnects_total"] = stats->ReconnectsTotal;
    if (stats->LastReason > 0) j["last_reason"] = stats->LastReason;
    if (stats->LastAt) {
      // Only whole seconds are kept, and a time of exactly 0 is left out like the other zero
      // statistics.
      if (int64_t at = core::UnixSeconds(*stats->LastAt); at != 0) j["last_at_unix"] = at;
    }
  }
  return core::EncodeJSONCompact(j);
}

SelectionStore::SelectionStore(clientstatefile::StateDir dir, State* state) : dir_(std::move(dir)), state_(state) {
  // The lambda holds its own copy of the directory, not `this`, so it stays valid if the store is
  // copied or moved.
  writer_ = [d = dir_](std::string_view name, std::string_view data, mode_t mode) {
    return d.AtomicWrite(name, data, mode);
  };
}

SelectionStore::SelectionStore(clientstatefile::StateDir dir, State* state, Writer writer)
    : dir_(std::move(dir)), state_(state), writer_(std::move(writer)) {}

core::Result<void> SelectionStore::Load() {
  if (state_ == nullptr) return core::Fail(NoState());
  auto text = dir_.ReadFile(kSelectionFile, kSelectionReadLimit);
  if (!text) {
    if (core::IsErrno(text.error(), ENOENT)) return core::Ok();
    return core::Fail(text.error());
  }
  ZA_ASSIGN_OR_RETURN(Persisted p, Decode(*text));
  // Decode has already checked the field types, so a malformed version 3 file is an error while a
  // well-formed one is ignored. last_ stays empty then, and the next Remember overwrites the file.
  if (p.version != 1 && p.version != 2) return core::Ok();
  for (const auto& [ref, id] : p.selected) {
    if (!ref.empty() && !id.empty()) state_->Selected[ref] = id;
  }
  if (p.version == 2) {
    if (auto* t = state_->Transitions.get()) {
      t->RotationsTotal = p.rotations_total;
      t->ReconnectsTotal = p.reconnects_total;
      t->LastReason = p.last_reason;
      if (p.last_at_unix > 0) t->LastAt = core::FromUnixSeconds(p.last_at_unix);
    }
    // Trimming removes the final newline so that last_ compares equal to a fresh encoding. A
    // version 2 file with other spacing loads too, but differs in bytes and is written anew.
    last_ = std::string(core::TrimSpace(*text));
  }
  return core::Ok();
}

core::Result<void> SelectionStore::Remember(const networkpolicy::WGConfig* cfg) {
  if (state_ == nullptr) return core::Fail(NoState());
  if (cfg == nullptr) return core::Ok();
  // Built from nothing on each call, so peers no longer in the configuration drop out of the file
  // and of Selected.
  std::map<std::string, std::string> selection;
  for (const auto& peer : cfg->Peers) {
    const int i = state_->CurrentIndex(peer);
    if (i < 0) continue;
    std::string id = peer.EndpointIdentityAt(static_cast<size_t>(i));
    if (!id.empty()) selection[peer.NodeRef] = std::move(id);
  }
  std::string encoded = EncodeSelection(selection, state_->Transitions.get());
  // Both comparisons are needed: the encoding also covers the statistics, while the second notices
  // that Selected was changed elsewhere although the bytes stayed the same.
  if (encoded == last_ && selection == state_->Selected) return core::Ok();
  if (!writer_) return core::Fail("path selection store has no atomic writer");
  // A failed write returns here, before Selected and last_ are updated, so the next call still
  // sees a difference and writes again.
  ZA_RETURN_IF_ERROR(writer_(kSelectionFile, encoded + "\n", 0600));
  state_->Selected = std::move(selection);
  last_ = std::move(encoded);
  return core::Ok();
}

}  // namespace zanthera::clientpath
