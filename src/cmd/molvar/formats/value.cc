/*
 * Builds the dynamic values, names their types and writes them as JSON. The factories put lists,
 * maps and records behind shared pointers to const data, so copies of a value share their contents
 * and can't change them. A null pointer inside a list or map marks it as nil, which the JSON
 * output keeps apart from empty. WriteJson recurses through the containers and asks IsJsonEmpty
 * which optional record fields to drop.
 */
#include "cmd/molvar/formats/value.h"

#include <utility>

#include "base/time_json.h"

namespace cmd::molvar::formats {

RecordType::RecordType(std::string name, std::vector<FieldSpec> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

// Compares the names one after another, so with a duplicate name the first field wins.
int RecordType::Find(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// The pointer is set even for an empty list, so JSON shows "[]" here and null for NilList.
Value Value::ListOf(List items) {
  Value v;
  v.v_ = ListBox{std::make_shared<const List>(std::move(items))};
  return v;
}

// Leaves the shared pointer empty; AsList then returns null, and callers must test for that before
// they read items.
Value Value::NilList() {
  Value v;
  v.v_ = ListBox{};
  return v;
}

// Goes through ListOf, so no items give an empty list and not a nil one.
Value Value::Strings(const std::vector<std::string>& items) {
  List list;
  list.reserve(items.size());
  for (const auto& s : items) list.emplace_back(s);
  return ListOf(std::move(list));
}

Value Value::MapOf(Map entries) {
  Value v;
  v.v_ = MapBox{std::make_shared<const Map>(std::move(entries))};
  return v;
}

// The map counterpart of NilList: AsMap returns null and JSON writes null, not "{}".
Value Value::NilMap() {
  Value v;
  v.v_ = MapBox{};
  return v;
}

Value Value::RecordOf(const RecordType& type, std::vector<Value> fields) {
  // Missing fields become null and surplus ones are dropped. WriteJson relies on the equal sizes
  // when it uses one index for both the values and the field specs.
  fields.resize(type.fields().size());
  Value v;
  // Stores the address of the type, not a copy.
  v.v_ = RecordBox{std::make_shared<const RecordData>(RecordData{&type, std::move(fields)})};
  return v;
}

// Has the kind of a plain null but remembers the type, so TypeName can say "*main.Inner" instead
// of "interface {}".
Value Value::NilPointer(const RecordType& type) {
  Value v;
  v.v_ = NullBox{&type};
  return v;
}

Value Value::TimeOf(base::Time t) {
  Value v;
  v.v_ = t;
  return v;
}

Value Value::DurationOf(base::Duration d) {
  Value v;
  v.v_ = DurationBox{d};
  return v;
}

// The text is stored without a check that it is JSON.
Value Value::RawJSON(std::string json) {
  Value v;
  v.v_ = RawBox{std::move(json)};
  return v;
}

// Accepts two kinds; for the others std::get throws std::bad_variant_access.
const std::string& Value::AsString() const {
  if (kind() == Kind::kRawJSON) return std::get<RawBox>(v_).json;
  return std::get<std::string>(v_);
}

const RecordType* Value::record_type() const {
  if (kind() == Kind::kNull) return std::get<NullBox>(v_).pointee;
  return std::get<RecordBox>(v_).data->type;
}

// Names the container and not its contents, so a list made by Strings is still "[]interface {}".
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull: {
      const RecordType* t = record_type();
      return t ? "*" + t->name() : "interface {}";
    }
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return record_type()->name();
    case Kind::kTime:
      return "time.Time";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kRawJSON:
      return "json.RawMessage";
  }
  return "";
}

void WriteJson(base::JsonWriter& w, const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(v.AsBool());
      return;
    case Kind::kInt:
      w.Int(v.AsInt());
      return;
    case Kind::kUint:
      w.Uint(v.AsUint());
      return;
    case Kind::kFloat:
      w.Double(v.AsFloat());
      return;
    case Kind::kString:
      w.String(v.AsString());
      return;
    case Kind::kList: {
      const Value::List* items = v.AsList();
      if (items == nullptr) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const Value& e : *items) WriteJson(w, e);
      w.EndArray();
      return;
    }
    case Kind::kMap: {
      const Value::Map* entries = v.AsMap();
      if (entries == nullptr) {
        w.Null();
        return;
      }
      w.BeginObject();
      for (const auto& [k, e] : *entries) {
        w.Key(k);
        WriteJson(w, e);
      }
      w.EndObject();
      return;
    }
    case Kind::kRecord: {
      const RecordType* type = v.record_type();
      const Value::List& fields = v.fields();
      w.BeginObject();
      for (size_t i = 0; i < fields.size(); ++i) {
        const FieldSpec& f = type->fields()[i];
        // Must come before the key is written, because a key without a value would break the
        // object.
        if (f.json_skip || (f.omit_empty && IsJsonEmpty(fields[i]))) continue;
        // A field {"ID", "id"} is written as "id", while {"X"} with no JSON key is written as "X".
        w.Key(f.json_key.empty() ? f.name : f.json_key);
        WriteJson(w, fields[i]);
      }
      w.EndObject();
      return;
    }
    case Kind::kTime:
      base::WriteJson(w, v.AsTime());
      return;
    case Kind::kDuration:
      w.Int(v.AsDuration());
      return;
    case Kind::kRawJSON:
      // An empty message is no JSON at all; the system's encoder writes null.
      w.Raw(v.AsString());
      return;
  }
}

// Applies to record fields marked omit_empty; list items and map entries are written even when
// empty. Records and times don't count as empty, whatever they hold.
bool IsJsonEmpty(const Value& v) {
  using Kind = Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return !v.AsBool();
    case Kind::kInt:
      return v.AsInt() == 0;
    case Kind::kUint:
      return v.AsUint() == 0;
    case Kind::kFloat:
      return v.AsFloat() == 0;
    case Kind::kString:
    case Kind::kRawJSON:
      // Looks at the length of the text, so raw JSON such as "null" or "{}" is not empty.
      return v.AsString().empty();
    case Kind::kList:
      return v.AsList() == nullptr || v.AsList()->empty();
    case Kind::kMap:
      return v.AsMap() == nullptr || v.AsMap()->empty();
    case Kind::kDuration:
      return v.AsDuration() == 0;
    case Kind::kRecord:
    case Kind::kTime:
      return false;
  }
  return false;
}

}  // namespace cmd::molvar::formats
