#pragma once

// What every molvar command shares: its configuration and its store.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/molvar/cli.h"
#include "libmolvar/config.h"
#include "storage/options.h"
#include "storage/store.h"

namespace cmd::molvar {

// The configuration of one command: the defaults, overlaid with the file
// that the global option `config` names (an empty value reads none) or else
// "/etc/ostrel/ostrel.conf" when it exists, then with the global options
// `root`, `runroot`, `storage-driver`, `storage-opt` (a non-empty list
// replaces the configured one) and `runtime` that were given. An error of
// the file is returned unchanged.
base::Result<libmolvar::Config> getConfig(const cli::Context& c);
// As getConfig, with `default_path` in place of "/etc/ostrel/ostrel.conf".
base::Result<libmolvar::Config> getConfigFrom(const cli::Context& c,
                                              const std::string& default_path);

// The store options of the configuration: the process's defaults with the
// configured roots, driver and driver options.
storage::StoreOptions storeOptions(const libmolvar::Config& config);

// Opens (or finds opened) the store of the configuration's roots, driver
// and driver options, with the process's default ID maps, makes it the
// store transport's store, and keeps it in the set that shutdownStores
// shuts down. GetStore's error is returned unchanged.
base::Result<std::shared_ptr<storage::Store>> getStore(const libmolvar::Config& config);

// Shuts the stores that getStore opened down, without force, stopping at
// the first that fails; nothing is reported. The set stays, so that a
// second call shuts them down again.
void shutdownStores();

// A field name as words for a column title: "CPUPerc" gives "CPU Perc",
// "CreatedAt" "Created At". Runs of lower-case letters, upper-case
// letters, digits and other characters are words; a text that is not UTF-8
// stays one word.
std::string splitCamelCase(std::string_view text);

}  // namespace cmd::molvar
