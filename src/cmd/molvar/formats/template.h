#pragma once

// The text-template language of `molvar --format`: text with actions in
// double braces, trim markers ("{{- " and " -}}"), comments, field chains
// ({{.ID}}, {{.host.hostname}}: record fields by name, map entries by key),
// variables ($x := ..., $x = ..., $), pipelines ({{.ID | printf "%.12s"}}),
// parenthesised pipelines, if/else if/else, range (lists, maps in key
// order, with else, break and continue), with, and the built-in functions
// and, or, not, len, index, slice, print, printf, println, html, js,
// urlquery, eq, ne, lt, le, gt and ge. Messages are the system's own:
//   template: NAME:LINE: unexpected EOF                       (parsing)
//   template: NAME:LINE:COL: executing "NAME" at <.X>: ...    (running)
// Values print in their plain form ("[a b]", "map[k:v]", "<no value>" for a
// missing map key); a missing record field is an execution error.
//
//   auto t = TRY(Template::Parse("image", "{{.ID | printf \"%.12s\"}}", &funcs));
//   for (const Value& row : rows) TRY(t.Execute(out, row));

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/molvar/formats/value.h"

namespace cmd::molvar::formats {

// What a function parameter accepts. A text or integer parameter refuses
// other kinds ("wrong type for value; expected string; got int").
enum class ParamType { kAny, kString, kInt, kStringList };

// A function that templates may call.
struct Function {
  std::vector<ParamType> params;
  // The last parameter takes any number of arguments.
  bool variadic = false;
  // Gets the arguments checked against `params`; an error is reported as
  // "error calling NAME: " and the error's text.
  std::function<base::Result<Value>(std::span<const Value> args)> call;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  // Parses `text` as the template `name`. The function map, when given, adds
  // to (and may replace) the built-in functions and must outlive the
  // template.
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      const FuncMap* funcs = nullptr);

  // Runs the template with `data` as dot, appending the output to `out`. On
  // an error, `out` holds what was written before it.
  base::Result<> Execute(std::string& out, const Value& data) const;

  const std::string& name() const;

 private:
  struct Impl;
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace cmd::molvar::formats
