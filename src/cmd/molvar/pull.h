#pragma once

// `molvar pull`: an image from a registry into the store, trying the
// registries of the search list for a name without a domain.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmd/molvar/cli.h"
#include "libtesk/runtime.h"

namespace cmd::molvar {

// One candidate name.
struct imagePullStruct {
  std::string imageName;  // the reference's path
  std::string tag;
  std::string registry;
  bool hasRegistry = false;
  std::string transport = "docker://";

  // "TRANSPORT" "REGISTRY" "/" "IMAGENAME" ":" "TAG".
  std::string returnFQName() const;
};

base::Result<> pullCmd(cli::Context& c);

// The newer library's runtime over the configured store; the caller shuts
// it down.
base::Result<std::unique_ptr<libtesk::Runtime>> getRuntime(const cli::Context& c);

// The registry names to try for `name`: with a domain, the name with its
// tag ("latest" when it has none); without one, that name under each
// registry of the search list (REGISTRIES_CONFIG_PATH, else the system's
// "registries.conf"), whose read error is first written to `out` with a
// line feed. A digest in the name is not used.
base::Result<std::vector<std::string>> getRegistriesToTry(std::string_view name,
                                                          base::io::Writer& out);

}  // namespace cmd::molvar
