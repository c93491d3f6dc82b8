#include "image/velkara/internal/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace image::velkara::internal {
namespace {

constexpr size_t kMaxNodes = 1'000'000;

bool IsNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> ResolveBool(const std::string& s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// YAML 1.1 integers: [-+] then 0b..., 0x..., 0... (octal) or decimal, with
// "_" allowed between digits.
std::optional<base::Json> ResolveInt(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int base = 10;
  if (s.compare(i, 2, "0b") == 0) {
    base = 2;
    i += 2;
  } else if (s.compare(i, 2, "0x") == 0) {
    base = 16;
    i += 2;
  } else if (s[i] == '0' && i + 1 < s.size()) {
    base = 8;
    i += 1;
  }
  if (i >= s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  }
  if (negative) {
    if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
      return std::nullopt;
    }
    return base::Json(static_cast<int64_t>(-static_cast<__int128>(v)));
  }
  if (v <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return base::Json(static_cast<int64_t>(v));
  }
  return base::Json(static_cast<uint64_t>(v));
}

std::optional<base::Json> ResolveFloat(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" ||
      s == "+.INF" || s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" ||
      s == ".NaN" || s == ".NAN") {
    // JSON has no such numbers; they stay texts, which a numeric field
    // then refuses.
    return std::nullopt;
  }
  // [-+]? digits with a "." or an exponent.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, dot = false, exp = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
      if (i + 1 >= s.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!digits || (!dot && !exp)) return std::nullopt;
  double d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return std::nullopt;
  return base::Json(d);
}

base::Error ConversionError(const YAML::Mark& mark, std::string_view msg) {
  return base::Error::Format("error converting YAML to JSON: yaml: line {}: {}", mark.line + 1,
                             msg);
}

base::Result<base::Json> Convert(const YAML::Node& n, size_t* budget) {
  if (*budget == 0) return ConversionError(n.Mark(), "document expands to too many nodes");
  --*budget;
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return base::Json(nullptr);
    case YAML::NodeType::Sequence: {
      base::Json out = base::Json::array();
      for (const YAML::Node& e : n) out.push_back(TRY(Convert(e, budget)));
      return out;
    }
    case YAML::NodeType::Map: {
      base::Json out = base::Json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return ConversionError(kv.first.Mark(), "a mapping key must be a scalar");
        }
        std::string key = kv.first.IsNull() ? "null" : kv.first.Scalar();
        if (kv.first.Tag() == "?") {
          // A plain key reads as JSON would print its resolved value.
          if (auto b = ResolveBool(key)) key = *b ? "true" : "false";
          else if (auto i = ResolveInt(key)) key = i->dump();
        }
        out[key] = TRY(Convert(kv.second, budget));
      }
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      const std::string& tag = n.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return base::Json(s);
      if (tag == "tag:yaml.org,2002:null") return base::Json(nullptr);
      if (tag != "?" && tag != "tag:yaml.org,2002:bool" && tag != "tag:yaml.org,2002:int" &&
          tag != "tag:yaml.org,2002:float") {
        return base::Json(s);  // an application tag: the text as it stands
      }
      if (tag == "?" && IsNull(s)) return base::Json(nullptr);
      if (auto b = ResolveBool(s)) return base::Json(*b);
      if (auto i = ResolveInt(s)) return *i;
      if (auto f = ResolveFloat(s)) return *f;
      if (tag != "?") return ConversionError(n.Mark(), "cannot decode " + tag + " `" + s + "`");
      return base::Json(s);
    }
  }
  return base::Json(nullptr);
}

}  // namespace

base::Result<base::Json> YAMLToJSON(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return ConversionError(e.mark, e.msg);
  }
  size_t budget = kMaxNodes;
  try {
    return Convert(root, &budget);
  } catch (const YAML::Exception& e) {
    return ConversionError(e.mark, e.msg);
  }
}

}  // namespace image::velkara::internal
