#pragma once

// `molvar images`: the stored images, one row per name, as a table, a user
// template or JSON.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/molvar/cli.h"
#include "cmd/molvar/formats/formats.h"
#include "storage/images.h"
#include "storage/store.h"

namespace cmd::molvar {

// One row of the listing.
struct imageOutputParams {
  std::string ID;
  std::vector<std::string> Name;
  std::string Digest;
  std::string CreatedAt;
  std::string Size;
};

base::Result<> imagesCmd(cli::Context& c);

// Prints the rows of `images` (one record per name, as the listing filter
// returns them) through `format`: "json" writes them as a JSON list ("[]"
// with none); any other template writes them as rows, and nothing at all
// when there are none. `truncate`, `digests` and `quiet` have chosen the
// template already and are carried for it.
base::Result<> outputImages(const std::shared_ptr<storage::Store>& store,
                            const std::vector<storage::Image>& images, bool truncate, bool digests,
                            bool quiet, const std::string& format);

// The rows as template and JSON values.
std::vector<formats::Value> toGeneric(const std::vector<imageOutputParams>& rows);

// "Jan 2, 2006 15:04" in the time's own zone.
std::string imageCreatedAt(const base::Time& t);

}  // namespace cmd::molvar
