#pragma once

// Printing of values the way the template language prints them: the plain
// form ("[a b]", "map[a:1 b:2]", "{x 1}", "<nil>", shortest floats) and
// printf with its verbs, flags, widths and precisions, in which a verb
// applies to each element of a list ("%-10s" of ["a" "bb"] pads both names
// inside the brackets) and a verb that does not fit its argument prints as
// "%!d(string=x)".

#include <span>
#include <string>
#include <string_view>

#include "cmd/molvar/formats/value.h"

namespace cmd::molvar::formats {

// Appends the plain form ("%v") of `v`.
void AppendValue(std::string& out, const Value& v);
std::string ValueString(const Value& v);

// The operands in their plain forms, a blank between two operands when
// neither is a text.
std::string Sprint(std::span<const Value> args);
// The operands in their plain forms, always separated by a blank, and a line
// feed.
std::string Sprintln(std::span<const Value> args);
// The format with its verbs replaced by the operands.
std::string Sprintf(std::string_view format, std::span<const Value> args);
// Sprintf appending to `out`, with the operands by address.
void AppendPrintf(std::string& out, std::string_view format, std::span<const Value* const> args);

}  // namespace cmd::molvar::formats
