// ToJSON and Marshal: a message's fields by reflection, in declaration order.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/base64.h"
#include "core/utf8.h"
#include "protocol/protojson/protojson.h"
#include "protocol/protojson/text.h"

namespace zanthera::protojson {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

std::string Join(const std::string& path, const std::string& name) { return path.empty() ? name : path + "." + name; }

bool IsWellKnown(const pb::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

// A float or double value as the tree holds it: whole numbers as integers so
// that every JSON writer spells them without a fraction; the others as the
// double nearest the shortest text of the value (for a float, the shortest
// float text, so that 0.1f stays "0.1").
ordered_json FloatingValue(double v, bool is_float) {
  // JSON has no number for NaN or the infinities, so they become strings.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Negative zero stays a double because an integer would lose its sign. The limits lie just
  // inside int64's range of about 9.22e18, which keeps the cast defined; 1e21 therefore stays a
  // double.
  if (v == std::trunc(v) && !(v == 0 && std::signbit(v)) && v >= -9.2e18 && v <= 9.2e18) {
    return static_cast<int64_t>(v);
  }
  if (is_float) {
    // Widening 0.1f directly would give 0.10000000149011612. Going through the float's text and
    // reading it back gives the double 0.1.
    std::string text = FormatFloat(static_cast<float>(v));
    std::from_chars(text.data(), text.data() + text.size(), v);
  }
  return v;
}

// Builds the tree depth first: Message visits the fields, Value converts one value and Map one
// map, and both return to Message for nested messages. It keeps references to the root message and
// the options, so both must outlive it.
class Encoder {
 public:
  Encoder(const pb::Message& root, const Options& options) : root_(root), options_(options) {}

  core::Result<ordered_json> Message(const pb::Message& msg, const std::string& path) {
    const pb::Descriptor* d = msg.GetDescriptor();
    if (IsWellKnown(d)) {
      return std::unexpected(Fail(path, "well-known type " + d->full_name() + " is not supported"));
    }
    const pb::Reflection* r = msg.GetReflection();
    ordered_json out = ordered_json::object();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      std::string fpath = Join(path, f->json_name());
      // HasField may not be called on a repeated field, so lists and maps are judged by their
      // size.
      if (!options_.EmitUnpopulated && (f->is_repeated() ? r->FieldSize(msg, f) == 0 : !r->HasField(msg, f))) {
        continue;  // for proto3 scalars HasField means "not the default value"
      }
      if (f->is_map()) {
        // Maps are tested before lists because a map field also reports is_repeated. Assigning
        // through out[...] adds the key at the end, so members keep the order of this loop.
        ZA_ASSIGN_OR_RETURN(out[f->json_name()], Map(msg, f, fpath));
      } else if (f->is_repeated()) {
        ordered_json list = ordered_json::array();
        int n = r->FieldSize(msg, f);
        for (int k = 0; k < n; ++k) {
          ZA_ASSIGN_OR_RETURN(ordered_json item, Value(msg, f, k, fpath + "[" + std::to_string(k) + "]"));
          list.push_back(std::move(item));
        }
        out[f->json_name()] = std::move(list);
      } else if (f->real_containing_oneof() != nullptr && !r->HasField(msg, f)) {
        // real_containing_oneof does not count the synthetic oneof behind a proto3 optional field,
        // so an unset optional scalar goes on to be printed with its default value.
        continue;  // an unset oneof member is left out
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE && !r->HasField(msg, f)) {
        // Reading an unset message field yields the default instance. Descending into it would
        // never end for a message type that contains itself, so null stops the walk here.
        out[f->json_name()] = nullptr;
      } else {
        ZA_ASSIGN_OR_RETURN(out[f->json_name()], Value(msg, f, -1, fpath));
      }
    }
    return out;
  }

 private:
  // Returns the bare error, so callers wrap it in std::unexpected.
  core::Err Fail(const std::string& path, const std::string& what) const {
    return core::Err("marshal " + root_.GetDescriptor()->full_name() + ": " +
                     (path.empty() ? what : path + ": " + what));
  }

  // One value of field `f`: element `index` of a repeated field, or the
  // singular value when index is -1.
  core::Result<ordered_json> Value(const pb::Message& msg, const FD* f, int index, const std::string& path) {
    const pb::Reflection* r = msg.GetReflection();
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f);
      case FD::CPPTYPE_UINT32:
        return rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f);
      case FD::CPPTYPE_INT64:
        // Written as text because readers that hold numbers as doubles lose digits above 2^53.
        return std::to_string(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
      case FD::CPPTYPE_UINT64:
        return std::to_string(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
      case FD::CPPTYPE_DOUBLE:
        return FloatingValue(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f), false);
      case FD::CPPTYPE_FLOAT:
        return FloatingValue(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f), true);
      case FD::CPPTYPE_BOOL:
        return rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f);
      case FD::CPPTYPE_ENUM: {
        int number = rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
        const pb::EnumValueDescriptor* v = f->enum_type()->FindValueByNumber(number);
        if (v == nullptr) return number;
        return v->name();
      }
      case FD::CPPTYPE_STRING: {
        // The reference returned below may point into scratch, so scratch has to live as long as s
        // is used.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(msg, f, index, &scratch) : r->GetStringReference(msg, f, &scratch);
        // Bytes are encoded before the UTF-8 test because they need not be text.
        if (f->type() == FD::TYPE_BYTES) return core::Base64Encode(s);
        if (!core::ValidUTF8(s)) return std::unexpected(Fail(path, "string is not valid UTF-8"));
        return s;
      }
      case FD::CPPTYPE_MESSAGE:
        return Message(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f), path);
    }
    return std::unexpected(Fail(path, "field type has no JSON form"));
  }

  // A map field: an object whose keys are the entries' keys in their text
  // form, sorted by key so that the output does not depend on hash order.
  core::Result<ordered_json> Map(const pb::Message& msg, const FD* f, const std::string& path) {
    const pb::Reflection* r = msg.GetReflection();
    const FD* key_f = f->message_type()->map_key();
    const FD* value_f = f->message_type()->map_value();
    // Sorting pointers leaves the entries in the message where they are.
    std::vector<const pb::Message*> entries;
    for (int k = 0; k < r->FieldSize(msg, f); ++k) entries.push_back(&r->GetRepeatedMessage(msg, f, k));
    // Keys are compared by type, so the number 9 sorts before 10, although as text "10" would come
    // first. String keys fall to the default case.
    auto less = [key_f](const pb::Message* a, const pb::Message* b) {
      const pb::Reflection* ra = a->GetReflection();
      switch (key_f->cpp_type()) {
        case FD::CPPTYPE_INT32:
          return ra->GetInt32(*a, key_f) < ra->GetInt32(*b, key_f);
        case FD::CPPTYPE_UINT32:
          return ra->GetUInt32(*a, key_f) < ra->GetUInt32(*b, key_f);
        case FD::CPPTYPE_INT64:
          return ra->GetInt64(*a, key_f) < ra->GetInt64(*b, key_f);
        case FD::CPPTYPE_UINT64:
          return ra->GetUInt64(*a, key_f) < ra->GetUInt64(*b, key_f);
        case FD::CPPTYPE_BOOL:
          return ra->GetBool(*a, key_f) < ra->GetBool(*b, key_f);
        default:
          return ra->GetString(*a, key_f) < ra->GetString(*b, key_f);
      }
    };
    // The tree keeps insertion order, so this order is the printed one. Entries with equal keys
    // stay in message order, and as out[key] is assigned for each, the last value stands.
    std::stable_sort(entries.begin(), entries.end(), less);
    ordered_json out = ordered_json::object();
    for (const pb::Message* e : entries) {
      const pb::Reflection* re = e->GetReflection();
      std::string key;
      switch (key_f->cpp_type()) {
        case FD::CPPTYPE_INT32:
          key = std::to_string(re->GetInt32(*e, key_f));
          break;
        case FD::CPPTYPE_UINT32:
          key = std::to_string(re->GetUInt32(*e, key_f));
          break;
        case FD::CPPTYPE_INT64:
          key = std::to_string(re->GetInt64(*e, key_f));
          break;
        case FD::CPPTYPE_UINT64:
          key = std::to_string(re->GetUInt64(*e, key_f));
          break;
        case FD::CPPTYPE_BOOL:
          key = re->GetBool(*e, key_f) ? "true" : "false";
          break;
        default:
          key = re->GetString(*e, key_f);
          // The key cannot be quoted in the error since it is not valid text, so the path ends at
          // the map field.
          if (!core::ValidUTF8(key)) return std::unexpected(Fail(path, "map key is not valid UTF-8"));
      }
      std::string vpath = path + "[" + key + "]";
      if (value_f->cpp_type() == FD::CPPTYPE_MESSAGE && !re->HasField(*e, value_f)) {
        // An entry whose value was never set holds the empty message.
        ZA_ASSIGN_OR_RETURN(out[key], Message(re->GetMessage(*e, value_f), vpath));
      } else {
        ZA_ASSIGN_OR_RETURN(out[key], Value(*e, value_f, -1, vpath));
      }
    }
    return out;
  }

  // Needed only for the message name in errors, which is the outermost one however deep the fault
  // lies.
  const pb::Message& root_;
  const Options& options_;
};

}  // namespace

[[nodiscard]] core::Result<ordered_json> ToJSON(const google::protobuf::Message& msg, const Options& options) {
  return Encoder(msg, options).Message(msg, "");
}

[[nodiscard]] core::Result<std::string> Marshal(const google::protobuf::Message& msg, Layout layout,
                                                const Options& options) {
  // Text is always made from the tree, so Marshal and ToJSON cannot differ in which fields they
  // show.
  ZA_ASSIGN_OR_RETURN(ordered_json tree, ToJSON(msg, options));
  return Write(tree, layout);
}

}  // namespace zanthera::protojson
