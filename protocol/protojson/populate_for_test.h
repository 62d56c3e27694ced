#pragma once
// For tests only: fills every field of a message by reflection with a
// distinct non-zero value, so that each field shows up on the wire and in
// JSON. Header-only; needs nothing but libprotobuf.
//
//   zanthera::v1::Worker w;
//   zanthera::protojson::testsupport::Populate(&w);
//
// Singular fields get one value, repeated fields two, maps one entry; of each
// oneof only the first member is set. Nested messages are filled down to
// `depth` levels (an absent message below that). Values come from a counter,
// so two fields never hold the same number or text.

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace zanthera::protojson::testsupport {

namespace detail {

inline void PopulateValue(google::protobuf::Message* msg, const google::protobuf::FieldDescriptor* f, bool add,
                          int depth, int& counter);

inline void PopulateMessage(google::protobuf::Message* msg, int depth, int& counter) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = msg->GetDescriptor();
  const google::protobuf::Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (const auto* o = f->real_containing_oneof(); o != nullptr && o->field(0) != f) continue;
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE && depth <= 0) continue;
    if (f->is_map()) {
      google::protobuf::Message* entry = r->AddMessage(msg, f);
      PopulateValue(entry, f->message_type()->map_key(), false, depth, counter);
      PopulateValue(entry, f->message_type()->map_value(), false, depth - 1, counter);
    } else if (f->is_repeated()) {
      PopulateValue(msg, f, true, depth - 1, counter);
      PopulateValue(msg, f, true, depth - 1, counter);
    } else {
      PopulateValue(msg, f, false, depth - 1, counter);
    }
  }
}

inline void PopulateValue(google::protobuf::Message* msg, const google::protobuf::FieldDescriptor* f, bool add,
                          int depth, int& counter) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg->GetReflection();
  int n = ++counter;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      add ? r->AddInt32(msg, f, -n) : r->SetInt32(msg, f, -n);
      break;
    case FD::CPPTYPE_UINT32:
      add ? r->AddUInt32(msg, f, n) : r->SetUInt32(msg, f, n);
      break;
    case FD::CPPTYPE_INT64: {
      int64_t v = -(int64_t{1} << 40) - n;
      add ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
      break;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t v = (uint64_t{1} << 60) + n;
      add ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
      break;
    }
    case FD::CPPTYPE_DOUBLE:
      add ? r->AddDouble(msg, f, n + 0.25) : r->SetDouble(msg, f, n + 0.25);
      break;
    case FD::CPPTYPE_FLOAT:
      add ? r->AddFloat(msg, f, n + 0.5f) : r->SetFloat(msg, f, n + 0.5f);
      break;
    case FD::CPPTYPE_BOOL:
      add ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
      break;
    case FD::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      int number = e->value(e->value_count() - 1)->number();
      add ? r->AddEnumValue(msg, f, number) : r->SetEnumValue(msg, f, number);
      break;
    }
    case FD::CPPTYPE_STRING: {
      std::string v = f->type() == FD::TYPE_BYTES ? std::string("\x01\xfe", 2) + std::to_string(n)
                                                  : "s" + std::to_string(n) + " <é&>";
      add ? r->AddString(msg, f, v) : r->SetString(msg, f, v);
      break;
    }
    case FD::CPPTYPE_MESSAGE: {
      google::protobuf::Message* sub = add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      PopulateMessage(sub, depth, counter);
      break;
    }
  }
}

}  // namespace detail

inline void Populate(google::protobuf::Message* msg, int depth = 3) {
  int counter = 0;
  detail::PopulateMessage(msg, depth, counter);
}

}  // namespace zanthera::protojson::testsupport
