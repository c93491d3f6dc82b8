#pragma once

// `molvar push`, `save` and `load`: stored images out to any transport or
// an archive file, and archives into the store.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/molvar/cli.h"
#include "storage/store.h"

namespace cmd::molvar {

struct saveOptions {
  std::string output;
  bool quiet = false;
  std::string format;
  std::vector<std::string> images;
};

struct loadOptions {
  std::string input;
  bool quiet = false;
  std::string image;
};

base::Result<> pushCmd(cli::Context& c);
base::Result<> saveCmd(cli::Context& c);
base::Result<> loadCmd(cli::Context& c);

// Writes each image to "docker-archive" (empty format too) or
// "oci-archive" at `output`, under its own name; stops at the first
// failure, "unable to save %q".
base::Result<> saveImage(const std::shared_ptr<storage::Store>& store, const std::string& output,
                         const saveOptions& opts, const std::string& format,
                         const std::vector<std::string>& images);

// Loads the archive at `input` as a docker-archive, else as an oci-archive
// (stored as `image` when given); "error pulling from %q" with the second
// failure.
base::Result<> loadImage(const std::shared_ptr<storage::Store>& store, const std::string& input,
                         bool quiet, const std::string& image);

}  // namespace cmd::molvar
