#pragma once

// The values that the output writers print: one dynamic model for the JSON
// writers, the YAML writer and the template engine, so that a command builds
// its rows once and every output form sees the same data.
//
//   static const RecordType kRow("main.imageOutputParams",
//                                {{"ID", "id"}, {"Name", "names"}, {"Size", "size"}});
//   Value row = Value::RecordOf(kRow, {Value(id), Value::Strings(names), Value(size)});
//
// Templates address record fields by their names ("{{.Name}}") and map
// entries by their keys; JSON writes records with their JSON keys, in field
// order, and maps with their keys sorted.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/time.h"

namespace cmd::molvar::formats {

// One field of a record type.
struct FieldSpec {
  // The name templates use.
  std::string name;
  // The JSON key; empty means the name.
  std::string json_key;
  // JSON leaves the field out when it is empty: false, zero, an empty text,
  // an empty or nil list or map, null.
  bool omit_empty = false;
  // JSON never writes the field.
  bool json_skip = false;
};

// The shape of a record: its type name, which template errors print, and
// its fields in order. A record type must outlive its values; declare it
// static.
class RecordType {
 public:
  RecordType(std::string name, std::vector<FieldSpec> fields);
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // The index of the field `name`, or -1.
  int Find(std::string_view name) const;

 private:
  std::string name_;
  std::vector<FieldSpec> fields_;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,  // a nil interface, or a nil pointer to a record
    kBool,
    kInt,   // signed integers
    kUint,  // unsigned integers
    kFloat,
    kString,
    kList,  // may be nil (JSON null) as opposed to empty
    kMap,   // text keys; may be nil
    kRecord,
    kTime,
    kDuration,  // nanoseconds; JSON writes the count, templates "1m30s"
    kRawJSON,   // pre-encoded JSON, written as it is (compacted)
  };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  // Null.
  Value() = default;
  Value(bool v) : v_(v) {}  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}                         // NOLINT
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT

  static Value ListOf(List items);
  static Value NilList();
  static Value Strings(const std::vector<std::string>& items);
  static Value MapOf(Map entries);
  static Value NilMap();
  // `fields` has one value per field of `type`, in order.
  static Value RecordOf(const RecordType& type, std::vector<Value> fields);
  // A nil pointer to a record of `type`: prints "<nil>", JSON null.
  static Value NilPointer(const RecordType& type);
  static Value TimeOf(base::Time t);
  static Value DurationOf(base::Duration d);
  static Value RawJSON(std::string json);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  // The text of a kString or the JSON of a kRawJSON.
  const std::string& AsString() const;
  // Null for a nil list or map.
  const List* AsList() const { return std::get<ListBox>(v_).items.get(); }
  const Map* AsMap() const { return std::get<MapBox>(v_).entries.get(); }
  // Of a kRecord: its type and field values; of a nil pointer, the type
  // (null for a nil interface).
  const RecordType* record_type() const;
  const List& fields() const { return std::get<RecordBox>(v_).data->fields; }
  base::Time AsTime() const { return std::get<base::Time>(v_); }
  base::Duration AsDuration() const { return std::get<DurationBox>(v_).ns; }

  // The type's name as template errors print it: "string", "int",
  // "[]interface {}", "map[string]interface {}", the record type's name,
  // "*" and the type's name for a nil pointer, "interface {}" for a nil
  // interface.
  std::string TypeName() const;

 private:
  struct NullBox {
    const RecordType* pointee;
  };
  struct ListBox {
    std::shared_ptr<const List> items;
  };
  struct MapBox {
    std::shared_ptr<const Map> entries;
  };
  struct RecordData {
    const RecordType* type;
    List fields;
  };
  struct RecordBox {
    std::shared_ptr<const RecordData> data;
  };
  struct DurationBox {
    base::Duration ns;
  };
  struct RawBox {
    std::string json;
  };
  // In the order of Kind.
  std::variant<NullBox, bool, int64_t, uint64_t, double, std::string, ListBox, MapBox, RecordBox,
               base::Time, DurationBox, RawBox>
      v_{NullBox{}};
};

// JSON of a value, found by argument-dependent lookup from base::JsonWriter:
// records as objects with their JSON keys in field order, maps with sorted
// keys, nil lists and maps and null as null, times as RFC 3339 texts with
// the fraction's trailing zeros dropped, durations as nanosecond counts.
void WriteJson(base::JsonWriter& w, const Value& v);
bool IsJsonEmpty(const Value& v);

}  // namespace cmd::molvar::formats
