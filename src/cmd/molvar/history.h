#pragma once

// `molvar history`: the history entries of one stored image, newest first,
// with the sizes of the layers they made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/molvar/cli.h"
#include "cmd/molvar/formats/value.h"
#include "image/types/oci_image.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace cmd::molvar {

struct historyTemplateParams {
  std::string ID;
  std::string Created;
  std::string CreatedBy;
  std::string Size;
  std::string Comment;
};

struct historyJSONParams {
  std::string ID;
  std::optional<base::Time> Created;
  std::string CreatedBy;
  int64_t Size = 0;
  std::string Comment;
};

struct historyOptions {
  std::string image;
  bool human = true;
  bool noTrunc = false;
  bool quiet = false;
  std::string format;
};

struct History {
  std::vector<image::types::OCIHistory> entries;
  std::vector<image::types::BlobInfo> layers;
  std::string id;
};

base::Result<> historyCmd(cli::Context& c);

// The history entries of the OCI configuration of the image that `name`
// names (a name, an ID or an unambiguous ID prefix), its layer infos and its
// store ID. Every failure is returned in "error getting history of image
// %q".
base::Result<History> getHistory(const std::shared_ptr<storage::Store>& store,
                                 std::string_view name);

// The size of each entry, oldest first: walking from the newest entry, each
// one without the empty-layer mark takes the size of the next layer from the
// top; entries marked empty, and unmarked ones left once the layers run
// out, get 0.
std::vector<int64_t> historySizes(const History& h);

// Rows newest first. `now` is the time the "ago" texts count from.
std::vector<historyTemplateParams> getHistoryTemplateOutput(const History& h,
                                                            const historyOptions& opts,
                                                            base::Time now);
std::vector<historyJSONParams> getHistoryJSONOutput(const History& h);
// The template rows when there is at least one, else the JSON rows.
std::vector<formats::Value> historyToGeneric(const std::vector<historyTemplateParams>& templ,
                                             const std::vector<historyJSONParams>& json);

base::Result<> generateHistoryOutput(const std::shared_ptr<storage::Store>& store,
                                     const historyOptions& opts);

// "Less than a second", "3 seconds", "About a minute", ..., "2 years".
std::string HumanDuration(base::Duration d);
// The created-by text with white space runs collapsed and trimmed, cut to
// 42 characters and "..." when longer than 45 unless `no_trunc`.
std::string historyCreatedBy(std::string_view text, bool no_trunc);

}  // namespace cmd::molvar
