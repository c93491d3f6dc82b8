/*
 * Fills protobuf configuration messages from JSON files by walking message descriptors, so a new
 * field of a supported type needs no code here. A load opens the file, reads it whole, parses its
 * first JSON value and passes that to ReadMessageJson. That function looks up each field of the
 * descriptor in the object and hands it to ReadMap or ReadValue, and ReadValue calls back into it
 * for nested messages. The first error stops the walk and leaves the message partly filled; the
 * loaders then return the error and drop the message.
 */
#include "cmd/ostrelctl/config.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace cmd::ostrelctl {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Reads a scalar of C++ type T through the lenient reader, which words the
// range and kind errors.
template <typename T>
base::Result<T> Scalar(const base::Json& v, std::string_view field) {
  T out{};
  TRY(base::ReadJsonValue(v, &out, field));
  return out;
}

// Reads one value (an element of a repeated field, or a singular field) of
// `f`'s type. `add` selects the repeated setters.
base::Result<> ReadValue(const base::Json& v, Message* msg, const FieldDescriptor* f, bool add) {
  // Setters go through reflection because the message type is known only at run time. The C++ type
  // read must match the setter in each case, since reflection aborts the process on a mismatch.
  const Reflection* r = msg->GetReflection();
  const std::string& name = f->name();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto x = TRY(Scalar<int32_t>(v, name));
      add ? r->AddInt32(msg, f, x) : r->SetInt32(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto x = TRY(Scalar<int64_t>(v, name));
      add ? r->AddInt64(msg, f, x) : r->SetInt64(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto x = TRY(Scalar<uint32_t>(v, name));
      add ? r->AddUInt32(msg, f, x) : r->SetUInt32(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto x = TRY(Scalar<uint64_t>(v, name));
      add ? r->AddUInt64(msg, f, x) : r->SetUInt64(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto x = TRY(Scalar<double>(v, name));
      add ? r->AddDouble(msg, f, x) : r->SetDouble(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto x = TRY(Scalar<float>(v, name));
      add ? r->AddFloat(msg, f, x) : r->SetFloat(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto x = TRY(Scalar<bool>(v, name));
      add ? r->AddBool(msg, f, x) : r->SetBool(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enumerations travel as plain 32-bit numbers; proto3 keeps values it
      // has no name for.
      auto x = TRY(Scalar<int32_t>(v, name));
      add ? r->AddEnumValue(msg, f, x) : r->SetEnumValue(msg, f, x);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Bytes and text fields share one C++ type, so only the declared type tells them apart.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        return base::Error::Format("Internal error: bytes field {} is not read from JSON", name);
      }
      auto x = TRY(Scalar<std::string>(v, name));
      add ? r->AddString(msg, f, std::move(x)) : r->SetString(msg, f, std::move(x));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Creating the submessage marks a singular field as present, so an empty object still
      // differs from an absent key.
      Message* sub = add ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      // A null element of a list stands for an empty message.
      if (!v.is_null()) TRY(ReadMessageJson(v, sub, name));
      break;
    }
  }
  return base::Ok();
}

// The JSON form of a field's zero value.
base::Json ZeroOf(const FieldDescriptor* f) {
  // Numbers and enumerations share the default of 0. A message gives JSON null, which ReadValue
  // turns into an empty submessage, so a null in a list keeps its position: ["a", null, "b"]
  // becomes "a", "", "b".
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return false;
    case FieldDescriptor::CPPTYPE_STRING:
      return "";
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return base::Json();
    default:
      return 0;
  }
}

base::Result<> ReadMap(const base::Json& v, Message* msg, const FieldDescriptor* f) {
  if (!v.is_object()) return base::JsonTypeMismatch(f->name(), v, "map");
  // Protobuf models a map as repeated entry messages with a key and a value field; both
  // descriptors come from that entry type.
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return base::Error::Format("Internal error: map {} has keys that are not text", f->name());
  }
  for (const auto& [k, e] : v.items()) {
    // Entries are added to what the map already holds, whereas a list is cleared first.
    Message* entry = msg->GetReflection()->AddMessage(msg, f);
    entry->GetReflection()->SetString(entry, key, k);
    // A null value leaves the entry with its key and the default value: {"y": null} gives "y" ->
    // "". Errors in a value name the entry's own field, "value", and not the map or the key.
    if (!e.is_null()) TRY(ReadValue(e, entry, value, false));
  }
  return base::Ok();
}

}  // namespace

base::Result<> ReadMessageJson(const base::Json& v, Message* msg, std::string_view field) {
  if (!v.is_object()) return base::JsonTypeMismatch(field, v, "object");
  const auto* d = msg->GetDescriptor();
  // Walking the descriptor and not the object is what makes unknown keys harmless: they are never
  // looked up.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const base::Json* m = base::FindMember(v, f->name());
    if (m == nullptr || m->is_null()) continue;
    // The map test has to come first, because a map field also counts as repeated and would
    // otherwise be expected to be a JSON list.
    if (f->is_map()) {
      TRY(ReadMap(*m, msg, f));
    } else if (f->is_repeated()) {
      if (!m->is_array()) return base::JsonTypeMismatch(f->name(), *m, "list");
      // A list replaces what the field held.
      msg->GetReflection()->ClearField(msg, f);
      for (const base::Json& e : *m) {
        // A null element of a list stands for the element's zero value.
        TRY(ReadValue(e.is_null() ? ZeroOf(f) : e, msg, f, true));
      }
    } else {
      TRY(ReadValue(*m, msg, f, false));
    }
  }
  return base::Ok();
}

base::Result<base::Fd> openFile(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  // Only a missing file gets the special wording. An empty path ends here too, as open reports it
  // as not existing; other errors pass through unchanged.
  if (!fd.ok() && fd.error().IsNotExist()) {
    return base::Error::Format("config at {} not found", path);
  }
  return fd;
}

namespace {

template <typename T>
base::Result<T> LoadConfig(const std::string& path) {
  base::Fd fd = TRY(openFile(path));
  // A directory opens for reading without error and fails only at this step.
  std::string text = TRY(base::ReadAll(fd.get()));
  base::Json v = TRY(base::ParseFirstJson(text));
  T config;
  TRY(ReadMessageJson(v, &config));
  return config;
}

}  // namespace

base::Result<runtime::PodSandboxConfig> loadPodSandboxConfig(const std::string& path) {
  return LoadConfig<runtime::PodSandboxConfig>(path);
}

base::Result<runtime::ContainerConfig> loadContainerConfig(const std::string& path) {
  return LoadConfig<runtime::ContainerConfig>(path);
}

}  // namespace cmd::ostrelctl
