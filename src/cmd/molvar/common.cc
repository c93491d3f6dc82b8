/*
 * Holds what the commands share: the configuration, the store and a text helper. Settings go from
 * the defaults through the file to the global options, then through storeOptions into getStore.
 * That function remembers each store it opens, and shutdownStores later works through this list.
 */
#include "cmd/molvar/common.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/quote.h"
#include "base/unicode.h"
#include "image/storage/storage_transport.h"
#include "storage/options.h"

namespace cmd::molvar {
namespace {

// The stores this process opened through getStore, each once. Only the main
// task touches it.
std::vector<std::shared_ptr<storage::Store>>& OpenedStores() {
  // Allocated once and never freed, so no destructor runs on it at process exit.
  static auto* stores = new std::vector<std::shared_ptr<storage::Store>>;
  return *stores;
}

}  // namespace

base::Result<libmolvar::Config> getConfigFrom(const cli::Context& c,
                                              const std::string& default_path) {
  libmolvar::Config config = libmolvar::DefaultConfig();
  std::string path;
  if (c.GlobalIsSet("config")) {
    // A given path is used even if no such file exists, so a mistake shows up as an error, whereas
    // a missing default file is passed over. "--config=" gives an empty path, and then no file is
    // read.
    path = c.GlobalString("config");
  } else {
    struct stat st;
    if (::stat(default_path.c_str(), &st) == 0) path = default_path;
  }
  if (!path.empty()) TRY(config.UpdateFromFile(path));
  // Applied after the file, so given options win; those not given leave its settings alone.
  if (c.GlobalIsSet("root")) config.Root = c.GlobalString("root");
  if (c.GlobalIsSet("runroot")) config.RunRoot = c.GlobalString("runroot");
  if (c.GlobalIsSet("storage-driver")) config.Storage = c.GlobalString("storage-driver");
  if (c.GlobalIsSet("storage-opt")) {
    std::vector<std::string> opts = c.GlobalStringSlice("storage-opt");
    // Replaces the configured list rather than adding to it.
    if (!opts.empty()) config.StorageOptions = std::move(opts);
  }
  if (c.GlobalIsSet("runtime")) config.Runtime = c.GlobalString("runtime");
  return config;
}

base::Result<libmolvar::Config> getConfig(const cli::Context& c) {
  return getConfigFrom(c, libmolvar::kConfigPath);
}

storage::StoreOptions storeOptions(const libmolvar::Config& config) {
  storage::StoreOptions options = storage::DefaultStoreOptions();
  options.RunRoot = config.RunRoot;
  options.GraphRoot = config.Root;
  options.GraphDriverName = config.Storage;
  options.GraphDriverOptions = config.StorageOptions.value_or(std::vector<std::string>{});
  return options;
}

base::Result<std::shared_ptr<storage::Store>> getStore(const libmolvar::Config& config) {
  std::shared_ptr<storage::Store> store = TRY(storage::GetStore(storeOptions(config)));
  // References without a store part name images in this store.
  image::storage::StoreTransportInstance().SetStore(store);
  auto& opened = OpenedStores();
  // GetStore may hand out the same store again; it is listed once, so it is shut down once.
  if (std::find(opened.begin(), opened.end(), store) == opened.end()) opened.push_back(store);
  return store;
}

void shutdownStores() {
  for (const auto& store : OpenedStores()) {
    if (!store->Shutdown(false).result.ok()) break;
  }
}

std::string splitCamelCase(std::string_view text) {
  // Text that is not valid UTF-8 comes back unchanged.
  if (!base::ValidUTF8(text)) return std::string(text);
  // Runs of one class: 1 lower case, 2 upper case, 3 digits, 4 the rest.
  std::vector<std::string> runs;
  // Matches none of the classes, so the first character opens a run.
  int last = 0;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    int cls = base::IsLower(r) ? 1 : base::IsUpper(r) ? 2 : base::IsDigit(r) ? 3 : 4;
    if (cls == last && !runs.empty()) {
      runs.back().append(text.substr(0, n));
    } else {
      runs.emplace_back(text.substr(0, n));
    }
    last = cls;
    text.remove_prefix(n);
  }
  // "CPUPerc": the last upper-case letter starts the lower-case word.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    // One look at the first rune is enough, since a run holds a single class. "CPUPerc" splits
    // into "CPUP" and "erc", and moving the "P" gives "CPU Perc".
    auto [first, n] = base::DecodeRune(runs[i]);
    auto [next, m] = base::DecodeRune(runs[i + 1]);
    (void)n;
    (void)m;
    if (base::IsUpper(first) && base::IsLower(next)) {
      // Move the last rune of run i to the front of run i+1.
      size_t k = runs[i].size() - 1;
      while (k > 0 && (static_cast<unsigned char>(runs[i][k]) & 0xC0) == 0x80) --k;
      // Copy before cutting, as the resize removes these bytes.
      runs[i + 1].insert(0, runs[i].substr(k));
      runs[i].resize(k);
    }
  }
  std::string out;
  for (const auto& run : runs) {
    // A single capital, as in "Name", leaves its run empty after the move.
    if (run.empty()) continue;
    if (!out.empty()) out += ' ';
    out += run;
  }
  return out;
}

}  // namespace cmd::molvar
