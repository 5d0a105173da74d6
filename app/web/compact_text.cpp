// The compact text form, by reflection over the message's set fields in field-number order.
#include "app/web/compact_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <fmt/format.h>

namespace quorv::web {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Bytes are taken as unsigned so that those from 0x80 up reach the octal branch with their true
// value; 0xc3 becomes \303 and 0x01 becomes \001.
void quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\{:03o}", c);
        }
    }
  }
  out += '"';
}

// Declared ahead because writeValue and write call each other for nested messages.
void write(std::string& out, const Message& m);

// One value of field f (element i of a repeated field, or the single value when i < 0).
void writeValue(std::string& out, const Message& m, const Reflection* r, const FieldDescriptor* f, int i) {
  const bool rep = i >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // fmt's '{}' writes the shortest form that reads back as the same value.
      out += fmt::format("{}", rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += fmt::format("{}", rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enums are written by their value name, e.g. status:FAILED.
      const auto* v = rep ? r->GetRepeatedEnum(m, f, i) : r->GetEnum(m, f);
      out += v->name();
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      quote(out, rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Each inner field ends with its own space, so one set field reads '<id:1 >' and a set but
      // empty message reads '<>'.
      out += '<';
      write(out, rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
      out += '>';
      break;
  }
}

// ListFields yields only set fields, so a message with none writes nothing and CompactText returns
// ''. Repeated elements are all written, zero ones included.
void write(std::string& out, const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // set fields only, by field number
  for (const FieldDescriptor* f : fields) {
    // A repeated field is written once per element with that element's index; any other field is
    // written once, with -1 selecting the singular getter.
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      out += f->name();
      out += ':';
      writeValue(out, m, r, f, f->is_repeated() ? i : -1);
      out += ' ';
    }
  }
}

}  // namespace

std::string CompactText(const Message& m) {
  std::string out;
  write(out, m);
  return out;
}

}  // namespace quorv::web
