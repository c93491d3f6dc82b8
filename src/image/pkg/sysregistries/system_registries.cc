/*
 * Turns the registries configuration into lists of host names in three stages: a path is chosen
 * from the context, the file is read through the replaceable readConf, and the TOML text is
 * decoded. An error in one stage ends the call and goes back to the caller. GetRegistries hands
 * out only the search list, while loadRegistryConf gives all three.
 */
#include "image/pkg/sysregistries/system_registries.h"

#include <toml++/toml.h>

#include "base/fd.h"
#include "base/path.h"

namespace image::pkg::sysregistries {
namespace {

constexpr char kSystemRegistriesConfPath[] = "/etc/containers/registries.conf";

// Reads "registries" of the sub-table `name` of `parent`, when present.
base::Result<> ReadList(const toml::table& parent, std::string_view name, registries* out) {
  const toml::node* sub = parent.get(name);
  // A missing table or key is no error and leaves the list as it was; only a value of the wrong
  // type is refused.
  if (sub == nullptr) return base::Ok();
  const toml::table* table = sub->as_table();
  if (table == nullptr) {
    return base::Error::Format("toml: registries.{} is not a table", name);
  }
  const toml::node* list = table->get("registries");
  if (list == nullptr) return base::Ok();
  const toml::array* array = list->as_array();
  if (array == nullptr) {
    return base::Error::Format("toml: registries.{}.registries is not an array", name);
  }
  for (const toml::node& e : *array) {
    // Strings before a bad element have already been added to the list, but decodeRegistryConf
    // drops the whole config on error.
    const auto* s = e.as_string();
    if (s == nullptr) {
      return base::Error::Format(
          "toml: registries.{}.registries holds a value that is not a string", name);
    }
    out->Registries.push_back(s->get());
  }
  return base::Ok();
}

}  // namespace

std::string registriesConfPath(const types::SystemContext* sys) {
  // An explicit path wins and is used unchanged, without the root put before it. A null context
  // falls through to the default.
  if (sys != nullptr && !sys->SystemRegistriesConfPath.empty())
    return sys->SystemRegistriesConfPath;
  if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty()) {
    // A root of "/root/dir" gives "/root/dir/etc/containers/registries.conf".
    return base::JoinPath(sys->RootForImplicitAbsolutePaths, kSystemRegistriesConfPath);
  }
  return kSystemRegistriesConfPath;
}

base::Result<std::string> readRegistryConf(const types::SystemContext* sys) {
  return base::ReadFile(registriesConfPath(sys));
}

base::Result<tomlConfig> decodeRegistryConf(std::string_view text) {
  toml::table doc;
  // toml++ reports syntax errors by throwing; they are caught here so that callers see only a
  // Result.
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::Error::Format("toml: line {}, column {}: {}", at.line, at.column, e.description());
  }
  tomlConfig config;
  const toml::node* top = doc.get("registries");
  if (top == nullptr) return config;
  const toml::table* registries_table = top->as_table();
  if (registries_table == nullptr) return base::Error::New("toml: registries is not a table");
  // The order decides which error is reported when several lists are malformed.
  TRY(ReadList(*registries_table, "search", &config.Registries.Search));
  TRY(ReadList(*registries_table, "insecure", &config.Registries.Insecure));
  TRY(ReadList(*registries_table, "block", &config.Registries.Block));
  return config;
}

base::Result<tomlConfig> loadRegistryConf(const types::SystemContext* sys) {
  std::string text = TRY(readConf(sys));
  return decodeRegistryConf(text);
}

base::Result<std::vector<std::string>> GetRegistries(const types::SystemContext* sys) {
  tomlConfig config = TRY(loadRegistryConf(sys));
  return config.Registries.Search.Registries;
}

}  // namespace image::pkg::sysregistries
