/*
 * Builds the store options in layers: built-in paths, then the TOML configuration file, then two
 * environment variables. ReadStoreOptions() does the layering with the file and environment passed
 * in, decoding through DecodeConfig() and ReadString(). InitDefaultStoreOptions() calls it with
 * the real ones, prints its message and stores the result in the process-wide object behind
 * MutableDefault(). That object is replaced without a lock, so the call must come before other
 * threads read it. The JSON functions convert the same struct and take no part in this path.
 */
#include "storage/options.h"


#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/fd.h"

namespace storage {
namespace {

StoreOptions BuiltinStoreOptions() {
  StoreOptions o;
  o.RunRoot = std::string(kDefaultRunRoot);
  o.GraphRoot = std::string(kDefaultGraphRoot);
  return o;
}

// Allocated once and never freed, so the reference from DefaultStoreOptions() stays valid even
// during process exit. Starting from the built-in values makes it usable before
// InitDefaultStoreOptions() has run.
StoreOptions& MutableDefault() {
  static StoreOptions* d = new StoreOptions(BuiltinStoreOptions());
  return *d;
}

// The shape of the configuration file.
struct OptionsConfig {
  std::vector<std::string> AdditionalImageStores;
};
struct TomlConfig {
  std::string Driver;
  std::string RunRoot;
  std::string GraphRoot;
  OptionsConfig Options;
};

// A missing key succeeds and leaves *out alone. Only a present value of another type fails, named
// by both parts, as in "type mismatch for storage.driver: expected a string".
base::Result<> ReadString(const toml::table& t, std::string_view key, std::string_view where,
                          std::string* out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return base::Ok();
  const auto* s = n->as_string();
  if (s == nullptr) {
    return base::Error::Format("type mismatch for {}.{}: expected a string", where, key);
  }
  *out = s->get();
  return base::Ok();
}

// Returns either a whole config or an error, with the parser's exception turned into an Error that
// gives line and column. A file without a storage table, or without options in it, is valid and
// leaves those fields empty.
base::Result<TomlConfig> DecodeConfig(std::string_view content, const std::string& path) {
  toml::table root;
  try {
    root = toml::parse(content, std::string_view(path));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return base::Error::Format("line {}, column {}: {}", at.line, at.column, e.description());
  }
  TomlConfig config;
  const toml::node* storage = root.get("storage");
  if (storage == nullptr) return config;
  const toml::table* st = storage->as_table();
  if (st == nullptr) return base::Error::New("type mismatch for storage: expected a table");
  TRY(ReadString(*st, "driver", "storage", &config.Driver));
  TRY(ReadString(*st, "runroot", "storage", &config.RunRoot));
  TRY(ReadString(*st, "graphroot", "storage", &config.GraphRoot));
  const toml::node* options = st->get("options");
  if (options == nullptr) return config;
  const toml::table* ot = options->as_table();
  if (ot == nullptr) return base::Error::New("type mismatch for storage.options: expected a table");
  const toml::node* stores = ot->get("additionalimagestores");
  if (stores == nullptr) return config;
  const toml::array* arr = stores->as_array();
  if (arr == nullptr) {
    return base::Error::New(
        "type mismatch for storage.options.additionalimagestores: expected an array");
  }
  for (const toml::node& e : *arr) {
    const auto* s = e.as_string();
    if (s == nullptr) {
      return base::Error::New(
          "type mismatch for storage.options.additionalimagestores: expected strings");
    }
    config.Options.AdditionalImageStores.push_back(s->get());
  }
  return config;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const StoreOptions& o) {
  w.BeginObject();
  w.OmitEmpty("runroot", o.RunRoot);
  w.OmitEmpty("root", o.GraphRoot);
  w.OmitEmpty("driver", o.GraphDriverName);
  w.OmitEmpty("driver-options", o.GraphDriverOptions);
  // An unset map and a set but empty one are both left out, so the output does not tell them
  // apart.
  if (o.UIDMap && !o.UIDMap->empty()) w.Field("uidmap", *o.UIDMap);
  if (o.GIDMap && !o.GIDMap->empty()) w.Field("gidmap", *o.GIDMap);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, StoreOptions* o) {
  TRY(base::ReadField(v, "runroot", &o->RunRoot));
  TRY(base::ReadField(v, "root", &o->GraphRoot));
  TRY(base::ReadField(v, "driver", &o->GraphDriverName));
  TRY(base::ReadField(v, "driver-options", &o->GraphDriverOptions));
  TRY(base::ReadField(v, "uidmap", &o->UIDMap));
  TRY(base::ReadField(v, "gidmap", &o->GIDMap));
  return base::Ok();
}

const StoreOptions& DefaultStoreOptions() { return MutableDefault(); }

StoreOptions ReadStoreOptions(const std::string& config_file, const EnvLookup& getenv,
                              std::string* message) {
  message->clear();
  StoreOptions o = BuiltinStoreOptions();
  std::string content;
  // A missing file is no error: content stays empty, decodes to an empty config, and the
  // environment below still applies. Other read failures return early without it.
  if (auto r = base::ReadFile(config_file); r.ok()) {
    content = std::move(*r);
  } else if (!r.error().IsNotExist()) {
    *message = fmt::format("Failed to read {} {}\n", config_file, r.error().Message());
    return o;
  }
  auto config = DecodeConfig(content, config_file);
  if (!config.ok()) {
    *message = fmt::format("Failed to parse {} {}\n", config_file, config.error().Message());
    return o;
  }
  if (!config->Driver.empty()) o.GraphDriverName = config->Driver;
  if (!config->RunRoot.empty()) o.RunRoot = config->RunRoot;
  if (!config->GraphRoot.empty()) o.GraphRoot = config->GraphRoot;
  // The prefix is the file's driver, whatever STORAGE_DRIVER says below.
  for (const std::string& store : config->Options.AdditionalImageStores) {
    // With driver "overlay" and store "/a" this adds "overlay.imagestore=/a".
    o.GraphDriverOptions.push_back(fmt::format("{}.imagestore={}", config->Driver, store));
  }
  if (std::string driver = getenv("STORAGE_DRIVER"); !driver.empty()) {
    o.GraphDriverName = std::move(driver);
  }
  if (std::string opts = getenv("STORAGE_OPTS"); !opts.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = opts.find(',', start);
      // For "a=1,b=2" the first pass takes 3 characters from 0 and moves start to 4; the second
      // finds no comma, and substr clips the huge count npos - 4 to the end of the string. An
      // empty piece, as in "a,,b", is kept as an empty option.
      o.GraphDriverOptions.push_back(opts.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return o;
}

void InitDefaultStoreOptions() {
  std::string message;
  StoreOptions o = ReadStoreOptions(
      std::string(kDefaultConfigFile),
      [](const char* name) {
        // std::getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        const char* v = std::getenv(name);
        return std::string(v == nullptr ? "" : v);
      },
      &message);
  if (!message.empty()) {
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
  }
  MutableDefault() = std::move(o);
}

bool UsesDefaultStoreOptions(const StoreOptions& options) {
  return options.RunRoot.empty() && options.GraphRoot.empty() &&
         options.GraphDriverName.empty() && options.GraphDriverOptions.empty();
}

}  // namespace storage
