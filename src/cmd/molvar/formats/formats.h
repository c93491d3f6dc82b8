#pragma once

// The output writers of the listing commands: one value or a list of values
// as indented JSON, one value as YAML, one value through a user template,
// and rows through a template into an aligned table.
//
//   formats::StdoutTemplateArray w(std::move(rows), format, kImageHeaders);
//   return w.Out();
//
// A template that is longer than four characters and starts with "table"
// gets a header row: the rest of it, trimmed, executed on the header map
// (so "{{.ID}}" prints the ID column's title). Every blank of a table or
// row template separates columns, inside actions and string literals too.
// Writers print to standard output unless `Stdout` names another stream.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmd/molvar/formats/template.h"
#include "cmd/molvar/formats/value.h"

namespace cmd::molvar::formats {

// A row type's column titles by field name.
using HeaderMap = std::map<std::string, std::string>;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<> Out() = 0;

  // Where Out writes; null is standard output.
  base::io::Writer* Stdout = nullptr;

 protected:
  base::io::Writer& Dest() const;
};

// Indented JSON (four blanks per level) and a line feed; an encoding error
// writes nothing.
class JSONStruct final : public Writer {
 public:
  explicit JSONStruct(Value output) : Output(std::move(output)) {}
  base::Result<> Out() override;
  Value Output;
};

// As JSONStruct, for a list: a list never filled is "null", an empty one
// "[]".
class JSONStructArray final : public Writer {
 public:
  explicit JSONStructArray(std::optional<std::vector<Value>> output) : Output(std::move(output)) {}
  base::Result<> Out() override;
  std::optional<std::vector<Value>> Output;
};

// YAML of the value's JSON form, then one more line feed. Errors: "error
// marshaling into JSON: %v", "error converting JSON to YAML: %v".
class YAMLStruct final : public Writer {
 public:
  explicit YAMLStruct(Value output) : Output(std::move(output)) {}
  base::Result<> Out() override;
  Value Output;
};

// The template, unchanged, run once on the value ("template parsing error"
// for a template that does not parse), then a line feed. An execution error
// leaves the output written before it.
class StdoutTemplate final : public Writer {
 public:
  StdoutTemplate(Value output, std::string tmpl, HeaderMap fields = {})
      : Output(std::move(output)), Template(std::move(tmpl)), Fields(std::move(fields)) {}
  base::Result<> Out() override;
  Value Output;
  std::string Template;
  // Carried, not used.
  HeaderMap Fields;
};

// The rows through the template into the table writer (padding 3), each
// followed by a line feed, with a header row for a table template ("Template
// parsing error" for either template that does not parse). An execution
// error returns at once and leaves the rows before it unflushed.
class StdoutTemplateArray final : public Writer {
 public:
  StdoutTemplateArray(std::vector<Value> output, std::string tmpl, HeaderMap fields)
      : Output(std::move(output)), Template(std::move(tmpl)), Fields(std::move(fields)) {}
  base::Result<> Out() override;
  std::vector<Value> Output;
  std::string Template;
  HeaderMap Fields;
};

// The functions of row templates: json, split, join, title, lower, upper,
// pad and truncate.
const FuncMap& RowFuncs();
// The functions of header templates: json, title, lower, upper and
// truncate, each giving its text back unchanged.
const FuncMap& HeaderFuncs();

}  // namespace cmd::molvar::formats
