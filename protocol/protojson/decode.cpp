// FromJSON and Unmarshal: a JSON object into a message by reflection.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8.h"
#include "protocol/protojson/protojson.h"
#include "protocol/protojson/text.h"

namespace zanthera::protojson {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Either spelling of a field's name; null for a key the schema does not
// declare.
const FD* FindField(const pb::Descriptor* d, const std::string& key) {
  // Fields are tried in declaration order and the first match on either spelling is returned, at
  // the cost of one scan for each key of the JSON object.
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// from_chars stops at the first character that does not fit and still reports success, so the end
// pointer is compared too: "12x" parses as 12 but is refused. Empty text, a leading blank and a
// leading "+" fail as well.
template <class T>
bool ParseWhole(std::string_view s, T& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// A double that is a whole number inside T's range, converted.
template <class T>
bool WholeDouble(double d, T& out) {
  // Infinity equals its own trunc, so the finite test is needed beside the whole-number test.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The bounds as doubles: the lowest is exact, the highest rounds up to a
  // power of two and is itself out of range.
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (d < lo) return false;
  // For 32-bit types the maximum is exact as a double, so 2147483647.0 passes for int32. For int64
  // the bound has become 2^63, one more than the type holds, so equality must fail too.
  if constexpr (sizeof(T) == 8) {
    if (d >= hi) return false;
  } else {
    if (d > hi) return false;
  }
  // Converting a double outside T's range is undefined behaviour, which is why the bounds are
  // checked first.
  out = static_cast<T>(d);
  return true;
}

// Walks the JSON tree and the message together: Message handles the members of an object and hands
// values to Store or Map, and both come back to Message for nested messages. The first error ends
// the walk. The path travels as an argument, so the object itself holds nothing that changes.
class Decoder {
 public:
  explicit Decoder(const pb::Message& root) : root_name_(root.GetDescriptor()->full_name()) {}

  core::Result<void> Message(const ordered_json& v, pb::Message* msg, const std::string& path) {
    const pb::Descriptor* d = msg->GetDescriptor();
    // Tested before the value's kind, so such a type is named in the error even when its JSON
    // value is a string or a number. A null for a singular field of such a type is skipped by the
    // caller and does not get here.
    if (d->file()->package() == "google.protobuf") {
      return Fail(path, "well-known type " + d->full_name() + " is not supported");
    }
    if (!v.is_object()) return Fail(path, std::string("expected an object, got ") + v.type_name());
    const pb::Reflection* r = msg->GetReflection();
    // Fields met so far in this object, including those given as null. It serves both the
    // duplicate test and the oneof test below.
    std::vector<const FD*> seen;
    for (const auto& [key, val] : v.items()) {
      const FD* f = FindField(d, key);
      if (f == nullptr) continue;  // keys the schema does not declare are ignored
      std::string fpath = path.empty() ? f->json_name() : path + "." + f->json_name();
      // A key resolves to its schema field first, so "user_rules" and "userRules" give the same
      // descriptor pointer and collide here.
      for (const FD* s : seen) {
        if (s == f) return Fail(fpath, "field is given twice");
      }
      // Recorded before the null test, so a null under one name still counts as the field's first
      // appearance.
      seen.push_back(f);
      if (val.is_null()) continue;  // null: not set
      if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
        for (const FD* s : seen) {
          // HasField leaves out members that were given as null: {"worker": null, "edge": {}} is
          // accepted, while two members with values are refused. Without this test the second
          // setter would silently clear the first member.
          if (s != f && s->real_containing_oneof() == o && r->HasField(*msg, s)) {
            return Fail(fpath, "oneof " + o->name() + " already has " + s->json_name());
          }
        }
      }
      // A map field also reports is_repeated, so this case has to come first.
      if (f->is_map()) {
        ZA_RETURN_IF_ERROR(Map(val, msg, f, fpath));
      } else if (f->is_repeated()) {
        if (!val.is_array()) return Fail(fpath, std::string("expected an array, got ") + val.type_name());
        for (size_t k = 0; k < val.size(); ++k) {
          ZA_RETURN_IF_ERROR(Store(val[k], msg, f, /*add=*/true, fpath + "[" + std::to_string(k) + "]"));
        }
      } else {
        ZA_RETURN_IF_ERROR(Store(val, msg, f, /*add=*/false, fpath));
      }
    }
    return core::Ok();
  }

 private:
  // The path is empty only at the root, where the text goes straight from the message name to the
  // reason. Returning std::unexpected lets functions with different result types return this
  // directly.
  std::unexpected<core::Err> Fail(const std::string& path, const std::string& what) const {
    return core::Fail("unmarshal " + root_name_ + ": " + (path.empty() ? what : path + ": " + what));
  }

  std::unexpected<core::Err> WrongType(const std::string& path, const char* want, const ordered_json& v) const {
    return Fail(path, std::string("expected ") + want + ", got " + v.type_name());
  }

  template <class T>
  core::Result<T> Integer(const ordered_json& v, const std::string& path) const {
    T out{};
    // Must come before the signed case: is_number_integer is also true for unsigned values, and
    // reading one above 2^63 - 1 as int64_t would change its value.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(path, "number out of range: " + std::to_string(u));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      // The upper bound is compared as unsigned because uint64's maximum does not fit int64_t; the
      // i > 0 guard keeps negative values out of that conversion. For an unsigned T the lowest
      // value is 0, so -1 fails the first test.
      if (i < static_cast<int64_t>(std::numeric_limits<T>::lowest()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return Fail(path, "number out of range: " + std::to_string(i));
      }
      return static_cast<T>(i);
    }
    if (v.is_number_float()) {
      if (!WholeDouble(v.get<double>(), out))
        return Fail(path, "not a whole number in range: " + core::EncodeJSONCompact(v));
      return out;
    }
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      // The integer parse comes first so that 64-bit text keeps all its digits:
      // "18446744073709551615" has no exact double. The double parse then serves spellings such as
      // "1.0e3", which gives 1000.
      if (ParseWhole(s, out)) return out;
      double d;
      if (ParseWhole(s, d) && WholeDouble(d, out)) return out;
      return Fail(path, "not a whole number in range: \"" + s + "\"");
    }
    return WrongType(path, "a number", v);
  }

  core::Result<double> Floating(const ordered_json& v, bool is_float, const std::string& path) const {
    double d;
    if (v.is_number()) {
      d = v.get<double>();
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (s == "Infinity") return std::numeric_limits<double>::infinity();
      if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
      // from_chars also reads "inf" and "nan", so the finite test limits the non-finite values to
      // the three exact spellings above.
      if (!ParseWhole(s, d) || !std::isfinite(d)) return Fail(path, "not a number: \"" + s + "\"");
    } else {
      return WrongType(path, "a number", v);
    }
    // Keeps the cast to float in Store within range. The infinities and NaN given as strings have
    // already returned and are not measured here.
    if (is_float && std::fabs(d) > std::numeric_limits<float>::max()) {
      return Fail(path, "number out of range for float: " + core::EncodeJSONCompact(v));
    }
    return d;
  }

  core::Result<int> Enum(const ordered_json& v, const FD* f, const std::string& path) const {
    // A string is looked up only as a name, so "3" is refused while the number 3 is accepted.
    // Numbers are not checked against the enum's declared values.
    if (v.is_string()) {
      const auto& name = v.get_ref<const std::string&>();
      const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByName(name);
      if (ev == nullptr) {
        return Fail(path, "unknown value \"" + name + "\" for enum " + f->enum_type()->full_name());
      }
      return ev->number();
    }
    if (v.is_number()) return Integer<int32_t>(v, path);
    return WrongType(path, "an enum name or number", v);
  }

  core::Result<std::string> Text(const ordered_json& v, const FD* f, const std::string& path) const {
    if (!v.is_string()) return WrongType(path, "a string", v);
    const auto& s = v.get_ref<const std::string&>();
    // Bytes and string fields share one cpp_type, so the declared type separates them. Only text
    // has to be UTF-8; decoded bytes may hold anything.
    if (f->type() == FD::TYPE_BYTES) {
      auto bytes = core::Base64Decode(s);
      if (!bytes) return Fail(path, "not base64");
      return *std::move(bytes);
    }
    if (!core::ValidUTF8(s)) return Fail(path, "string is not valid UTF-8");
    return s;
  }

  // Sets the singular field `f`, or appends to the repeated field `f` when
  // `add` is true.
  core::Result<void> Store(const ordered_json& v, pb::Message* msg, const FD* f, bool add, const std::string& path) {
    const pb::Reflection* r = msg->GetReflection();
    // Message drops null for a whole field and Map refuses it for a value, so list elements are
    // the case left to refuse here.
    if (add && v.is_null()) return Fail(path, "null is not a list element");
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        ZA_ASSIGN_OR_RETURN(int32_t x, Integer<int32_t>(v, path));
        add ? r->AddInt32(msg, f, x) : r->SetInt32(msg, f, x);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        ZA_ASSIGN_OR_RETURN(uint32_t x, Integer<uint32_t>(v, path));
        add ? r->AddUInt32(msg, f, x) : r->SetUInt32(msg, f, x);
        break;
      }
      case FD::CPPTYPE_INT64: {
        ZA_ASSIGN_OR_RETURN(int64_t x, Integer<int64_t>(v, path));
        add ? r->AddInt64(msg, f, x) : r->SetInt64(msg, f, x);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        ZA_ASSIGN_OR_RETURN(uint64_t x, Integer<uint64_t>(v, path));
        add ? r->AddUInt64(msg, f, x) : r->SetUInt64(msg, f, x);
        break;
      }
      case FD::CPPTYPE_DOUBLE: {
        ZA_ASSIGN_OR_RETURN(double x, Floating(v, false, path));
        add ? r->AddDouble(msg, f, x) : r->SetDouble(msg, f, x);
        break;
      }
      case FD::CPPTYPE_FLOAT: {
        ZA_ASSIGN_OR_RETURN(double x, Floating(v, true, path));
        add ? r->AddFloat(msg, f, static_cast<float>(x)) : r->SetFloat(msg, f, static_cast<float>(x));
        break;
      }
      case FD::CPPTYPE_BOOL: {
        // No conversion is tried: "yes", "true" in quotes, 0 and 1 are refused.
        if (!v.is_boolean()) return WrongType(path, "true or false", v);
        add ? r->AddBool(msg, f, v.get<bool>()) : r->SetBool(msg, f, v.get<bool>());
        break;
      }
      case FD::CPPTYPE_ENUM: {
        ZA_ASSIGN_OR_RETURN(int x, Enum(v, f, path));
        add ? r->AddEnumValue(msg, f, x) : r->SetEnumValue(msg, f, x);
        break;
      }
      case FD::CPPTYPE_STRING: {
        ZA_ASSIGN_OR_RETURN(std::string x, Text(v, f, path));
        add ? r->AddString(msg, f, std::move(x)) : r->SetString(msg, f, std::move(x));
        break;
      }
      case FD::CPPTYPE_MESSAGE: {
        // The submessage exists before its content is read, so {} gives a present, empty message,
        // and an error further down leaves a partly filled one behind.
        pb::Message* sub = add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
        ZA_RETURN_IF_ERROR(Message(v, sub, path));
        break;
      }
    }
    return core::Ok();
  }

  core::Result<void> Map(const ordered_json& v, pb::Message* msg, const FD* f, const std::string& path) {
    if (!v.is_object()) return WrongType(path, "an object", v);
    const FD* key_f = f->message_type()->map_key();
    const FD* value_f = f->message_type()->map_value();
    for (const auto& [key, val] : v.items()) {
      std::string epath = path + "[" + key + "]";
      // Reflection shows a map as a repeated field of entry messages with a key and a value field,
      // so each JSON member becomes one added entry filled through Store.
      pb::Message* entry = msg->GetReflection()->AddMessage(msg, f);
      const pb::Reflection* re = entry->GetReflection();
      // JSON keys are always text, so each key type needs its own reading. An integer key is
      // wrapped as a JSON string to go through Integer, which is how the key "x" gets the error
      // "not a whole number in range".
      if (key_f->cpp_type() == FD::CPPTYPE_BOOL) {
        if (key != "true" && key != "false") return Fail(epath, "map key is not true or false");
        re->SetBool(entry, key_f, key == "true");
      } else if (key_f->cpp_type() == FD::CPPTYPE_STRING) {
        if (!core::ValidUTF8(key)) return Fail(epath, "map key is not valid UTF-8");
        re->SetString(entry, key_f, key);
      } else {
        // Integer keys: the same rules as an integer given as a string.
        ZA_RETURN_IF_ERROR(Store(ordered_json(key), entry, key_f, false, epath));
      }
      // Store refuses null only when it appends, and here it sets a singular field, so the test
      // belongs to Map.
      if (val.is_null()) return Fail(epath, "null is not a map value");
      ZA_RETURN_IF_ERROR(Store(val, entry, value_f, false, epath));
    }
    return core::Ok();
  }

  std::string root_name_;
};

}  // namespace

[[nodiscard]] core::Result<void> FromJSON(const ordered_json& value, google::protobuf::Message* msg) {
  // Repeated fields are appended to and null leaves a field alone, so content from an earlier read
  // would otherwise mix with the new one.
  msg->Clear();
  return Decoder(*msg).Message(value, msg, "");
}

[[nodiscard]] core::Result<void> Unmarshal(std::string_view text, google::protobuf::Message* msg) {
  // A parser error returns before FromJSON runs, so in that case msg still holds its old content.
  ZA_ASSIGN_OR_RETURN(ordered_json tree, core::ParseJSON(text));
  return FromJSON(tree, msg);
}

}  // namespace zanthera::protojson
