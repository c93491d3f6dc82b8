/*
 * Lists the mount points of mounted containers, mounts one container and prints where, or unmounts
 * one. mountCmd chooses between listing and mounting by the argument count, while umountCmd takes
 * exactly one container. Both load the config first, open the store from it and hand failures back
 * as errors. The listing is collected in memory and goes to standard output in a single Print at
 * the end.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"

namespace cmd::molvar {
namespace {

// One row of the JSON listing of mounted containers.
struct jsonMountPoint {
  std::string ID;
  std::vector<std::string> Names;
  std::string MountPoint;
};

// mountCmd passes its rows to w.Value, which needs this overload to write one. The keys are what a
// reader of the JSON sees, so renaming one changes the output format.
void WriteJson(base::JsonWriter& w, const jsonMountPoint& m) {
  w.BeginObject();
  w.Field("id", m.ID);
  w.Key("names");
  // A container without names has none to list: null, not [].
  if (m.Names.empty()) {
    w.Null();
  } else {
    w.Value(m.Names);
  }
  w.Field("mountpoint", m.MountPoint);
  w.EndObject();
}

base::Result<> Print(std::string_view text) { return base::WriteAll(STDOUT_FILENO, text); }

base::Result<> mountCmd(cli::Context& c) {
  std::string format = c.String("format");
  // The format is checked before the config and the store are opened, so an unsupported one fails
  // without touching either.
  if (!format.empty() && format != "json") {
    return base::Error::Format("{} is not a supported format", base::Quote(format));
  }
  const auto& args = c.Args();
  if (args.size() > 1) return base::Error::New("too many arguments specified");
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  auto store = TRY_WRAP(getStore(config), "error getting store");

  if (args.size() == 1) {
    if (format == "json") {
      return base::Error::New("json option can not be used with a container id");
    }
    // The mount stays after the command: it is what the user asked for, and
    // `umount` takes it down again.
    std::string mount_point = TRY_WRAP(store->Mount(args[0], c.String("label")),
                                       "error finding container {}", base::Quote(args[0]));
    return Print(mount_point + "\n");
  }

  auto containers = TRY_WRAP(store->Containers(), "error reading list of all containers");
  bool json = format == "json";
  bool no_trunc = c.Bool("notruncate");
  std::vector<jsonMountPoint> rows;
  std::string out;
  for (const auto& container : containers) {
    // A layer that cannot be read ends the whole listing with an error; the rows gathered so far
    // are dropped, as nothing is printed before the loop ends.
    auto layer = TRY_WRAP(store->Layer(container.LayerID), "error finding layer {} for container {}",
                          base::Quote(container.LayerID), base::Quote(container.ID));
    // An empty mount point marks a container that is not mounted; it gets no row.
    if (layer.MountPoint.empty()) continue;
    if (json) {
      rows.push_back({container.ID, container.Names, layer.MountPoint});
    } else if (no_trunc) {
      out += fmt::format("{:<64} {}\n", container.ID, layer.MountPoint);
    } else {
      // Width and precision are both 12: a 64-character ID is cut to its first 12 characters and a
      // shorter one is padded, which keeps the second column aligned.
      out += fmt::format("{:<12.12} {}\n", container.ID, layer.MountPoint);
    }
  }
  // With nothing mounted, JSON still yields an array, while the text form writes an empty string.
  if (json) {
    base::JsonWriter w = base::JsonWriter::Indented("", "    ");
    w.BeginArray();
    for (const auto& row : rows) w.Value(row);
    w.EndArray();
    out = w.str() + "\n";
  }
  return Print(out);
}

base::Result<> umountCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) return base::Error::New("container ID must be specified");
  if (args.size() > 1) return base::Error::New("too many arguments specified");
  libmolvar::Config config = TRY_WRAP(getConfig(c), "Could not get config");
  auto store = TRY(getStore(config));
  TRY_WRAP(store->Unmount(args[0]), "error unmounting container {}", base::Quote(args[0]));
  return {};
}

}  // namespace

// The flag names must match the strings mountCmd asks the context for. The label is read when a
// container is given; the listing ignores it.
cli::Command MountCommand() {
  return {
      .name = "mount",
      .usage = "Mount a working container's root filesystem",
      .args_usage = "[CONTAINER-NAME-OR-ID]",
      .description = "\n   molvar mount\n   Lists all mounted containers mount points\n\n"
                     "   molvar mount CONTAINER-NAME-OR-ID\n"
                     "   Mounts the specified container and outputs the mountpoint\n",
      .flags =
          {
              {.name = "notruncate", .kind = cli::FlagKind::kBool, .usage = "do not truncate output"},
              {.name = "label", .usage = "SELinux label for the mount point"},
              {.name = "format", .usage = "change the output format to a template"},
          },
      .action = mountCmd,
  };
}

cli::Command UmountCommand() {
  return {
      .name = "umount",
      .aliases = {"unmount"},
      .usage = "Unmount a working container's root filesystem",
      .args_usage = "CONTAINER-NAME-OR-ID",
      .description = "Unmounts a working container's root filesystem",
      .action = umountCmd,
  };
}

}  // namespace cmd::molvar
