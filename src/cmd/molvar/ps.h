#pragma once

// `molvar ps`: the daemon's containers as the container server sees them,
// narrowed by a filter expression and the options `all`, `last` and
// `latest`, as a table, a template or JSON.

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
#include "libmolvar/container_server.h"
#include "oci/store.h"

namespace cmd::molvar {

struct psOptions {
  bool all = false;
  std::string filter;
  std::string format;
  int64_t last = -1;
  bool latest = false;
  bool noTrunc = false;
  bool quiet = false;
  bool size = false;
  std::string label;  // never set
  bool namespace_ = false;
};

// A parsed filter; empty texts and zero times set no condition.
struct FilterParamsPS {
  std::string id;
  std::string label;
  std::string name;
  int32_t exited = 0;
  std::string status;
  std::string ancestor;
  base::Time before;
  base::Time since;
  std::string volume;
};

// The namespace identifiers of one process; empty when unreadable.
struct psNamespace {
  std::string PID, Cgroup, IPC, MNT, NET, PIDNS, User, UTS;
};

base::Result<FilterParamsPS> parseFilter(std::string_view filter, const oci::History& containers);
// The first container whose ID begins with `text` or whose name is `text`.
base::Result<std::shared_ptr<oci::Container>> findContainer(const oci::History& containers,
                                                            std::string_view text);
bool matchesFilter(const libmolvar::ContainerData& data, const FilterParamsPS* filter);
bool matchesLabel(const libmolvar::ContainerData& data, std::string_view label);
bool matchesAncestor(const libmolvar::ContainerData& data, std::string_view ancestor);
bool matchesVolume(const libmolvar::ContainerData& data, std::string_view volume);

// The data, with sizes, of the containers the filter keeps, in list order;
// a container whose data cannot be read is left out with a warning.
std::vector<libmolvar::ContainerData> getContainersMatchingFilter(
    const oci::History& containers, const FilterParamsPS* filter,
    libmolvar::ContainerServer& server);
// The selection of `all`, `last` and `latest` (the list newest first).
std::vector<libmolvar::ContainerData> getContainers(std::vector<libmolvar::ContainerData> list,
                                                    const psOptions& opts);

// Rows of the template and of JSON; `now` is when the "ago" texts count
// from.
std::vector<formats::Value> getTemplateOutput(const std::vector<libmolvar::ContainerData>& list,
                                              const psOptions& opts, base::Time now);
std::vector<formats::Value> getJSONOutput(const std::vector<libmolvar::ContainerData>& list,
                                          bool namespace_, base::Time now);
base::Result<> generatePsOutput(const std::vector<libmolvar::ContainerData>& list,
                                const psOptions& opts);
// The template of the options: quiet, namespace, the default one (with the
// size column), or the given format.
std::string psTemplate(const psOptions& opts);

psNamespace getNamespaces(int pid, std::string_view proc = "/proc");
base::Result<std::string> getNamespaceInfo(const std::string& path);

// The text between the last "[" and the first "]" after it; a text without
// brackets stays as it is.
std::string getStrFromSquareBrackets(std::string_view text);
// A name on the default public registry without its domain and its
// "library" path part.
std::string getImageName(std::string_view name);
std::string getLabels(const std::map<std::string, std::string>& labels);
std::string getMounts(const std::vector<libmolvar::SpecMount>& mounts, bool noTrunc);
std::string getPorts(const image::types::OCIImageConfig& config);

}  // namespace cmd::molvar
